// readergate: one instance per user; a tray program with its main window
// hidden, or, without a display, the same gateway with no windows at all.

#include "TFMain.h"

#include "common/files.h"
#include "platform/paths.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "readergate/Gateway.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// True when any one of the three variables is set and not empty.
bool haveDisplay()
{
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // A second start ends at once, silently.
    auto instance = platform::SingleInstance::acquire("Tavor");
    // No instance means another one already runs; this start ends with 0 and no message.
    if (!instance)
        return 0;

    bool headless = !haveDisplay();
    // "--headless" forces the windowless mode even when a display is present.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0)
            headless = true;

    readergate::GatewayOptions options;
    options.home = platform::programFolder("READERGATE_HOME");
    common::SetProgramFolder(options.home);

    std::unique_ptr<QCoreApplication> app;
    // Headless runs get a core application with no widget support.
    if (headless)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tavor"));
    platform::quitOnSignals(*app);

    readergate::Gateway gateway(options);
    std::unique_ptr<TFMain> window;
    if (!headless) {
        // Closing the hidden main window must not end the event loop.
        QApplication::setQuitOnLastWindowClosed(false);
        window = std::make_unique<TFMain>(gateway);
    }
    std::string error;
    if (!gateway.start(&error)) {
        std::fprintf(stderr, "readergate: %s\n", error.c_str());
        // A failed start prints the gateway's error on stderr and exits with 1.
        return 1;
    }
    // The line is flushed at once so a reader of stdout sees it before the event loop starts.
    std::printf("READY %u\n", gateway.windowHandle());
    std::fflush(stdout);
    const int rc = app->exec();
    // The gateway shuts down before the window is destroyed.
    gateway.shutdown();
    window.reset();
    return rc;
}
