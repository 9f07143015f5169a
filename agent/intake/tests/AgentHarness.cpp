#include "AgentHarness.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

namespace harness {

namespace {
QString q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
} // namespace

void EnsureApp()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "intake-tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

int FreePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    QDir().mkpath(QFileInfo(q(path)).absolutePath());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string IniText(const std::string& section, const std::map<std::string, std::string>& values)
{
    std::string text = "[" + section + "]\r\n";
    for (const auto& [k, v] : values)
        text += k + "=" + v + "\r\n";
    return text;
}

Agent::Agent()
{
    EnsureApp();
    home = m_dir.path().toStdString() + "/home";
    tcpPort = FreePort();
    httpPort = FreePort();
    while (httpPort == tcpPort)
        httpPort = FreePort();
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
    env.insert(QStringLiteral("PEXA_WINMSG_DIR"),
               qEnvironmentVariable("PEXA_WINMSG_DIR", q(tmp + "/winmsg")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), q(tmp));
    // Everything else the agent may touch stays in the test's folder too.
    env.insert(QStringLiteral("PEXA_COMDIR"), qEnvironmentVariable("PEXA_COMDIR", q(tmp + "/com")));
    env.insert(QStringLiteral("PEXA_DOCUMENTS"), q(tmp + "/Documents"));
    env.insert(QStringLiteral("PEXA_CRASH_DIR"), q(tmp + "/crash"));
    env.insert(QStringLiteral("QUENTOR_LOG_DIR"), q(tmp + "/Quentor_log"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), q(tmp + "/state"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), q(tmp + "/config"));
    env.insert(QStringLiteral("ORVANTIS_TCP_PORT"), QString::number(tcpPort));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool Agent::Start(bool waitHttp)
{
    std::map<std::string, std::string> values = setup;
    if (!values.count("HTTP_PORT"))
        values["HTTP_PORT"] = std::to_string(httpPort);
    if (QDir().mkpath(q(home + "/SETUP"))) {
        WriteFile(home + "/SETUP/OPTION.ini", IniText("SETUP", values));
        if (!shops.empty()) {
            std::string text;
            for (const auto& [section, row] : shops)
                text += IniText(section, row);
            WriteFile(home + "/SETUP/SHOP.ini", text);
        }
    }
    m_process.setProcessEnvironment(Environment());
    m_process.setProgram(QStringLiteral(ORVANTIS_BIN));
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool tcpUp = false;
    while (std::chrono::steady_clock::now() < deadline && m_process.state() == QProcess::Running) {
        if (!tcpUp) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(tcpPort));
            tcpUp = s.waitForConnected(200);
        }
        if (tcpUp && !waitHttp)
            return true;
        if (tcpUp && Http("/").ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int Agent::Stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitCode();
    m_process.terminate();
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
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(timeoutMs)) {
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(100)) {
            if (s.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        const QByteArray chunk = s.readAll();
        reply.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    const QByteArray rest = s.readAll();
    reply.append(rest.constData(), static_cast<size_t>(rest.size()));
    return reply;
}

HttpReply Agent::Http(const std::string& target, const std::string& host, const std::string& source,
                      int timeoutMs) const
{
    HttpReply r;
    QTcpSocket s;
    if (source != "127.0.0.1" && !s.bind(QHostAddress(q(source)), 0))
        return r;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(httpPort));
    if (!s.waitForConnected(timeoutMs))
        return r;
    const std::string hostHeader = host.empty() ? "127.0.0.1:" + std::to_string(httpPort) : host;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                                "\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n\r\n";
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
    if (end == std::string::npos || data.size() < 12)
        return r;
    r.headers = data.substr(0, end);
    r.body = data.substr(end + 4);
    r.status = std::atoi(data.substr(9, 3).c_str());
    r.ok = true;
    return r;
}

std::string Agent::Log() const
{
    char date[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
    return ReadFile(home + "/Log/log" + date + ".txt");
}

} // namespace harness
