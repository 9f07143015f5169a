/*
 * Carries one request and reply over a blocking IPv4 TCP socket to the host. connectHost opens the
 * socket through a non-blocking connect with a timeout and returns it in blocking mode; sendAll
 * writes a whole message and receiveFramed reads one reply whose length comes from its four
 * leading count digits. All waits go through waitFor and the deadlines through remainingMs;
 * closeSocket ends the exchange and resets the descriptor.
 */
#include "transport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnt_message.h"

namespace vanrelay {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A past deadline gives 0, so poll returns at once instead of waiting forever as it does for
    // negative values.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the events within ms; true when one of them is there.
bool waitFor(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    for (;;) {
        // A signal restarts poll with the full ms again, not with the time left.
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        // Hang-up and error also count as ready, so the caller's recv or getsockopt reports the
        // failure instead of waiting for the timeout.
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool setNonBlocking(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

} // namespace

int connectHost(const char* address, int port, int connectTimeoutMs)
{
    if (address == nullptr || std::strlen(address) > 15)
        return -1;
    // inet_aton reads what inet_addr reads on Windows ("127.000.000.001" too).
    in_addr addr{};
    if (::inet_aton(address, &addr) == 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Only the low 16 bits are used: port 65536 becomes 0.
    sa.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    sa.sin_addr = addr;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && setNonBlocking(fd, true);
    if (ok) {
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (r != 0) {
            // A non-blocking connect gives EINPROGRESS while the handshake runs; readiness within
            // the timeout only means it finished, not that it succeeded.
            ok = errno == EINPROGRESS && waitFor(fd, POLLIN | POLLOUT, connectTimeoutMs);
            // A refused or unreachable peer also wakes the wait: ask the socket.
            int err = 0;
            socklen_t len = sizeof err;
            ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    // Blocking mode is restored so receiveFramed's plain recv calls wait for data.
    ok = ok && setNonBlocking(fd, false);
    if (!ok) {
        const int err = errno;
        closeSocket(fd);
        errno = err; // the caller logs why
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::span<const unsigned char> bytes, int deadlineMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and
        // MSG_DONTWAIT keeps the blocking socket from stalling past the deadline.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is only checked after a full buffer, so a send can end up to 50 ms
            // late.
            if (remainingMs(deadline) == 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // A zero return or any other error ends the send.
        return false;
    }
    return true;
}

ReceiveResult receiveFramed(int fd, int timeoutMs, std::size_t area, SecureBytes& out)
{
    // A negative timeout becomes 0: one immediate readiness check, then failure if nothing is
    // there.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    out.clear();
    out.reserve(area);
    if (!waitFor(fd, POLLIN, remainingMs(deadline)))
        return ReceiveResult::Failed;

    // The four count digits; a host may send them in pieces.
    unsigned char head[kCountDigits];
    std::size_t got = 0;
    while (got < kCountDigits) {
        if (got > 0 && !waitFor(fd, POLLIN, remainingMs(deadline)))
            return ReceiveResult::Failed;
        const ssize_t n = ::recv(fd, head + got, kCountDigits - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return ReceiveResult::Failed;
        got += static_cast<std::size_t>(n);
    }
    // out holds only the count digits when checkFrame sees them; an area of 4096 allows counts up
    // to 4092, as the frame size is the count plus 4.
    out.assign(head, head + kCountDigits);
    const FrameCheck frame = checkFrame(out, area);
    if (frame.status == FrameStatus::Bad)
        return ReceiveResult::Failed;

    const std::size_t want = frame.frameSize;
    out.resize(want);
    std::size_t received = kCountDigits;
    int rounds = 0;
    while (received < want) {
        // Each pass counts, including passes that only slept on EAGAIN, so a peer sending one byte
        // at a time fails after 100 pieces.
        if (++rounds > 100)
            return ReceiveResult::Failed;
        const int left = remainingMs(deadline);
        if (left == 0 || !waitFor(fd, POLLIN, left))
            return ReceiveResult::Failed;
        // MSG_DONTWAIT guards against poll reporting readiness for data that a recv then cannot
        // find.
        const ssize_t n = ::recv(fd, out.data() + received, want - received, MSG_DONTWAIT);
        if (n == 0)
            return ReceiveResult::Failed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (errno == EINTR)
                continue;
            return ReceiveResult::Failed;
        }
        received += static_cast<std::size_t>(n);
        if (received < want)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ReceiveResult::Ok;
}

void closeSocket(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace vanrelay
