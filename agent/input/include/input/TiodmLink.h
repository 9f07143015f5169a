#pragma once
// The agent's device I/O module (`device::TIODM`) as the input steps' link.

#include "input/DeviceLink.h"
#include "input/TGETDM.h"

#include <QObject>

#include <memory>

namespace config {
struct SetupValues;
}
namespace device {
class TIODM;
}

namespace input {

class TiodmLink final : public DeviceLink
{
public:
    explicit TiodmLink(device::TIODM& io);
    ~TiodmLink() override;

    int Send(int cmd, int gcd, std::string_view data, int jcd, std::string& error) override;
    StoredReply Stored() const override;
    void ClearStored() override;
    void SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data) override;
    void SetReplyListener(std::function<void()> listener) override;
    void Reset() override;
    void AbandonCommand() override;
    int UseDevice() const override;
    void SetUseDevice(int value) override;
    std::string RcvData() const override;
    std::string RcvHexData() const override;
    std::string Emv() const override;
    int ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                 std::string_view screenCode, int amount) override;
    int SignLen() const override;
    std::string Sign() override;
    std::string Bmp() const override;

private:
    device::TIODM& m_io;
    QObject m_context;
    std::function<void()> m_listener;
};

// The waiter the agent's steps use: the device link's wait primitive when
// the build has it, else the event-loop waiter.
std::unique_ptr<Waiter> MakeAgentWaiter();

// The input settings from the agent's settings (a copy taken per step).
InputSettings SettingsFrom(const config::SetupValues& setup, int inputMaxWaitSec = 600);

} // namespace input
