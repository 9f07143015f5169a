#pragma once
// What the gateway's tests share: a fresh folder per test process for the
// registry, the message bus, the COM links and the program folder; waits on
// the event loop; the simulators as child processes; a POS window on the bus.

#include "platform/winmsg.h"

#include <QProcess>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rgtest {

std::string tempRoot();
// A fresh program folder below the temporary root.
std::string freshHome(const std::string& name);
// Runs the event loop until `done` or `ms` passed; true when done. `done` is
// looked at after each event of the main thread, so it must follow from one.
bool waitFor(const std::function<bool()>& done, int ms = 5000);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string hex(const std::string& bytes);

// A simulator started with arguments; ready when it printed "READY ...".
class Child final
{
public:
    ~Child() { stop(); }
    bool start(const QString& program, const QStringList& args);
    void stop();
    std::string readyWord() const { return m_ready; } // what followed "READY "
    bool running() const { return m_proc.state() == QProcess::Running; }

private:
    QProcess m_proc;
    std::string m_ready;
};

// terminal-sim on COM<port> with a scenario of the shipped folder (or a path).
bool startTerminal(Child& child, int port, const std::string& scenario, const std::string& log,
                   QStringList extra = {});
// A scenario file written into the temporary folder; returns its path.
std::string scenarioFile(const std::string& name, const std::string& text);

// A POS window on the bus that records every message it gets.
class PosWindow final
{
public:
    explicit PosWindow(const std::string& title = "POS");
    platform::winmsg::Hwnd handle() const { return m_window->handle(); }
    // Copy-data messages received so far with this dwData.
    std::vector<platform::winmsg::Message> received(uint32_t dwData);
    bool waitFor(uint32_t dwData, size_t count, int ms = 5000);

private:
    std::mutex m_lock;
    std::vector<platform::winmsg::Message> m_messages;
    std::unique_ptr<platform::winmsg::Window> m_window;
};

} // namespace rgtest
