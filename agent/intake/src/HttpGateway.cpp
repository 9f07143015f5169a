#include "intake/HttpGateway.h"

#include "ConnectionServer.h"

#include "common/tcp.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "intake/HttpQuery.h"
#include "intake/Message.h"
#include "intake/TLogDM.h"
#include "platform/cp949.h"

namespace intake {

namespace {
constexpr int kReplyTimeoutMs = 600000;
constexpr int kHeadTimeoutMs = 5000;   // a client must send its request head within this
constexpr size_t kMaxLoggedSite = 200; // a site named in the log is cut here

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Response(const char* status, const std::string& body, bool withBody)
{
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nAccess-Control-Allow-Origin: *\r\nContent-Encoding: euc-kr\r\nContent-Type: text/plain\r\n"
           "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    if (withBody)
        out += body;
    return out;
}
} // namespace

HttpGateway::HttpGateway()
    : m_server(std::make_unique<ConnectionServer>(
          QStringLiteral("HTTP io"),
          [this](std::string& request, const QString& peer) { return Serve(request, peer); }))
{
}

HttpGateway::~HttpGateway()
{
    m_server.reset(); // stops listening and waits for the requests in flight
}

bool HttpGateway::Active() const
{
    return m_server->Listening();
}

bool HttpGateway::HTTPServerStart(int port, std::string* error)
{
    if (m_server->Listening())
        return true;
    ConnectionServer::Policy policy;
    policy.maxWorking = m_maxConnections;
    policy.idleLimitMs = kHeadTimeoutMs;
    policy.requestLimitMs = kHeadTimeoutMs;
    policy.chunk = static_cast<int>(kMaxHttpHead);
    policy.maxReads = static_cast<int>(kMaxHttpHead); // the head's size bounds it first
    policy.gapMs = 0;
    policy.complete = [](std::string_view received) {
        HttpHead head;
        return ParseHttpHead(received, head) != HeadState::Incomplete;
    };
    QString message;
    if (!m_server->Listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port), policy,
                          &message)) {
        const std::string text =
            "HTTP port " + std::to_string(port) + " can not be opened on 127.0.0.1: " + message.toStdString();
        Log(LogLine("Except HTTP.02", {text}));
        if (error)
            *error = text;
        return false;
    }
    m_port = m_server->Port();
    LogSiteList();
    return true;
}

void HttpGateway::LogSiteList()
{
    const config::TGV* gv = config::TGV::Instance();
    const SiteList list = ParseSiteList(gv ? gv->SettingValue("HTTP_ALLOW_ORIGINS") : std::string());
    if (!list.set) {
        Log(LogLine("HTTP Sites",
                    {"HTTP_ALLOW_ORIGINS is empty: any web page the cashier opens can use this gateway"}));
        return;
    }
    std::vector<std::string> entries = list.origins;
    if (list.file)
        entries.insert(entries.begin(), "file");
    if (list.local)
        entries.insert(entries.begin(), "local");
    std::string allowed;
    for (const auto& entry : entries)
        allowed += (allowed.empty() ? "" : " ") + entry;
    Log(LogLine("HTTP Sites", {"Allowed", allowed.empty() ? std::string("(none)") : allowed}));
    for (const auto& entry : list.refused)
        Log(LogLine("HTTP Sites", {"Not An Origin, Ignored", entry.substr(0, kMaxLoggedSite)}));
}

void HttpGateway::HTTPServerStop()
{
    m_server->Close();
}

std::string HttpGateway::Serve(const std::string& data, const QString& peer)
{
    try {
        HttpHead head;
        switch (ParseHttpHead(data, head)) {
        case HeadState::Incomplete:
            return {}; // the client left before its request was whole
        case HeadState::TooLong:
            return Response("431 Request Header Fields Too Large", {}, false);
        case HeadState::Bad:
            return Response("400 Bad Request", {}, false);
        case HeadState::Complete:
            break;
        }
        Answer answer = HTTPServerCommandGet(std::string(QueryOfTarget(head.target)), peer.toStdString(),
                                             head.host, head.browser);
        common::WipeGuard wipeAnswer(answer.body); // replies may carry card data
        return Response(answer.status == 200 ? "200 OK" : "400 Bad Request", answer.body,
                        head.method != "HEAD");
    } catch (const std::exception& e) {
        Log(LogLine("Except HTTP.01", {e.what()}));
    }
    return {};
}

void HttpGateway::Status(const std::string& text)
{
    if (m_status)
        m_status(text);
}

HttpGateway::Answer HttpGateway::HTTPServerCommandGet(const std::string& rawQuery, const std::string& peer,
                                                      const std::string& host, const BrowserHeaders& browser)
{
    HttpQueryParts parts = SplitHttpQuery(DecodeHttpQuery(rawQuery));
    common::WipeGuard wipeQ(parts.q), wipeRequest(parts.request);
    const std::string& q = parts.q;
    const std::string& name = parts.callback;

    // The name is written in front of the reply and run by the page as script:
    // a callback that is not an identifier path is refused, and no such text
    // is ever echoed (a query without a callback pair names none).
    const bool hasCallback = upper(q.substr(0, 8)) == "CALLBACK";
    if (hasCallback && !IsCallbackName(name)) {
        Log(LogLine("HTTP Get", {"Invalid Callback", config::TGV::MakeReqLogMsg(q)}));
        return {400, {}};
    }
    if (peer != "127.0.0.1" || !IsLocalHostHeader(host)) {
        Log(LogLine("HTTP Get", {"Remote Client Can not Connect! ", config::TGV::MakeReqLogMsg(q)}));
        return {200, (IsCallbackName(name) ? name : std::string()) + std::string(reply::kRemoteClient)};
    }
    config::TGV* gv = config::TGV::Instance();
    const SiteVerdict site =
        JudgeSite(browser, ParseSiteList(gv ? gv->SettingValue("HTTP_ALLOW_ORIGINS") : std::string()));
    if (!site.allowed) {
        Log(LogLine("HTTP Get", {"Site Not Allowed", site.site.substr(0, kMaxLoggedSite),
                                 config::TGV::MakeReqLogMsg(q)}));
        return {200, (IsCallbackName(name) ? name : std::string()) + std::string(reply::kRemoteClient)};
    }
    if (common::Trim(q).empty()) {
        Log(LogLine("HTTP Get", {"Recv Empty"}));
        return {200, std::string(reply::kHttpEmpty)};
    }
    // A callback with no request behind it would only hold a connection of
    // the socket server until its idle limit.
    if (!hasCallback || !HasRequest(parts.request)) {
        Log(LogLine("HTTP Get", {"Recv Empty"}));
        return {200, std::string(reply::kHttpInvalid)};
    }

    Status("Receive From POS ");
    Log("");
    Log(LogLine("HTTP Get", {"Recv Msg       ", HttpRequestLogText(q, config::TGV::MakeReqLogMsg)}));

    // The "LR" record carries the key of this request only (its own field 8).
    const std::string code = RequestCode(parts.request);
    std::string key = CodeFamily(code) == Family::Transaction
                          ? common::Trim(CutRequestFields(RequestBody(parts.request))[8])
                          : std::string();
    const bool isRecvQuery = q.find("&REQ=LR^") != std::string::npos;
    const bool keepRecord = !isRecvQuery && !key.empty();

    std::string reply;
    common::WipeGuard wipeReply(reply);
    const int result = common::TcpExchange("127.0.0.1", m_tcpPort, parts.request, kReplyTimeoutMs, reply);
    std::string answer;
    if (result <= 0) {
        // A forward that could be the running transaction (a request the
        // dispatcher runs) gives it up. A real-time command answered without
        // bytes ("KP", "LA" with nothing stored) never is: the transaction
        // running then is another POS's.
        const Family family = CodeFamily(code);
        if ((family == Family::Transaction || family == Family::Device) && m_cancel)
            m_cancel();
        const std::string failure(reply::kSockTimeout);
        Log(LogLine("HTTP Get", {"Send Msg       ", std::to_string(result), failure}));
        if (keepRecord && gv)
            TLogDM::Instance().Log(1,
                                   "({'TRN':'" + common::EscapeReplyValue(key) +
                                       "','SUC':'01','MSG':'OrvantisR Sock Timeout !'})",
                                   gv->RecvFile, "N");
        // Like every other answer, the failure goes back inside the callback.
        answer = name + failure;
    } else {
        reply = common::RemoveChar(reply, '\n');
        if (keepRecord && gv)
            TLogDM::Instance().Log(1, RecvRecord(key, reply), gv->RecvFile, "N");
        answer = name + reply;
        Log(LogLine("HTTP Get", {"Send Msg       ", MaskReplyForLog(answer, code)}));
    }
    const std::string charset = gv ? gv->SettingValue("CHARSET") : std::string("EUC-KR");
    if (charset != "EUC-KR")
        answer = common::Trim(platform::cp949ToUtf8(answer));
    Status("Send To POS ");
    return {200, std::move(answer)};
}

} // namespace intake
