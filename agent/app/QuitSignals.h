#pragma once
// Ends the event loop cleanly when the session or a service manager asks the
// program to stop (the counterpart of the tray menu's end item).

class QCoreApplication;

void InstallQuitSignals(QCoreApplication& app);
