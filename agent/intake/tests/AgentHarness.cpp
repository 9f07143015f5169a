/*
 * Runs the agent binary as a child process, with every folder and port it may use pointed into a
 * QTemporaryDir, and talks to it over raw TCP and hand-built HTTP/1.1 GETs. Start writes
 * OPTION.ini and SHOP.ini from the Agent's maps and launches the process. It then reads standard
 * output through WaitForLine until the "tcp port " line, and optionally the "http port " line,
 * fill in tcpPort and httpPort; Tcp and Http rely on those fields, so they belong after a
 * successful Start. Sim wraps a helper process whose merged output Ready scans, and StartTerminal
 * and StartPexaHost give it the agent's Environment so both share the same folders.
 */
#include "AgentHarness.h"

#include "platform_testutil.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTcpSocket>

namespace harness {

namespace {
QString q(const std::string& s)
{
    // Passes the byte length explicitly, so bytes after an embedded NUL are kept.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

void EnsureApp()
{
    // Only the first call creates the application; argc and argv are static because
    // QCoreApplication keeps referring to them while it lives.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "intake-tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    // Parent folders are made first, so tests can place files such as RECV/recv.txt before the
    // agent has created those folders.
    QDir().mkpath(QFileInfo(q(path)).absolutePath());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool WaitForFiles(const std::vector<std::string>& paths, const std::function<bool()>& done, int timeoutMs)
{
    return platform::testutil::waitForFiles(paths, done, timeoutMs);
}

bool WaitForFileContaining(const std::string& path, const std::string& part, int timeoutMs)
{
    return platform::testutil::waitForFileContaining(path, part, timeoutMs);
}

std::string IniText(const std::string& section, const std::map<std::string, std::string>& values)
{
    // Keys come out in the map's sorted order; {"A","1"} in section SETUP gives
    // "[SETUP]\r\nA=1\r\n".
    std::string text = "[" + section + "]\r\n";
    for (const auto& [k, v] : values)
        text += k + "=" + v + "\r\n";
    return text;
}

Agent::Agent()
{
    EnsureApp();
    // Tests may replace or extend this before Start, for example to a folder below a plain file.
    home = m_dir.path().toStdString() + "/home";
}

Agent::~Agent()
{
    Stop();
}

QProcessEnvironment Agent::Environment() const
{
    const std::string tmp = m_dir.path().toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ORVANTIS_HOME"), q(home));
    env.insert(QStringLiteral("PEXA_REGISTRY"), q(tmp + "/registry.db"));
    // PEXA_WINMSG_DIR and PEXA_COMDIR keep a value already set in the test's own environment and
    // otherwise fall back to the temporary folder.
    env.insert(QStringLiteral("PEXA_WINMSG_DIR"),
               qEnvironmentVariable("PEXA_WINMSG_DIR", q(tmp + "/winmsg")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), q(tmp));
    // Everything else the agent may touch stays in the test's folder too.
    env.insert(QStringLiteral("PEXA_COMDIR"), qEnvironmentVariable("PEXA_COMDIR", q(tmp + "/com")));
    env.insert(QStringLiteral("PEXA_DOCUMENTS"), q(Documents()));
    env.insert(QStringLiteral("PEXA_CRASH_DIR"), q(tmp + "/crash"));
    env.insert(QStringLiteral("QUENTOR_LOG_DIR"), q(tmp + "/Quentor_log"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), q(tmp + "/state"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), q(tmp + "/config"));
    // A port of 0 leaves the choice to the agent; Start then reads the chosen number from its
    // output.
    env.insert(QStringLiteral("ORVANTIS_TCP_PORT"), QString::number(tcpPort));
    env.insert(QStringLiteral("ORVANTIS_HTTP_PORT"), QString::number(httpPort));
    env.insert(QStringLiteral("ORVANTIS_ANNOUNCE_PORTS"), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool Agent::Start(bool waitHttp)
{
    // When the SETUP folder cannot be made, no INI file is written and the agent starts without
    // the test's settings.
    if (QDir().mkpath(q(home + "/SETUP"))) {
        WriteFile(home + "/SETUP/OPTION.ini", IniText("SETUP", setup));
        if (!shops.empty()) {
            std::string text;
            for (const auto& [section, row] : shops)
                text += IniText(section, row);
            WriteFile(home + "/SETUP/SHOP.ini", text);
        }
    }
    m_process.setProcessEnvironment(Environment());
    m_process.setProgram(QStringLiteral(ORVANTIS_BIN));
    // The mask is applied in the child just before it runs the program, so the test process keeps
    // its own umask; -1 leaves the inherited one.
    if (umask >= 0) {
        const auto mask = static_cast<mode_t>(umask);
        m_process.setChildProcessModifier([mask] { ::umask(mask); });
    }
    // Drops output left from an earlier run so a stale port line is never taken.
    m_out.clear();
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    // With expectTcp false, tcpPort keeps the value the test set.
    if (expectTcp) {
        const int port = WaitForLine("tcp port ", 20000);
        // Covers a timeout (-1) and a matching line with no number after it, which atoi turns into
        // 0.
        if (port <= 0)
            return false;
        tcpPort = port;
    }
    return !waitHttp || WaitHttp();
}

bool Agent::WaitHttp(int timeoutMs)
{
    // Uses whatever text Start left in m_out, so an "http port" line that arrived together with
    // the TCP line is still found.
    const int port = WaitForLine("http port ", timeoutMs);
    if (port <= 0)
        return false;
    httpPort = port;
    return true;
}

int Agent::WaitForLine(const std::string& prefix, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        size_t end;
        // Lines before the match are thrown away and text after it stays in m_out; with "tcp port
        // 4100\nhttp port 4101\n" and prefix "tcp port " the result is 4100, and "http port
        // 4101\n" remains.
        while ((end = m_out.find('\n')) != std::string::npos) {
            const std::string line = m_out.substr(0, end);
            m_out.erase(0, end + 1);
            if (line.rfind(prefix, 0) == 0)
                return std::atoi(line.c_str() + prefix.size());
        }
        // Gives up with -1 when the time is used up, the process has ended, or nothing more
        // arrives within the remaining time.
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || m_process.state() != QProcess::Running ||
            !m_process.waitForReadyRead(static_cast<int>(left)))
            return -1;
        m_out += m_process.readAllStandardOutput().toStdString();
    }
}

int Agent::Stop(int signal)
{
    // Called again on a process that has already ended, it only reports the earlier exit; the
    // destructor relies on this after an explicit Stop.
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    ::kill(static_cast<pid_t>(m_process.processId()), signal);
    // After 10 s the process is killed and -1 is returned whatever its exit would have been.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
        return -1;
    }
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

bool Agent::Running() const
{
    return m_process.state() == QProcess::Running;
}

std::string Agent::Tcp(const std::string& request, int timeoutMs) const
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(tcpPort));
    if (!s.waitForConnected(timeoutMs))
        return "<no connection>";
    s.write(request.data(), static_cast<qint64>(request.size()));
    // Repeats until everything is written or a write wait times out.
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(timeoutMs)) {
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads until the agent closes the connection or the deadline passes; 100 ms waits let a
    // closed socket end the loop soon after it closes.
    while (std::chrono::steady_clock::now() < deadline) {
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(100)) {
            if (s.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        const QByteArray chunk = s.readAll();
        reply.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    // Picks up bytes that arrived together with the disconnect.
    const QByteArray rest = s.readAll();
    reply.append(rest.constData(), static_cast<size_t>(rest.size()));
    return reply;
}

Sim::Sim(const QProcessEnvironment& env, const QString& program, const QStringList& args)
{
    m_proc.setProcessEnvironment(env);
    // Standard error lines are read by Ready as well.
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    m_proc.start(program, args);
}

Sim::~Sim()
{
    m_proc.terminate();
    if (!m_proc.waitForFinished(3000))
        m_proc.kill();
    // Waits once more so a killed process is collected.
    m_proc.waitForFinished(1000);
}

int Sim::Ready(const std::string& prefix, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        while (m_proc.canReadLine()) {
            // Lines are trimmed before both the prefix test and recording in m_out.
            const std::string line = m_proc.readLine().trimmed().toStdString();
            m_out += line + "\n";
            if (line.rfind(prefix, 0) == 0) {
                const size_t colon = line.rfind(':');
                // "listening approval: 43121" gives 43121, "READY" gives 1, and a non-numeric text
                // after the last colon gives 0.
                return colon == std::string::npos ? 1 : std::atoi(line.c_str() + colon + 1);
            }
        }
        // Stops early only when no data came for 200 ms and the process is no longer running.
        if (!m_proc.waitForReadyRead(200) && m_proc.state() != QProcess::Running)
            break;
    }
    return 0;
}

HttpReply Agent::Http(const std::string& target, const std::string& host, const std::string& source,
                      int timeoutMs, const std::string& headerLines) const
{
    HttpReply r;
    QTcpSocket s;
    if (source != "127.0.0.1" && !s.bind(QHostAddress(q(source)), 0))
        return r;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(httpPort));
    if (!s.waitForConnected(timeoutMs))
        return r;
    const std::string hostHeader = host.empty() ? "127.0.0.1:" + std::to_string(httpPort) : host;
    // Each headerLines entry must end in CR LF; Connection: close makes the server end the
    // connection, which ends the read loop below.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n" + headerLines +
                                "Accept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n";
    s.write(request.data(), static_cast<qint64>(request.size()));
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(100)) {
            if (s.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        const QByteArray chunk = s.readAll();
        data.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    const size_t end = data.find("\r\n\r\n");
    // The status is read at a fixed offset 9 to 11 of "HTTP/1.1 200 OK", and the body is
    // everything after the first blank line, taken as is.
    if (end == std::string::npos || data.size() < 12)
        return r;
    r.headers = data.substr(0, end);
    r.body = data.substr(end + 4);
    r.status = std::atoi(data.substr(9, 3).c_str());
    r.ok = true;
    return r;
}

std::string Agent::LogPath() const
{
    char date[16];
    const std::time_t now = std::time(nullptr);
    // The name follows the local date, as Log/logYYYYMMDD.txt below home.
    std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
    return home + "/Log/log" + date + ".txt";
}

std::string Agent::Log() const
{
    return ReadFile(LogPath());
}

std::unique_ptr<Sim> StartTerminal(Agent& agent, const QString& program, const QString& scenario,
                                   const std::string& log, int maxSeconds)
{
    // The simulator shares the agent's environment, so it sees the same Documents and COM folders,
    // made beforehand.
    const QProcessEnvironment env = agent.Environment();
    const QString pexaDir = env.value(QStringLiteral("PEXA_DOCUMENTS")) + QStringLiteral("/PEXA");
    QDir().mkpath(pexaDir);
    QDir().mkpath(env.value(QStringLiteral("PEXA_COMDIR")));
    auto terminal = std::make_unique<Sim>(
        env, program,
        QStringList{QStringLiteral("--com"), QStringLiteral("3"), QStringLiteral("--scenario"), scenario,
                    QStringLiteral("--pexa-dir"), pexaDir, QStringLiteral("--log"), q(log),
                    QStringLiteral("--max-seconds"), QString::number(maxSeconds)});
    // Without a READY line within 10 s, null is returned and the Sim destructor ends the helper.
    if (terminal->Ready("READY") <= 0)
        return nullptr;
    // The pad settings are set only on success and reach OPTION.ini only if Start is called
    // afterwards.
    agent.setup["PAD_YN"] = "Y";
    agent.setup["PAD_PORT"] = "3";
    agent.setup["PAD_SPEED"] = "115200";
    return terminal;
}

int StartPexaHost(const Agent& agent, const QString& program, const std::string& dir,
                  std::unique_ptr<Sim>& host, const QStringList& extra, int exitAfterSeconds)
{
    // Both ports are 0 so the host picks free ones; its CA goes into the agent's VAN/PEXA folder.
    QStringList args{QStringLiteral("--dir"),           q(dir),
                     QStringLiteral("--port"),          QStringLiteral("0"),
                     QStringLiteral("--download-port"), QStringLiteral("0"),
                     QStringLiteral("--export-ca"),     q(agent.home + "/VAN/PEXA/ca.pem"),
                     QStringLiteral("--exit-after"),    QString::number(exitAfterSeconds)};
    args += extra;
    host = std::make_unique<Sim>(agent.Environment(), program, args);
    return host->Ready("listening approval");
}

std::map<std::string, std::string> VanRow(const std::string& van, const std::string& tid, int port)
{
    // Only VAN, TID and port vary; name, business number, rate and the loopback address are fixed.
    return {{"VAN", van},
            {"TID", tid},
            {"NAME", "SIM SHOP"},
            {"BUSID", "1234567890"},
            {"VAN_RATE", "1"},
            {"VAN_IP", "127.0.0.1"},
            {"VAN_PORT", std::to_string(port)}};
}

} // namespace harness
