#pragma once
// The two relay routes of the device link: programs that own the terminal
// and exchange its frames with the component by data-copy window messages,
// the POS program ("PexaPosIE", \SOFTWARE\PEXA\PEXAPOSEXE\) and the reader
// gateway ("TAVORMESSAGE", \SOFTWARE\PEXA\TAVOR\), and the component's own
// window that receives what they send.
//
// The window procedure runs on the message bus's thread; each message is
// handed to the owner's thread (`OnCopyData`), in order.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::winmsg {
class Window;
}

namespace device {

using Hwnd = uint32_t;

class RelayRoutes final : public QObject
{
public:
    enum class Relay { Gateway, PosProgram };

    static constexpr std::string_view kPosRelayMessage = "PexaPosIE";
    static constexpr std::string_view kPosRelayKey = "\\SOFTWARE\\PEXA\\PEXAPOSEXE\\";
    static constexpr std::string_view kGatewayMessage = "TAVORMESSAGE";
    static constexpr std::string_view kGatewayKey = "\\SOFTWARE\\PEXA\\TAVOR\\";

    // With `createWindow` false the component has no window (a signing
    // surface that never talks to a relay, or a test).
    RelayRoutes(QObject* parent, bool createWindow);
    ~RelayRoutes() override;

    Hwnd handle() const;
    // Announces the component to the relay and learns its window; the
    // relay's window afterwards, 0 when it is not running.
    Hwnd reach(Relay relay);
    Hwnd window(Relay relay) const;
    void setWindow(Relay relay, Hwnd window);
    // One data-copy message to `target` from the component's window.
    bool send(Hwnd target, uint32_t dwData, std::string_view bytes, int timeoutMs);

    // A data-copy message arrived (dwData, its bytes, cbData; the handle of a
    // registration is already read out of it), on the owner's thread.
    std::function<void(uint32_t dwData, std::string_view data, uint32_t cbData)> OnCopyData;

private:
    std::unique_ptr<platform::winmsg::Window> m_window;
    Hwnd m_gateway = 0;
    Hwnd m_posRelay = 0;
};

} // namespace device
