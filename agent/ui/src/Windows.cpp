#include "ui/Windows.h"

#include "MainWindow.h"
#include "config/TGV.h"
#include "ui/QtCustomerSide.h"

#include <QApplication>
#include <QFile>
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
    const QString fresh = dir + QStringLiteral("VostartUp.exe");
    if (!QFile::exists(fresh))
        return;
    const QString starter = dir + QStringLiteral("Vostart.exe");
    QFile::remove(starter);
    if (!QFile::rename(fresh, starter))
        Log("the new starter could not be put in place");
}

} // namespace

struct Windows::Impl
{
    explicit Impl(Modules m)
        : modules(std::move(m)), customer(modules.gv->UI(), modules.gv->ProgramPath, modules.io)
    {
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
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform)
        return true;
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

std::unique_ptr<Windows> StartWindows(Modules& modules)
{
    if (!modules.gv || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return nullptr;
    auto windows = std::make_unique<Windows>(modules);
    if (!windows->Main().tray())
        Log("no system tray: the main window is reached only by starting the program again");
    // After the core's first run (2,000 ms after start).
    MainWindow* main = &windows->Main();
    QTimer::singleShot(2100, main, [main] { main->FirstRun(); });
    return windows;
}

} // namespace ui
