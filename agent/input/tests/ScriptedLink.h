#pragma once
// A device link played from the test: each command sent is recorded, and the
// replies scripted for it are stored one by one from the event loop, as the
// terminal's replies arrive while a step waits.

#include "input/DeviceLink.h"

#include <QCoreApplication>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace inputtest {

struct Sent
{
    int cmd, gcd, jcd;
    std::string data;
    int useDevice;
};

struct Play
{
    int cmd, gcd, jcd, rcd;
    std::string data;
};

class ScriptedLink final : public input::DeviceLink
{
public:
    // Replies stored after the command (cmd, gcd, jcd) is sent; each list is used once, in order.
    void On(int cmd, int gcd, int jcd, std::vector<Play> replies)
    {
        m_script[{cmd, gcd, jcd}].push_back(std::move(replies));
    }
    // The pad: what ReqSignA answers, and the signature it then delivers.
    int signResult = 0;
    std::string signError = "ACK Timeout";
    bool deliverSignature = true;
    // Sends that fail (no acknowledgement).
    bool sendFails = false;

    std::vector<Sent> sent;
    int resets = 0;
    std::vector<int> useDeviceHistory;

    int Send(int cmd, int gcd, std::string_view data, int jcd, std::string& error) override;
    // Reading the stored reply lets the next scripted one come, as the
    // terminal's replies come one at a time.
    input::StoredReply Stored() const override
    {
        m_unread = false;
        scheduleNext();
        return m_stored;
    }
    void ClearStored() override { m_stored = {}; }
    void SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data) override;
    void SetReplyListener(std::function<void()> l) override { m_listener = std::move(l); }
    void Reset() override
    {
        ++resets;
        m_useDevice = 0;
        m_stored = {};
    }
    int UseDevice() const override { return m_useDevice; }
    void SetUseDevice(int v) override
    {
        m_useDevice = v;
        useDeviceHistory.push_back(v);
    }
    std::string RcvData() const override { return m_stored.data; }
    std::string RcvHexData() const override { return m_stored.hexData; }
    std::string Emv() const override { return emv; }
    int ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                 std::string_view screenCode, int amount) override;
    int SignLen() const override { return static_cast<int>(m_signData.size()); }
    std::string Sign() override;
    std::string Bmp() const override { return m_signData.empty() ? std::string() : "$424D"; }

    std::string emv;
    bool listening() const { return static_cast<bool>(m_listener); }

private:
    void store(const Play& p);
    void scheduleNext() const;
    mutable std::deque<Play> m_pending; // scripted replies not stored yet
    mutable bool m_unread = false;      // a stored reply the step has not looked at
    mutable bool m_scheduled = false;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // a delivery after the link is gone does nothing
    std::map<std::tuple<int, int, int>, std::deque<std::vector<Play>>> m_script;
    input::StoredReply m_stored;
    std::function<void()> m_listener;
    int m_useDevice = 0;
    std::string m_signData;
};

} // namespace inputtest
