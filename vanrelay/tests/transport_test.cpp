// The send and receive loops over a socket pair: sends that would block,
// replies in pieces, the round limit and the receive area.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "transport.h"

using namespace vanrelay;

namespace {

// A connected AF_UNIX stream pair; both ends are closed on destruction.
struct Pair
{
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Pair()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

std::string received(const SecureBytes& b)
{
    return std::string(b.begin(), b.end());
}

// Writes `text` in pieces of `piece` bytes, `gapMs` apart.
std::thread trickle(int fd, std::string text, std::size_t piece, int gapMs)
{
    // The text is moved into the thread; a short or failed send stops the writer early.
    return std::thread([fd, text = std::move(text), piece, gapMs] {
        for (std::size_t at = 0; at < text.size(); at += piece) {
            const std::size_t n = std::min(piece, text.size() - at);
            if (::send(fd, text.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    });
}

} // namespace

TEST(RelayTransport, SendThatWouldBlockGoesOnUntilEveryByteIsSent)
{
    Pair p;
    // A 4096-byte send buffer and a 256 KiB message make sendAll meet a full buffer and continue
    // as the reader drains it.
    const int small = 4096;
    ::setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string message(256 * 1024, '\0');
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>('A' + i % 26);

    std::string got;
    std::thread reader([&] {
        // Starts late, so the sender meets a full buffer first.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        char buf[8192];
        while (got.size() < message.size()) {
            const ssize_t n = ::recv(p.fds[1], buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    const bool ok =
        sendAll(p.fds[0], {reinterpret_cast<const unsigned char*>(message.data()), message.size()}, 10000);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, message);
}

TEST(RelayTransport, SendFailsOnClosedPeer)
{
    Pair p;
    ::close(p.fds[1]);
    // fds[1] becomes a duplicate of fds[0], so the destructor closes two valid descriptors.
    p.fds[1] = ::dup(p.fds[0]); // keep the destructor's close harmless
    ::shutdown(p.fds[0], SHUT_WR);
    const std::string message = "0010ABCDEFGHIJ";
    EXPECT_FALSE(
        sendAll(p.fds[0], {reinterpret_cast<const unsigned char*>(message.data()), message.size()}, 1000));
}

TEST(RelayTransport, ReceiveFraming)
{
    struct Case
    {
        const char* name;
        std::string stream;
        std::size_t piece;
        int gapMs;
        std::size_t area;
        bool ok;
    };
    const std::string body(200, 'b');
    // "count beyond the area" is 4 + 4093 = 4097 bytes, one more than the 4096 area. "fewer bytes
    // than announced" announces 300 but sends 200, so it waits out the 1500 ms. "count zero" fails
    // even though it is complete.
    const Case cases[] = {
        {"whole", "0200" + body, 4096, 0, 4096, true},
        {"count in two pieces", "0200" + body, 2, 5, 4096, true},
        {"within 100 rounds", "0200" + body, 4, 1, 4096, true},
        {"count beyond the area", "4093" + std::string(4093, 'x'), 8192, 0, 4096, false},
        {"count not digits", "02x0" + body, 4096, 0, 4096, false},
        {"count zero", "0000", 4096, 0, 4096, false},
        {"fewer bytes than announced", "0300" + body, 4096, 0, 4096, false},
    };
    for (const Case& c : cases) {
        Pair p;
        std::thread writer = trickle(p.fds[1], c.stream, c.piece, c.gapMs);
        SecureBytes out;
        // The writer ends before the time-out; a short stream then waits for the rest in vain.
        const auto r = receiveFramed(p.fds[0], 1500, c.area, out);
        writer.join();
        EXPECT_EQ(r == ReceiveResult::Ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(received(out), c.stream) << c.name;
        }
    }
}

TEST(RelayTransport, ReceiveGivesUpAfterHundredRounds)
{
    // One byte every 3 ms: the round limit ends the receive long before its time-out.
    Pair p;
    // 404 bytes sent one at a time need over a second of writing; the round limit ends the receive
    // with Failed inside the 8 s bound.
    std::thread writer = trickle(p.fds[1], "0400" + std::string(400, 'b'), 1, 3);
    SecureBytes out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiveFramed(p.fds[0], 10000, 4096, out), ReceiveResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    ::shutdown(p.fds[0], SHUT_RDWR);
    writer.join();
}

TEST(RelayTransport, ReceiveEndsWhenPeerCloses)
{
    Pair p;
    ::send(p.fds[1], "0100abc", 7, MSG_NOSIGNAL);
    ::shutdown(p.fds[1], SHUT_WR);
    SecureBytes out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiveFramed(p.fds[0], 5000, 4096, out), ReceiveResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)); // not the time-out
}
