/*
 * Builds the agent's windows. `Windows::Impl` owns the modules, the customer-side windows and the
 * main window. The modules are declared before `customer`, so they are initialized first and the
 * customer side can be built from them. `DefaultDownload` then fills in the download function. The
 * constructor sets the cash pad, swaps in a downloaded starter and only then creates the main
 * window. `StartWindows` returns null when there is no usable GUI or tray, and otherwise schedules
 * the main window's first run.
 */
#include "ui/Windows.h"

#include "MainWindow.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "transaction/TAPPRODM.h"
#include "ui/QtCustomerSide.h"

#include <QApplication>
#include <QFile>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdlib>

namespace ui {

namespace {

void Log(const std::string& text)
{
    config::TGV::Log("[" + config::TGV::TimeStamp() + "][Windows        ][" + text + "]");
}

// A starter downloaded as "VostartUp.exe" replaces "Vostart.exe".
void ReplaceStarter(const std::string& folder)
{
    const QString dir = QString::fromStdString(folder);
    // The folder is joined directly to the file name, so it must already end with a path
    // separator.
    const QString fresh = dir + QStringLiteral("VostartUp.exe");
    if (!QFile::exists(fresh))
        return;
    const QString starter = dir + QStringLiteral("Vostart.exe");
    QFile::remove(starter);
    if (!QFile::rename(fresh, starter))
        Log("the new starter could not be put in place");
}

} // namespace

// The merchant download of the approval module through the device
// component's Pexa library.
void DefaultDownload(Modules& m)
{
    if (m.downShop)
        return;
    // `m` is captured by reference, and `m.io` is read on each call, so a device set later by
    // `SetDevice` is used.
    m.downShop = [&m](const std::string& businessNo, const std::string& terminalNo,
                      const std::string& vendorCode, const std::string& phone, const std::string& host,
                      int port) -> common::Expected<std::string> {
        if (!m.io)
            return common::unexpected("no device module");
        // Each download builds a fresh approval context from the device's library.
        transaction::ApprovalContext ctx;
        ctx.pexa = &m.io->PexaPosV().pexaApi();
        ctx.libraryFolder = m.io->PexaPosV().baseFolder();
        transaction::TAPPRODM approval(ctx);
        return approval.DownShop(businessNo, terminalNo, vendorCode, phone, host, port);
    };
}

struct Windows::Impl
{
    explicit Impl(Modules m)
        : modules(std::move(m)), customer(modules.gv->UI(), modules.gv->ProgramPath, modules.io)
    {
        // A download function the caller already supplied is kept; `DefaultDownload` returns at
        // once when one is present.
        DefaultDownload(modules);
    }
    Modules modules;
    QtCustomerSide customer;
    std::unique_ptr<MainWindow> main;
};

Windows::Windows(Modules modules) : m_impl(std::make_unique<Impl>(std::move(modules)))
{
    m_impl->customer.SetCashPad(m_impl->modules.gv->SettingValue("CASH_PAD_YN") == "Y");
    ReplaceStarter(m_impl->modules.gv->ProgramPath);
    m_impl->main = std::make_unique<MainWindow>(m_impl->modules);
}

Windows::~Windows() = default;

input::CustomerSide& Windows::Customer()
{
    return m_impl->customer;
}

void Windows::SetDevice(device::TIODM* io)
{
    m_impl->modules.io = io;
    m_impl->customer.SetDevice(io);
}

MainWindow& Windows::Main()
{
    return *m_impl->main;
}

bool HaveDisplay()
{
    // ORVANTIS_WINDOWS "0" keeps the agent headless, "1" makes its windows
    // also on the offscreen platform (demonstrations, screenshots).
    const std::string forced = std::getenv("ORVANTIS_WINDOWS") ? std::getenv("ORVANTIS_WINDOWS") : "";
    // Any other value of the override variable falls through to the platform checks.
    if (forced == "0" || forced == "1")
        return forced == "1";
    const std::string platform = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    if (platform == "offscreen" || platform == "minimal")
        return false;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Any other platform set explicitly counts as a display; otherwise an X or Wayland display
    // must be set and non-empty.
    return !platform.empty() || (x && *x) || (wayland && *wayland);
}

std::unique_ptr<Windows> StartWindows(Modules& modules)
{
    // A plain `QCoreApplication` cannot show widgets, so the cast must find a `QApplication`.
    if (!modules.gv || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
        Log("no display: the agent runs without windows");
        return nullptr;
    }
    const char* forced = std::getenv("ORVANTIS_WINDOWS");
    // Without a system tray the windows are not started, unless the override variable is "1".
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !(forced && std::string(forced) == "1")) {
        Log("no system tray: the agent runs without windows");
        return nullptr;
    }
    auto windows = std::make_unique<Windows>(modules);
    // After the core's first run (2,000 ms after start).
    MainWindow* main = &windows->Main();
    // `main` is the timer's context, so the call is dropped if the main window is destroyed first.
    QTimer::singleShot(2100, main, [main] { main->FirstRun(); });
    return windows;
}

} // namespace ui
