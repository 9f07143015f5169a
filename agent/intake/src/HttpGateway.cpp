#include "intake/HttpGateway.h"

#include <condition_variable>
#include <deque>

#include <httplib.h>

#include "common/tcp.h"
#include "common/text.h"
#include "config/TGV.h"
#include "intake/HttpQuery.h"
#include "intake/Message.h"
#include "intake/TLogDM.h"
#include "platform/cp949.h"

namespace intake {

namespace {
constexpr int kReplyTimeoutMs = 600000;
constexpr int kMaxThreads = 512; // beyond this, connections wait for a free thread

// One thread per connection instead of a small fixed pool. The threads keep
// the server they serve alive, so stopping never waits for a payment in flight.
class ThreadPerConnection final : public httplib::TaskQueue
{
public:
    explicit ThreadPerConnection(std::shared_ptr<void> keepAlive) : m_keepAlive(std::move(keepAlive)) {}

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(m_state->lock);
        if (m_state->active >= kMaxThreads) {
            m_state->pending.push_back(std::move(fn));
            return;
        }
        ++m_state->active;
        std::thread(
            [state = m_state, keep = m_keepAlive](std::function<void()> task) {
                for (;;) {
                    task();
                    std::unique_lock l(state->lock);
                    if (state->pending.empty()) {
                        --state->active;
                        return;
                    }
                    task = std::move(state->pending.front());
                    state->pending.pop_front();
                }
            },
            std::move(fn))
            .detach();
    }
    void shutdown() override {}

private:
    struct State
    {
        std::mutex lock;
        int active = 0;
        std::deque<std::function<void()>> pending;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<void> m_keepAlive;
};

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}
} // namespace

struct HttpGateway::Server
{
    httplib::Server http;
};

HttpGateway::HttpGateway() = default;

HttpGateway::~HttpGateway()
{
    HTTPServerStop();
}

bool HttpGateway::Active() const
{
    return m_server && m_server->http.is_running();
}

bool HttpGateway::HTTPServerStart(int port, std::string* error)
{
    if (m_server)
        return true;
    auto server = std::make_shared<Server>();
    std::weak_ptr<Server> weak = server;
    server->http.new_task_queue = [weak]() -> httplib::TaskQueue* {
        return new ThreadPerConnection(weak.lock());
    };
    // Replies are never compressed: POS pages read the bytes as the agent
    // always sent them, with its own content coding header.
    server->http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_header("Content-Encoding", "euc-kr");
        std::string answer;
        try {
            answer = HTTPServerCommandGet(std::string(QueryOfTarget(req.target)), req.remote_addr,
                                          req.get_header_value("Host"));
        } catch (const std::exception& e) {
            Log(LogLine("Except HTTP.01", {e.what()}));
        }
        res.set_content(answer, "text/plain");
    };
    server->http.Get(".*", handler);
    if (!server->http.bind_to_port("127.0.0.1", port)) {
        const std::string text = "HTTP port " + std::to_string(port) + " can not be opened on 127.0.0.1";
        Log(LogLine("Except HTTP.02", {text}));
        if (error)
            *error = text;
        return false;
    }
    m_port = port;
    m_server = server;
    m_listenThread = std::thread([server] { server->http.listen_after_bind(); });
    return true;
}

void HttpGateway::HTTPServerStop()
{
    if (!m_server)
        return;
    m_server->http.stop();
    if (m_listenThread.joinable())
        m_listenThread.join();
    m_server.reset();
}

void HttpGateway::SetPosTransactionKey(const std::string& key)
{
    std::lock_guard lock(m_keyLock);
    m_posKey = key;
}

std::string HttpGateway::TakePosTransactionKey()
{
    std::lock_guard lock(m_keyLock);
    std::string key;
    key.swap(m_posKey);
    return key;
}

void HttpGateway::Status(const std::string& text)
{
    if (m_status)
        m_status(text);
}

std::string HttpGateway::HTTPServerCommandGet(const std::string& rawQuery, const std::string& peer,
                                              const std::string& host)
{
    const HttpQueryParts parts = SplitHttpQuery(DecodeHttpQuery(rawQuery));
    const std::string& q = parts.q;
    const std::string& name = parts.callback;

    if (peer != "127.0.0.1" || !IsLocalHostHeader(host)) {
        Log(LogLine("HTTP Get", {"Remote Client Can not Connect! ", config::TGV::MakeReqLogMsg(q)}));
        return name + std::string(reply::kRemoteClient);
    }
    if (common::Trim(q).empty()) {
        Log(LogLine("HTTP Get", {"Recv Empty"}));
        return std::string(reply::kHttpEmpty);
    }
    if (upper(q.substr(0, 8)) != "CALLBACK") {
        Log(LogLine("HTTP Get", {"Recv Empty"}));
        return std::string(reply::kHttpInvalid);
    }

    Status("Receive From POS ");
    Log("");
    Log(LogLine("HTTP Get", {"Recv Msg       ", HttpRequestLogText(q, config::TGV::MakeReqLogMsg)}));

    std::string reply;
    const int result = common::TcpExchange("127.0.0.1", m_tcpPort, parts.request, kReplyTimeoutMs, reply);
    const bool isRecvQuery = q.find("&REQ=LR^") != std::string::npos;
    config::TGV* gv = config::TGV::Instance();
    std::string answer;
    if (result <= 0) {
        if (gv)
            gv->CancelReq = 1;
        const std::string failure(reply::kSockTimeout);
        Log(LogLine("HTTP Get", {"Send Msg       ", std::to_string(result), failure}));
        if (!isRecvQuery) {
            const std::string key = TakePosTransactionKey();
            if (!key.empty() && gv)
                TLogDM::Instance().Log(1,
                                       "({'TRN':'" + key + "','SUC':'01','MSG':'OrvantisR Sock Timeout !'})",
                                       gv->RecvFile, "N");
        }
        // Like every other answer, the failure goes back inside the callback.
        answer = name + failure;
    } else {
        reply = common::RemoveChar(reply, '\n');
        if (!isRecvQuery) {
            const std::string key = TakePosTransactionKey();
            if (!key.empty() && gv)
                TLogDM::Instance().Log(1, RecvRecord(key, reply), gv->RecvFile, "N");
        }
        answer = name + reply;
        Log(LogLine("HTTP Get", {"Send Msg       ", MaskReplyForLog(answer, RequestCode(parts.request))}));
    }
    const std::string charset = gv ? gv->SettingValue("CHARSET") : std::string("EUC-KR");
    if (charset != "EUC-KR")
        answer = common::Trim(platform::cp949ToUtf8(answer));
    Status("Send To POS ");
    return answer;
}

} // namespace intake
