#include "intake/HttpGateway.h"

#include <QElapsedTimer>
#include <QTcpSocket>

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
constexpr int kHeadTimeoutMs = 5000; // a client must send its request head within this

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
          QStringLiteral("HTTP accept"), [this](qintptr descriptor) { ServeConnection(descriptor); }))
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
    QString message;
    if (!m_server->Listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port), m_maxConnections,
                          &message)) {
        const std::string text =
            "HTTP port " + std::to_string(port) + " can not be opened on 127.0.0.1: " + message.toStdString();
        Log(LogLine("Except HTTP.02", {text}));
        if (error)
            *error = text;
        return false;
    }
    m_port = m_server->Port();
    return true;
}

void HttpGateway::HTTPServerStop()
{
    m_server->Close();
}

void HttpGateway::ServeConnection(qintptr descriptor)
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(descriptor))
        return;
    socket.setReadBufferSize(static_cast<qint64>(kMaxHttpHead));
    try {
        std::string data;
        HttpHead head;
        HeadState state = HeadState::Incomplete;
        QElapsedTimer clock;
        clock.start();
        while ((state = ParseHttpHead(data, head)) == HeadState::Incomplete) {
            const qint64 left = kHeadTimeoutMs - clock.elapsed();
            if (left <= 0 ||
                (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(left))))
                return;
            const QByteArray chunk = socket.read(static_cast<qint64>(kMaxHttpHead));
            data.append(chunk.constData(), static_cast<size_t>(chunk.size()));
        }
        std::string out;
        if (state == HeadState::TooLong) {
            out = Response("431 Request Header Fields Too Large", {}, false);
        } else if (state == HeadState::Bad) {
            out = Response("400 Bad Request", {}, false);
        } else {
            const std::string answer =
                HTTPServerCommandGet(std::string(QueryOfTarget(head.target)),
                                     socket.peerAddress().toString().toStdString(), head.host);
            out = Response("200 OK", answer, head.method != "HEAD");
        }
        qint64 written = 0;
        while (written < static_cast<qint64>(out.size())) {
            const qint64 n = socket.write(out.data() + written, static_cast<qint64>(out.size()) - written);
            if (n <= 0)
                break;
            written += n;
        }
        while (socket.bytesToWrite() > 0)
            if (!socket.waitForBytesWritten(3000))
                break;
    } catch (const std::exception& e) {
        Log(LogLine("Except HTTP.01", {e.what()}));
    }
    socket.close();
}

std::string HttpGateway::PosTransactionKey(const std::string& request)
{
    // Only a transaction request carries a key, in its own field 8.
    const std::string body = RequestBody(request);
    if (CodeFamily(body.substr(0, 2)) != Family::Transaction)
        return {};
    return CutRequestFields(body)[8];
}

void HttpGateway::Status(const std::string& text)
{
    if (m_status)
        m_status(text);
}

std::string HttpGateway::HTTPServerCommandGet(const std::string& rawQuery, const std::string& peer,
                                              const std::string& host)
{
    HttpQueryParts parts = SplitHttpQuery(DecodeHttpQuery(rawQuery));
    common::WipeGuard wipeQ(parts.q), wipeRequest(parts.request);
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
    common::WipeGuard wipeReply(reply);
    const int result = common::TcpExchange("127.0.0.1", m_tcpPort, parts.request, kReplyTimeoutMs, reply);
    const bool isRecvQuery = q.find("&REQ=LR^") != std::string::npos;
    config::TGV* gv = config::TGV::Instance();
    std::string answer;
    if (result <= 0) {
        if (m_cancelRunning)
            m_cancelRunning();
        const std::string failure(reply::kSockTimeout);
        Log(LogLine("HTTP Get", {"Send Msg       ", std::to_string(result), failure}));
        if (!isRecvQuery) {
            const std::string key = PosTransactionKey(parts.request);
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
            const std::string key = PosTransactionKey(parts.request);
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
