#include "intake/AgentCore.h"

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

quint16 AgentCore::RequestPort()
{
    const char* env = std::getenv("ORVANTIS_TCP_PORT");
    if (env && *env) {
        const int port = common::StrToIntTrim(env, -1);
        if (port > 0 && port <= 65535)
            return static_cast<quint16>(port);
    }
    return kDefaultRequestPort;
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
    options.idleLimitSec = common::StrToIntTrim(setup.SOCK_IDLE_SEC, 600);
    m_tcp = std::make_unique<TTCPDM>();
    m_tcp->SetVersion(gv.VersionInfo[2]);
    m_tcp->SetBinRequest(m_binRequest);

    m_proc = std::make_unique<TPROCDM>();
    m_http->SetCancelRunning(m_proc->CancelHandle());
    m_tcp->SetDispatcher(m_proc.get());
    TLogDM::Instance();
    m_msg = std::make_unique<TMSGDM>();
    if (m_modulesHook)
        m_modulesHook(*this);

    const bool listening = m_tcp->Start(options, error);

    // The gateway talks to the request port as configured, also when this
    // process could not open it (another program answers there then).
    m_http->SetTcpPort(options.port);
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
    // A port that cannot be opened is logged; the agent keeps serving the socket.
    m_http->HTTPServerStart(port);
    if (m_deviceReset)
        m_deviceReset();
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
