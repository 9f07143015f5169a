#pragma once
// The terminal simulator as a child process: started on a scenario, linked as
// COM<port> (or serving the reader-gateway relay), stopped at the end.
// Include after defining TERMINAL_SIM (the program) and SCENARIO_DIR.

#include "TestEnv.h"

#include <QProcess>
#include <QStringList>

#include <string>

namespace devicetest {

class TerminalSim
{
public:
    explicit TerminalSim(int port = 7) : m_port(port) {}
    ~TerminalSim() { stop(); }
    bool start(const std::string& scenario, QStringList extra = {}, bool serial = true)
    {
        // A name is looked up in SCENARIO_DIR; a path (with "/") is taken as it is.
        const bool path = scenario.find('/') != std::string::npos;
        m_log = tempRoot() + "/sim-" + scenario.substr(scenario.rfind('/') + 1) + ".log";
        m_capture = tempRoot() + "/capture";
        QStringList args = {
            QStringLiteral("--scenario"),
            QString::fromStdString(path ? scenario : std::string(SCENARIO_DIR "/") + scenario),
            QStringLiteral("--log"),
            QString::fromStdString(m_log),
            QStringLiteral("--capture"),
            QString::fromStdString(m_capture),
            QStringLiteral("--max-seconds"),
            QStringLiteral("90")};
        if (serial)
            args << QStringLiteral("--com") << QString::number(m_port);
        args << extra;
        m_proc.start(QStringLiteral(TERMINAL_SIM), args);
        if (!m_proc.waitForStarted(5000))
            return false;
        return EventWait()
                   .on(&m_proc, &QProcess::readyReadStandardOutput)
                   .on(&m_proc, &QProcess::stateChanged)
                   .until([this] { return m_proc.canReadLine() || m_proc.state() != QProcess::Running; },
                          5000) &&
               m_proc.readLine().startsWith("READY");
    }
    void stop()
    {
        if (m_proc.state() == QProcess::Running) {
            m_proc.terminate();
            if (!m_proc.waitForFinished(3000))
                m_proc.kill();
            m_proc.waitForFinished(1000);
        }
    }
    std::string log() const { return readFile(m_log); }
    const std::string& logPath() const { return m_log; }
    std::string capturePath(const std::string& name) const { return m_capture + "/" + name; }
    std::string capture(const std::string& name) const { return readFile(capturePath(name)); }

private:
    int m_port;
    QProcess m_proc;
    std::string m_log, m_capture;
};

} // namespace devicetest
