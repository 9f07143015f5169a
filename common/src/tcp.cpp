/*
 * Runs one blocking request and reply over TCP with QTcpSocket, for callers that wait on the
 * answer. TcpExchange connects, writes the whole request, waits for the first reply bytes and then
 * gathers what follows in short rounds. Each failure returns its own negative code with a short
 * text in reply, and success returns the reply's length.
 */
#include "common/tcp.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>

namespace common {

namespace {
// A refused local port fails at once; an unreachable host must not hold the caller forever.
constexpr int kConnectTimeoutMs = 10000;
// Limit for each wait while flushing written data, not for the whole flush.
constexpr int kWriteTimeoutMs = 3000;
// Size of each read; with five rounds a reply holds at most 20480 bytes.
constexpr int kBufferSize = 4096;

// Puts the error text into reply and returns the code, so every failure leaves reply describing
// itself.
int fail(std::string& reply, int code, const char* text)
{
    reply = text;
    return code;
}
} // namespace

int TcpExchange(std::string_view host, int port, std::string_view request, int replyTimeoutMs,
                std::string& reply)
{
    // Codes run from -1 for a bad host to -7 for an empty reply, one per failing step in the order
    // below.
    if (host.empty())
        return fail(reply, -1, "invalid IP");
    if (port <= 0 || port > 65535)
        return fail(reply, -2, "invalid Port");

    QTcpSocket socket;
    socket.connectToHost(QString::fromUtf8(host.data(), static_cast<qsizetype>(host.size())),
                         static_cast<quint16>(port));
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return fail(reply, -3, "Connect Failed ");

    qint64 written = 0;
    while (written < static_cast<qint64>(request.size())) {
        const qint64 n =
            socket.write(request.data() + written, static_cast<qint64>(request.size()) - written);
        if (n < 0)
            return fail(reply, -4, "Data Send failure ");
        // A write that takes nothing stops the loop; the check after flushing then reports it as
        // -5.
        if (n == 0)
            break;
        written += n;
    }
    // Waits until the socket has sent everything queued, as a plain write only buffers.
    while (socket.bytesToWrite() > 0)
        if (!socket.waitForBytesWritten(kWriteTimeoutMs))
            break;
    if (socket.bytesToWrite() > 0 || written < static_cast<qint64>(request.size()))
        return fail(reply, -5, "Data Send failure ");

    // Only the first reply bytes get the caller's full timeout; a reply already waiting skips the
    // wait.
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(replyTimeoutMs))
        return fail(reply, -6, "Data Recv Time Out ");

    std::string data;
    char buffer[kBufferSize];
    // After the first bytes, the reply is taken to end once 50 ms pass with nothing new.
    for (int round = 0; round < 5; ++round) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(50))
            break;
        const qint64 n = socket.read(buffer, kBufferSize);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    if (data.empty())
        return fail(reply, -7, "Data Recv Failure ");
    reply = std::move(data);
    // A successful return is always positive, which keeps it apart from the error codes.
    return static_cast<int>(reply.size());
}

} // namespace common
