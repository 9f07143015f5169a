#pragma once
// Every test process gets a fresh folder for the documents, the registry, the
// window-message bus and the COM links, and a Qt application for event loops.

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <functional>

#include <memory>
#include <string>

namespace devicetest {

std::string tempRoot();
// Runs the event loop until `done` or `ms` passed; true when done. It never
// sleeps to let time pass: a test waits for the thing it means.
bool spinUntil(const std::function<bool()>& done, int ms);
std::string readFile(const std::string& path);

} // namespace devicetest
