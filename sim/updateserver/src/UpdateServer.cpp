/*
 * Serves files below the configured root over HTTP or HTTPS, one request per connection.
 * UpdateServer::incomingConnection wraps each accepted descriptor in a plain or TLS socket and
 * hands it to a Connection. The Connection is owned by that socket and is deleted with it once the
 * peer disconnects. A Connection gathers the request head, checks the method and path, and answers
 * either with a short text error or with a 200 and the file. The body goes out in chunks through
 * pump, which is driven by bytesWritten, a zero-delay timer or the slow timer. faultFor picks the
 * fault for the requested file name, and that fault changes the announced length, how much of the
 * body is sent, its pacing, or one of its bytes.
 */
#include "UpdateServer.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

namespace updateserver {

namespace {

// A request head that grows beyond 16 KiB without its blank line gets a 431.
constexpr qsizetype kMaxRequestHead = 16 * 1024;
// Normal chunks are 64 KiB, and writing pauses while more than four chunks (256 KiB) wait in the
// socket's buffer.
constexpr qint64 kChunk = 64 * 1024;
// In slow mode, one 2 KiB chunk is sent per 5 ms timer tick.
constexpr qint64 kSlowChunk = 2048;
constexpr int kSlowPauseMs = 5;
// Bytes added to the announced length of a HEAD answer under the length fault.
constexpr qint64 kLengthSkew = 7;

// One connection: read a request head, answer it, close.
class Connection final : public QObject
{
public:
    Connection(QTcpSocket* socket, const UpdateServer* server)
        : QObject(socket), m_socket(socket), m_server(server)
    {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, &Connection::pump);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(&m_slowTimer, &QTimer::timeout, this, [this] {
            // Each tick allows exactly one slow chunk; calls to pump from bytesWritten in between
            // send nothing.
            m_slowTick = true;
            pump();
        });
        m_slowTimer.setInterval(kSlowPauseMs);
    }

private:
    void onReadyRead()
    {
        // Once an answer has started, further input is drained and ignored so it does not pile up.
        if (m_answered) {
            m_socket->readAll();
            return;
        }
        m_head += m_socket->readAll();
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        // The head is not complete yet, so keep waiting unless it is already too long.
        if (end < 0) {
            if (m_head.size() > kMaxRequestHead)
                reply(431, "Request Header Fields Too Large");
            return;
        }
        // Set before parsing, so any bytes that follow this head are discarded.
        m_answered = true;
        // Only the request line is parsed; the other headers are ignored. "GET /a HTTP/1.1" splits
        // into three parts, while an extra space in the target gives four parts and a 400.
        const QList<QByteArray> parts = m_head.left(m_head.indexOf("\r\n")).split(' ');
        if (parts.size() != 3 || !parts[2].startsWith("HTTP/1.")) {
            reply(400, "Bad Request");
            return;
        }
        const QByteArray method = parts[0];
        if (method != "GET" && method != "HEAD") {
            reply(405, "Method Not Allowed");
            return;
        }
        // Set before serve, so error replies to a HEAD also send no body.
        m_headOnly = method == "HEAD";
        serve(parts[1]);
    }

    void serve(const QByteArray& target)
    {
        const qsizetype query = target.indexOf('?');
        // The query is dropped and the rest is percent-decoded before any check, so an encoded
        // ".." is compared as "..".
        const QByteArray path = QByteArray::fromPercentEncoding(query < 0 ? target : target.left(query));
        if (!path.startsWith('/')) {
            reply(400, "Bad Request");
            return;
        }
        // A ".." segment is refused wherever it appears: "/a/../b" gets a 403.
        for (const QByteArray& part : path.split('/'))
            if (part == "..") {
                reply(403, "Forbidden");
                return;
            }
        const QString file = m_server->options().root + QString::fromUtf8(path);
        const QFileInfo info(file);
        // Faults are chosen by the last path part alone, so the same name in two folders gets the
        // same fault.
        m_fault = m_server->faultFor(info.fileName());
        if (!info.isFile() || m_fault == Fault::NotFound) {
            reply(404, "Not Found");
            return;
        }
        m_file.setFileName(file);
        if (!m_file.open(QIODevice::ReadOnly)) {
            reply(403, "Forbidden");
            return;
        }
        m_size = m_file.size();
        qint64 announced = m_size;
        // The length fault only changes HEAD answers; a GET still announces the true size.
        if (m_fault == Fault::Length && m_headOnly)
            announced += kLengthSkew;
        // The cut fault announces the full size but sends only half: for a 1001-byte file, 500
        // bytes go out before the connection closes.
        m_toSend = m_fault == Fault::Cut ? m_size / 2 : m_size;
        writeHead(200, "OK", announced, "application/octet-stream");
        if (m_headOnly) {
            // HEAD ends after the head is written, and pump returns at once for it.
            m_socket->disconnectFromHost();
            return;
        }
        if (m_fault == Fault::Slow)
            m_slowTimer.start();
        pump();
    }

    void pump()
    {
        // There is nothing to stream for error replies or for HEAD, yet bytesWritten still calls
        // in here for them.
        if (!m_file.isOpen() || m_headOnly)
            return;
        // This check comes before the slow tick, so in slow mode too a finished body is closed on
        // the next bytesWritten.
        if (m_sent >= m_toSend) {
            m_slowTimer.stop();
            m_file.close();
            m_socket->disconnectFromHost();
            return;
        }
        const bool slow = m_fault == Fault::Slow;
        if (slow && !m_slowTick)
            return;
        m_slowTick = false;
        // Back-pressure: while more than 256 KiB is queued, wait for bytesWritten to call again.
        if (!slow && m_socket->bytesToWrite() > 4 * kChunk)
            return;
        QByteArray chunk = m_file.read(std::min(slow ? kSlowChunk : kChunk, m_toSend - m_sent));
        // An empty read before m_toSend is reached means the file ended early or the read failed,
        // so the connection is aborted rather than closed normally.
        if (chunk.isEmpty()) {
            m_socket->abort();
            return;
        }
        // Flips the byte at offset m_size/2 in whichever chunk holds it, and the length stays the
        // same. For a 10-byte file, offset 5 falls in a 4-byte chunk that starts at m_sent 4, so
        // index 1 is XORed with 0x5a.
        if (m_fault == Fault::Tamper && m_sent <= m_size / 2 && m_size / 2 < m_sent + chunk.size())
            chunk[m_size / 2 - m_sent] = static_cast<char>(chunk[m_size / 2 - m_sent] ^ 0x5a);
        m_sent += chunk.size();
        m_socket->write(chunk);
        // While the buffer still has room, sending continues from the event loop instead of
        // looping here, so other events are handled in between.
        if (!slow && m_socket->bytesToWrite() <= 4 * kChunk)
            QTimer::singleShot(0, this, &Connection::pump);
    }

    void writeHead(int status, const char* reason, qint64 length, const char* type)
    {
        // Every answer closes the connection, and the length is the one the client is told, which
        // is not always what gets sent.
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        head += "Content-Type: " + QByteArray(type) + "\r\n";
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);
    }

    void reply(int status, const char* reason)
    {
        m_answered = true;
        // For example, a 404 gives the body "404 Not Found" followed by a newline, 14 bytes in
        // all.
        const QByteArray body = QByteArray::number(status) + ' ' + reason + '\n';
        writeHead(status, reason, body.size(), "text/plain");
        if (!m_headOnly)
            m_socket->write(body);
        m_socket->disconnectFromHost();
    }

    QTcpSocket* m_socket;
    const UpdateServer* m_server;
    QByteArray m_head;
    bool m_answered = false;
    bool m_headOnly = false;
    Fault m_fault = Fault::None;
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_toSend = 0;
    qint64 m_sent = 0;
    QTimer m_slowTimer;
    bool m_slowTick = false;
};

} // namespace

// An unknown name returns false and leaves *fault unchanged.
bool parseFault(const QString& name, Fault* fault)
{
    static const QHash<QString, Fault> names = {
        {QStringLiteral("length"), Fault::Length}, {QStringLiteral("cut"), Fault::Cut},
        {QStringLiteral("slow"), Fault::Slow},     {QStringLiteral("404"), Fault::NotFound},
        {QStringLiteral("tamper"), Fault::Tamper},
    };
    const auto it = names.find(name);
    if (it == names.end())
        return false;
    *fault = *it;
    return true;
}

UpdateServer::UpdateServer(ServerOptions options, QObject* parent)
    : QTcpServer(parent), m_options(std::move(options))
{
}

Fault UpdateServer::faultFor(const QString& fileName) const
{
    // An entry for the exact file name wins over "*". With faults {"*": slow, "v1.1.zip": cut},
    // v1.1.zip is cut and Version.ini is slowed. With neither entry present, the result is
    // Fault::None.
    if (auto it = m_options.faults.find(fileName); it != m_options.faults.end())
        return *it;
    return m_options.faults.value(QStringLiteral("*"), Fault::None);
}

void UpdateServer::incomingConnection(qintptr socketDescriptor)
{
    QTcpSocket* socket = nullptr;
    if (m_options.https) {
        auto* ssl = new QSslSocket(this);
        if (!ssl->setSocketDescriptor(socketDescriptor)) {
            delete ssl;
            return;
        }
        // The certificate and key made once at start are used for every connection, and the key is
        // read as EC.
        ssl->setLocalCertificate(QSslCertificate(QByteArray::fromStdString(m_options.certificate.certPem)));
        ssl->setPrivateKey(QSslKey(QByteArray::fromStdString(m_options.certificate.keyPem), QSsl::Ec));
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
        // Any TLS error on this socket ends the connection.
        connect(ssl, &QSslSocket::sslErrors, ssl, [ssl] { ssl->abort(); });
        // The handshake starts before the Connection exists, and readyRead then delivers only
        // decrypted request bytes.
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        // A descriptor that cannot be adopted is dropped.
        if (!socket->setSocketDescriptor(socketDescriptor)) {
            delete socket;
            return;
        }
    }
    // Owned by the socket through its QObject parent.
    new Connection(socket, this);
}

} // namespace updateserver
