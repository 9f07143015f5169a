#pragma once
// Ends the Qt event loop cleanly when the session or a service manager asks
// the program to stop (SIGTERM, SIGINT, SIGHUP): the counterpart of a tray
// menu's end item.

#include <functional>

class QCoreApplication;

namespace platform {

void quitOnSignals(QCoreApplication& app);
// The same signals handed to `handler` on the application's thread, with how
// many have come so far (1 for the first): a program that must finish work
// first quits later, and a second signal can end it at once.
void onQuitSignals(QCoreApplication& app, std::function<void(int count)> handler);

} // namespace platform
