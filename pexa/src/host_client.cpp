/*
 * Sends one request frame to a host over TLS and returns the host's matching answer frame.
 * Exchange checks its arguments and builds the wire bytes. It then reads the CA file, the
 * name-check flag and the timeouts from settings, and connects with a bounded wait. After the TLS
 * handshake it writes the frame once and reads until the frame parser reports a complete or bad
 * frame. SIGPIPE stays blocked and the TLS context, SSL object and socket are held by scope
 * guards, so every early return releases them. Each failure comes back as a Result with an error
 * code and short text.
 */
#include "pexa/host_client.h"

#include "common/wipe.h"
#include "pexa/settings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexa::host {
namespace {

using Clock = std::chrono::steady_clock;

// Only code and error are set; every other Result field keeps its default.
Result Error(int code, std::string text)
{
    Result r;
    r.code = code;
    r.error = std::move(text);
    return r;
}

// A write to a peer that has gone away must not end the caller's process:
// SIGPIPE stays blocked on this thread for the exchange, and one raised by it
// is taken off the queue before the mask is restored.
class SigPipeGuard final
{
public:
    // Notes whether SIGPIPE was already pending before blocking it, so the destructor drains only
    // signals raised during the exchange.
    SigPipeGuard()
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
    }
    ~SigPipeGuard()
    {
        // A zero timeout makes sigtimedwait return at once; the loop removes every queued SIGPIPE
        // before the old mask comes back, so none is delivered afterwards.
        if (!m_wasPending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_set, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    // m_set holds only SIGPIPE; m_old is the thread's mask from before the block and is put back
    // as a whole.
    sigset_t m_set{}, m_old{};
    bool m_wasPending = false;
};

// Tries each resolved address in turn until one connects within timeoutMs. The socket is
// non-blocking, so connect returns EINPROGRESS and poll bounds the wait. Returns the descriptor,
// or -1 with error set.
int ConnectWithTimeout(std::string_view host, int port, int timeoutMs, std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string h(host);
    const std::string p = std::to_string(port);
    if (getaddrinfo(h.c_str(), p.c_str(), &hints, &list) != 0 || !list) {
        error = "PEXA Host Address Error (" + h + ")";
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            // A poll result of 1 only means the socket became writable; SO_ERROR tells whether the
            // connect succeeded. A timeout or poll error counts as failure, and the next address
            // is tried.
            rc = poll(&pfd, 1, timeoutMs) == 1 ? 0 : -1;
            int soError = 0;
            socklen_t len = sizeof soError;
            if (rc == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0))
                rc = -1;
        }
        if (rc != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) {
        error = "PEXA Connect Failed (" + h + ":" + p + ")";
        return -1;
    }
    // Back to blocking mode so the per-call SO_RCVTIMEO/SO_SNDTIMEO limits set by Exchange govern
    // TLS reads and writes.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The buffer is sized for an IPv6 address; the parsed bytes are thrown away and only the result
// matters.
bool IsIpLiteral(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

Result Exchange(std::string_view host, int port, const proto::Frame& request)
{
    if (host.empty())
        return Error(kErrArgument, "Invalid IP");
    if (port <= 0 || port > 65535)
        return Error(kErrArgument, "Invalid Port");
    std::string wire;
    common::WipeGuard wipeWire(wire); // it holds the record, card data included
    if (!proto::BuildFrame(request, wire))
        return Error(kErrArgument, "PEXA Request Format Error");

    const std::string caFile = settings::InLibDir(settings::Read("HOST", "CA_FILE", "ca.pem"));
    struct stat st
    {
    };
    // Checking for presence first lets a missing CA file be reported apart from one that exists
    // but fails to load.
    if (stat(caFile.c_str(), &st) != 0)
        return Error(kErrSettings, "PEXA CA File Missing (" + caFile + ")");
    // Any value other than exactly "N" keeps host name checking on.
    const bool verifyName = settings::Read("HOST", "VERIFY_NAME", "Y") != "N";
    const int connectMs = settings::ReadInt("HOST", "CONNECT_TIMEOUT_MS", 10000);
    const int replyMs = settings::ReadInt("HOST", "REPLY_TIMEOUT_MS", 30000);

    SigPipeGuard sigpipe;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx)
        return Error(kErrInternal, "PEXA TLS Error");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return Error(kErrSettings, "PEXA CA File Error (" + caFile + ")");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    std::string error;
    // A zero or negative connect timeout falls back to 10000 ms; the reply timeout gets no such
    // fallback.
    const int fd = ConnectWithTimeout(host, port, connectMs > 0 ? connectMs : 10000, error);
    if (fd < 0)
        return Error(kErrConnect, error);
    // The reply limit is split for timeval, e.g. 2500 ms gives 2 s and 500000 us. It caps each
    // single send or receive, handshake included.
    timeval tv{};
    tv.tv_sec = replyMs / 1000;
    tv.tv_usec = (replyMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // Declared after ssl, so the socket is closed before SSL_free runs, on every return path
    // below.
    struct FdCloser
    {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
        return Error(kErrInternal, "PEXA TLS Error");
    const std::string h(host);
    if (verifyName) {
        // An IP literal is matched against the certificate's IP entries and gets no SNI. A name is
        // set both for the certificate name check and as SNI. With the flag off, only the chain is
        // verified.
        if (IsIpLiteral(h)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), h.c_str());
        } else {
            SSL_set1_host(ssl.get(), h.c_str());
            SSL_set_tlsext_host_name(ssl.get(), h.c_str());
        }
    }
    if (SSL_connect(ssl.get()) != 1) {
        // The verify result is read first so a rejected certificate reports its reason. Otherwise
        // EAGAIN from the socket timeout marks a handshake that timed out.
        const long verify = SSL_get_verify_result(ssl.get());
        ERR_clear_error();
        if (verify != X509_V_OK)
            return Error(kErrTls, std::string("PEXA Host Certificate Error (") +
                                      X509_verify_cert_error_string(verify) + ")");
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Error(kErrTimeout, "PEXA Data Recv Time Out");
        return Error(kErrTls, "PEXA TLS Handshake Failed");
    }

    size_t written = 0;
    if (SSL_write_ex(ssl.get(), wire.data(), wire.size(), &written) != 1 || written != wire.size()) {
        ERR_clear_error();
        return Error(kErrConnect, "PEXA Data Send Failure");
    }

    // SO_RCVTIMEO limits each read, but this deadline limits the whole reply. It is checked only
    // between reads, so one blocking read can still run past it by up to replyMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(replyMs);
    std::string in;
    char buf[4096];
    Result r;
    for (;;) {
        // The whole buffer is reparsed after each read; an empty buffer gives an incomplete
        // result, so the first pass always reads. Bytes after a complete frame are ignored.
        proto::ParseResult pr = proto::ParseFrame(in, r.answer);
        if (pr.state == proto::ParseState::Complete)
            break;
        if (pr.state == proto::ParseState::Bad)
            return Error(kErrFormat, "PEXA Answer Format Error");
        if (Clock::now() > deadline)
            return Error(kErrTimeout, "PEXA Data Recv Time Out");
        size_t got = 0;
        if (SSL_read_ex(ssl.get(), buf, sizeof buf, &got) != 1) {
            const bool timedOut = errno == EAGAIN || errno == EWOULDBLOCK;
            ERR_clear_error();
            return Error(timedOut ? kErrTimeout : kErrConnect,
                         timedOut ? "PEXA Data Recv Time Out" : "PEXA Data Recv Failure");
        }
        in.append(buf, got);
    }
    SSL_shutdown(ssl.get());
    ERR_clear_error();
    // The answer must be an 'A' frame with the request's service and serial. Any status other than
    // "0000" becomes a host error, using the body text or, if that is empty, the status code.
    if (!r.answer.answer || r.answer.service != request.service || r.answer.serial != request.serial)
        return Error(kErrFormat, "PEXA Answer Does Not Match The Request");
    if (r.answer.status != "0000") {
        std::string text = r.answer.body.empty() ? "PEXA Host Error " + r.answer.status : r.answer.body;
        return Error(kErrHost, text);
    }
    return r;
}

} // namespace pexa::host
