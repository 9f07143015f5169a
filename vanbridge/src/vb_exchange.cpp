/*
 * Runs one request–reply exchange with the host over a fresh IPv4 TCP connection. runExchange
 * validates the address, opens the socket with the phase time-out, connects within a bounded wait
 * and copies the plain request into ws.send. exchangeConnected then builds the message in that
 * same buffer, sends it, optionally sends a signature block, and receives the reply into ws.recv.
 * For telegram exchanges, a framed reply is read until complete and then decrypted back into
 * ws.recv. The Workspace carries every buffer and the connection log between these steps, and
 * ws.send is scrubbed on every path once the connection exists.
 */
#include "vb_exchange.h"

#include "vb_crypto.h"
#include "vb_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vb {
namespace {

using Clock = std::chrono::steady_clock;

class Socket final
{
public:
    // The descriptor is -1 when socket() fails. Callers check fd() before use, and the destructor
    // closes only a valid descriptor.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

bool setTimeouts(int fd, int ms)
{
    timeval tv{};
    // Splits milliseconds for timeval, so 1500 gives 1 s and 500000 µs. Both send and receive
    // time-outs are set, so blocking calls on this socket cannot wait longer than that.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool connectWithin(int fd, const sockaddr_in& addr, int waitMs)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // Non-blocking mode makes connect return EINPROGRESS at once instead of blocking for the
    // system's own connect time-out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS)
        return false;
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        do {
            // A poll result of 0 is the time-out; after EINTR the full wait starts again.
            rc = ::poll(&p, 1, waitMs);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0)
            return false;
        // Writable also means "failed" here: the pending error tells which.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return false;
    }
    // The original flags are restored, so later sends and receives block, bounded by the socket
    // time-outs. A connect that completes at once skips the poll.
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Sends everything or nothing useful: the message is one unit for the host.
bool sendAll(int fd, const uint8_t* data, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
        // Partial sends continue from the offset. A zero or failed send, including one that hits
        // the send time-out, ends with false.
        const ssize_t n = ::send(fd, data + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Waits for readable data until the deadline; receives into buf. Returns the
// byte count, 0 for a closed connection, -1 for an error or the time-out.
ssize_t receiveSome(int fd, uint8_t* buf, size_t cap, Clock::time_point deadline)
{
    for (;;) {
        // The wait is recomputed from the single deadline each round, so retries after EINTR or
        // EAGAIN never extend the total.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return -1;
        const ssize_t n = ::recv(fd, buf, cap, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return n;
    }
}

bool loadFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Files larger than 1 MiB (1,048,576 bytes) are refused, as are files whose size cannot be
    // read. An empty file loads as an empty vector.
    if (size < 0 || size > 1 << 20)
        return false;
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), size));
}

size_t prepareSignBlock(const ExchangeRequest& req, Workspace& ws)
{
    // Returns the block length, or 0 on any failure. A ready block is copied as given, bounded by
    // kSignArea.
    if (req.sign.kind == SignSource::Block) {
        if (!req.sign.data || req.sign.len == 0 || req.sign.len > kSignArea)
            return 0;
        std::memcpy(ws.sign, req.sign.data, req.sign.len);
        return req.sign.len;
    }
    std::vector<uint8_t> file;
    if (!loadFile(req.sign.path, file))
        return 0;
    // Otherwise the block is built from the file with a fresh 8-byte session key. If no random key
    // can be drawn, n stays 0. The key and the file bytes are scrubbed on both outcomes.
    uint8_t sessionKey[8];
    size_t n = 0;
    if (randomBytes(sessionKey, sizeof sessionKey))
        n = buildSignatureBlock(*req.values, file.data(), file.size(), sessionKey, ws.sign, kSignArea);
    scrub(sessionKey, sizeof sessionKey);
    scrub(file.data(), file.size());
    return n;
}

// Reads the reply: the first chunk; for the telegram approval, a reply that
// starts with "S" is read on until its header and announced body are complete,
// so a reply split across segments is never decrypted half-way.
int receiveReply(int fd, const ExchangeRequest& req, Workspace& ws)
{
    // One deadline covers the first read and every continuation read.
    const auto deadline = Clock::now() + std::chrono::milliseconds(effectiveTimeoutMs(kReplyTimeoutMs));
    ws.recvLen = 0;
    ssize_t n = receiveSome(fd, ws.recv, kRecvMax, deadline);
    if (n <= 0) {
        appendLine(ws.logConnection, "[SOCK ][m_rtn 4]");
        return kResultFailed;
    }
    ws.recvLen = static_cast<size_t>(n);
    // Non-telegram exchanges accept the first chunk as the whole reply.
    if (!req.telegram)
        return kResultOk;
    for (;;) {
        // Each round reclassifies the bytes received so far. An unframed reply is taken as it is,
        // and an oversized announcement fails. A framed reply is complete once recvLen reaches
        // frameLen. Anything else reads more onto the end of ws.recv.
        const ReplyFrame f = inspectReply(ws.recv, ws.recvLen);
        if (f.kind == ReplyFrame::Unframed)
            return kResultOk;
        if (f.kind == ReplyFrame::TooLarge) {
            appendLine(ws.logConnection, "[SOCK ][m_rtn 4]");
            appendLine(ws.logConnection, "[SOCK ][reply announces %d bytes, more than %d]", f.plainLen,
                       static_cast<int>(kDecryptArea));
            return kResultFailed;
        }
        if (f.kind == ReplyFrame::Framed && ws.recvLen >= f.frameLen)
            return kResultOk;
        n = receiveSome(fd, ws.recv + ws.recvLen, kRecvMax - ws.recvLen, deadline);
        if (n <= 0) {
            appendLine(ws.logConnection, "[SOCK ][m_rtn 4]");
            appendLine(ws.logConnection, "[SOCK ][reply incomplete: %d bytes]", static_cast<int>(ws.recvLen));
            return kResultFailed;
        }
        ws.recvLen += static_cast<size_t>(n);
    }
}

int exchangeConnected(int fd, const ExchangeRequest& req, Workspace& ws, ExchangeReply& reply)
{
    // The six seed characters are scrubbed right after the message is built, whether or not
    // building succeeded.
    char seed[6];
    if (!randomSeed(seed)) {
        appendLine(ws.logConnection, "[SOCK ][m_rtn 1]");
        return kResultFailed;
    }
    const size_t msgLen =
        buildRequestMessage(req.values->table, req.headerSA, seed, ws.send, req.plainLen, ws.send);
    scrub(seed, sizeof seed);
    if (msgLen == 0 || !sendAll(fd, ws.send, msgLen)) {
        appendLine(ws.logConnection, "[SOCK ][m_rtn 1]");
        return kResultFailed;
    }
    // The signature block goes out as a second write, 50 ms after the message. The m_rtn number in
    // the log names the failing step: 1 for the message, 2 for the signature, 3 for the time-outs
    // and 4 for the reply.
    if (req.sign.kind != SignSource::None) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t blockLen = prepareSignBlock(req, ws);
        if (blockLen == 0 || !sendAll(fd, ws.sign, blockLen)) {
            appendLine(ws.logConnection, "[SOCK ][m_rtn 2]");
            return kResultFailed;
        }
    }
    // From here on, the reply time-out replaces the phase time-out on the socket.
    if (!setTimeouts(fd, effectiveTimeoutMs(kReplyTimeoutMs))) {
        appendLine(ws.logConnection, "[SOCK ][m_rtn 3]");
        return kResultFailed;
    }
    if (receiveReply(fd, req, ws) != kResultOk)
        return kResultFailed;

    // The complete reply is classified again. Only a framed telegram reply is decrypted; any other
    // reply stays in ws.recv as received.
    const ReplyFrame f = inspectReply(ws.recv, ws.recvLen);
    if (req.telegram && f.kind == ReplyFrame::Framed) {
        appendLine(ws.logConnection, "[ResSeed]");
        // The seed digits are key material: the header is logged without them.
        appendLine(ws.logConnection, "[RecvLen][%d][DecyptRecvLen][%d][RecvHeaderData][%.6s******]",
                   static_cast<int>(ws.recvLen), static_cast<int>(f.paddedLen),
                   reinterpret_cast<const char*>(ws.recv));
        // Decryption writes to a stack buffer, which is then copied back over ws.recv at the
        // received length, so ws.recvLen is unchanged. The stack copy is scrubbed on both paths.
        uint8_t plain[kRecvMax];
        const DecodedReply d = decodeFramedReply(req.values->table, ws.recv, ws.recvLen, plain);
        if (!d.ok) {
            scrub(plain, sizeof plain);
            appendLine(ws.logConnection, "[SOCK ][m_rtn 4]");
            return kResultFailed;
        }
        // Length and text mismatches are only logged; the exchange still succeeds.
        if (d.lengthMismatch)
            appendLine(ws.logConnection, "[SOCK ][(RecvLen-12) != DecyptRecvLen]");
        if (d.textMismatch)
            appendLine(ws.logConnection, "[SOCK ][m_rtn 5]");
        std::memcpy(ws.recv, plain, ws.recvLen);
        scrub(plain, sizeof plain);
        reply.framed = true;
        std::memcpy(reply.lenDigits, d.lenDigits, sizeof reply.lenDigits);
    }
    return kResultOk;
}

} // namespace

int effectiveTimeoutMs(int normalMs)
{
    // Only a positive value shorter than normalMs is used. With 20000, "500" gives 500, while
    // "50000" or text that does not parse as a number keeps 20000.
    if (const char* t = std::getenv("VANBRIDGE_TEST_TIMEOUT_MS"); t && *t) {
        const long v = std::strtol(t, nullptr, 10);
        if (v > 0 && v < normalMs)
            return static_cast<int>(v);
    }
    return normalMs;
}

int runExchange(const ExchangeRequest& req, Workspace& ws, ExchangeReply& reply)
{
    reply = ExchangeReply{};
    ws.recvLen = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_pton accepts only a dotted IPv4 literal, so a host name fails here. Every failure
    // before the connection exists returns kResultNoConnection; later failures return
    // kResultFailed.
    if (!req.host || ::inet_pton(AF_INET, req.host, &addr.sin_addr) != 1 || req.port <= 0 || req.port > 65535)
        return kResultNoConnection;
    addr.sin_port = htons(static_cast<uint16_t>(req.port));

    Socket sock;
    // The phase time-out governs connecting and sending; exchangeConnected switches to the reply
    // time-out before receiving.
    if (sock.fd() < 0 || !setTimeouts(sock.fd(), effectiveTimeoutMs(req.phaseTimeoutMs)))
        return kResultNoConnection;
    if (!connectWithin(sock.fd(), addr, effectiveTimeoutMs(kConnectWaitMs)))
        return kResultNoConnection;

    int rc = kResultFailed;
    // An oversized request is refused only after the connection is open, so the connection closes
    // with nothing sent.
    if (req.plainLen > kMaxPlain) {
        appendLine(ws.logConnection, "[SOCK ][m_rtn 1]");
        appendLine(ws.logConnection, "[SOCK ][request of %d bytes, more than %d]",
                   static_cast<int>(req.plainLen), static_cast<int>(kMaxPlain));
    } else {
        // The plain request goes into the message area first; the message is
        // then built over it.
        std::memmove(ws.send, req.plain, req.plainLen);
        rc = exchangeConnected(sock.fd(), req, ws, reply);
    }
    if (req.telegram)
        appendLine(ws.logConnection, "[REVAL][%d]", rc);
    // The whole send area is scrubbed, whatever the result.
    scrub(ws.send, sizeof ws.send);
    return rc;
}

} // namespace vb
