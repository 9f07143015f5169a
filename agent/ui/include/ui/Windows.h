#pragma once
// The agent's windows as the program starts them. With a display the program
// makes a QApplication and calls `StartWindows`; without one it runs headless
// and never links a window in.
//
//   ui::Modules m{&config::GV(), &core, &io};
//   auto windows = ui::StartWindows(m);     // main window (hidden), tray icon
//   input::TGETDM get(link, waiter, windows->Customer(), ...);

#include "common/expected.h"
#include "input/CustomerSide.h"

#include <functional>
#include <memory>
#include <string>

namespace config {
class TGV;
}
namespace device {
class TIODM;
}
namespace intake {
class AgentCore;
}

namespace ui {

struct Modules
{
    config::TGV* gv = nullptr;         // settings, VAN table, database, window layout (required)
    intake::AgentCore* core = nullptr; // reset, the dispatcher's busy flag, the HTTP server
    device::TIODM* io = nullptr;       // the terminal (may be set later with Windows::SetDevice)
    // The merchant download; unset: the approval module's (TAPPRODM::DownShop)
    // through the device component's Pexa library.
    std::function<common::Expected<std::string>(const std::string& businessNo, const std::string& terminalNo,
                                                const std::string& vendorCode, const std::string& phone,
                                                const std::string& host, int port)>
        downShop;
    // The agent's own request socket (the history window's cancellations).
    int requestPort = 15700;
    // A transaction is running; unset: the dispatcher's busy flag of `core`.
    std::function<bool()> busy;
};

class MainWindow;

class Windows final
{
public:
    explicit Windows(Modules modules);
    ~Windows();
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    // The customer windows for the input steps.
    input::CustomerSide& Customer();
    // The device module when it is created after the windows.
    void SetDevice(device::TIODM* io);
    MainWindow& Main();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// True when the agent shows windows: a display (DISPLAY, WAYLAND_DISPLAY or
// a Qt platform other than offscreen); ORVANTIS_WINDOWS "1" or "0" decides.
bool HaveDisplay();
// Creates the windows: the main window (hidden) with its tray icon (a missing
// system tray is said once in the log). Without a QApplication: nullptr, and
// the log says the agent runs without windows.
std::unique_ptr<Windows> StartWindows(Modules& modules);

} // namespace ui
