#pragma once
// Ends the Qt event loop cleanly when the session or a service manager asks
// the program to stop (SIGTERM, SIGINT, SIGHUP): the counterpart of a tray
// menu's end item.

class QCoreApplication;

namespace platform {

void quitOnSignals(QCoreApplication& app);

} // namespace platform
