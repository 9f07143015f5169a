#include "intake/AgentCore.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "config/TGV.h"
#include "intake/TLogDM.h"

namespace intake {

namespace {
constexpr int kFirstRunDelayMs = 2000;
constexpr int kDefaultHttpPort = 8090;
constexpr quint16 kDefaultRequestPort = 15700;
} // namespace

AgentCore::AgentCore(QObject* parent) : QObject(parent)
{
    m_firstRun.setSingleShot(true);
    m_firstRun.setInterval(kFirstRunDelayMs);
    connect(&m_firstRun, &QTimer::timeout, this, &AgentCore::FirstRun);
}

AgentCore::~AgentCore()
{
    Shutdown();
}

namespace {
// A port from the environment: -1 when unset or not a port; 0 asks for any free port.
int EnvPort(const char* name)
{
    const char* env = std::getenv(name);
    if (!env || !*env)
        return -1;
    const int port = common::StrToIntTrim(env, -1);
    return port >= 0 && port <= 65535 ? port : -1;
}

// With $ORVANTIS_ANNOUNCE_PORTS set, the bound ports go to standard output as
// "tcp port N" / "http port N", so a program that starts the agent on port 0
// learns where it listens.
void Announce(const char* server, int port)
{
    const char* env = std::getenv("ORVANTIS_ANNOUNCE_PORTS");
    if (!env || !*env)
        return;
    std::printf("%s port %d\n", server, port);
    std::fflush(stdout);
}
} // namespace

quint16 AgentCore::RequestPort()
{
    const int port = EnvPort("ORVANTIS_TCP_PORT");
    return port >= 0 ? static_cast<quint16>(port) : kDefaultRequestPort;
}

bool AgentCore::Start(std::string* error)
{
    config::TGV::SetLogSink([](const std::string& line) { Log(line); });
    config::TGV& gv = config::TGV::Create();
    const config::SetupValues setup = gv.SetupCopy();

    m_http = std::make_unique<HttpGateway>();

    TTCPDM::Options options;
    options.allAddresses = setup.SOCK_ALL_ADDR_YN == "Y";
    options.port = RequestPort();
    options.maxConnections = common::StrToIntTrim(setup.SOCK_MAX_CONN, 100);
    options.idleLimitSec = common::StrToIntTrim(setup.SOCK_IDLE_SEC, 15);
    m_tcp = std::make_unique<TTCPDM>();
    m_tcp->SetVersion(gv.VersionInfo[2]);
    m_tcp->SetBinRequest(m_binRequest);

    m_proc = std::make_unique<TPROCDM>();
    // "CC" and a forward that got no answer reach the running transaction here.
    m_tcp->SetCancel([this] { CancelRunning(); });
    m_http->SetCancel([this] { CancelRunning(); });
    m_tcp->SetDispatcher(m_proc.get());
    TLogDM::Instance();
    m_msg = std::make_unique<TMSGDM>();
    if (m_modulesHook)
        m_modulesHook(*this);

    const bool listening = m_tcp->Start(options, error);
    if (listening)
        Announce("tcp", m_tcp->Port());

    // The gateway talks to the request port as configured, also when this
    // process could not open it (another program answers there then).
    m_http->SetTcpPort(listening ? m_tcp->Port() : options.port);
    m_started = true;
    m_firstRun.start();
    return listening;
}

void AgentCore::FirstRun()
{
    config::TGV& gv = config::GV();
    Log("");
    Log("[" + config::TGV::TimeStamp() + "][Program Start ver " + gv.VersionInfo[2] + "]");
    Reset();
}

void AgentCore::Reset()
{
    Log(LogLine("Initialize"));
    m_http->HTTPServerStop();
    const std::string portText = config::GV().SettingValue("HTTP_PORT");
    int port = common::StrToIntTrim(portText, kDefaultHttpPort);
    if (port <= 0 || port > 65535)
        port = kDefaultHttpPort;
    // $ORVANTIS_HTTP_PORT, when set, takes the place of the setting (0: any free port).
    if (const int env = EnvPort("ORVANTIS_HTTP_PORT"); env >= 0)
        port = env;
    // A port that cannot be opened is logged; the agent keeps serving the socket.
    if (m_http->HTTPServerStart(port))
        Announce("http", m_http->Port());
    if (!m_deviceReset)
        return;
    // This runs from a timer or a window, also while a request waits for the
    // terminal inside its event loop: resetting the terminal then would wipe
    // the reply the request is about to take. The request's clean-up resets
    // the terminal when it ends.
    if (m_proc && m_proc->Busy()) {
        Log(LogLine("Initialize", {"Terminal In Use", "Reset When The Request Ends"}));
        return;
    }
    m_deviceReset();
}

void AgentCore::CancelRunning()
{
    if (m_cancel) {
        m_cancel();
        return;
    }
    if (m_proc)
        m_proc->RequestCancel();
}

void AgentCore::StopAccepting()
{
    m_firstRun.stop();
    if (m_http)
        m_http->HTTPServerStop();
    if (m_tcp)
        m_tcp->StopListening();
}

void AgentCore::Shutdown()
{
    if (!m_started)
        return;
    m_started = false;
    m_firstRun.stop();
    Log("[" + config::TGV::TimeStamp() + "][Program End]");
    m_http->HTTPServerStop();
    m_tcp->Stop();
    m_msg.reset();
    m_tcp->SetDispatcher(nullptr);
    m_proc.reset();
    m_tcp.reset();
    m_http.reset();
    config::TGV::Destroy();
}

} // namespace intake
