/*
 * Tests the window-message layer. A Window shows up as <handle>.sock and <handle>.win entries in
 * winmsgFolder() and serves a Unix stream socket, to which senders write frames that start with
 * "WMSG" and carry little-endian fields. Copy-data and registered messages are both delivered, and
 * a send reads back a four-byte result. Recorder wraps Window::create with a handler that queues
 * messages and wakes waiters; rawConnect and le32 build hand-made frames for probing the parser;
 * windowInChild places a window in another process so that it can be killed or ended.
 */
#include "platform/winmsg.h"
#include "platform/winmsg_wire.h"

#include "platform/paths.h"
#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace wm = platform::winmsg;
using platform::testutil::TempEnv;
using Clock = std::chrono::steady_clock;

// A window that records what arrives and answers with a fixed result.
class Recorder
{
public:
    // result is what the handler answers to every sender; the handler can run on another thread,
    // so the queue is guarded by the mutex.
    explicit Recorder(const std::string& title, int32_t result = 1)
    {
        std::string error;
        m_window = wm::Window::create(
            title,
            [this, result](const wm::Message& m) {
                std::lock_guard lock(m_mutex);
                m_messages.push_back(m);
                m_cv.notify_all();
                return result;
            },
            &error);
        // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a constructor.
        EXPECT_TRUE(m_window) << error;
    }
    // Only valid while the window is open, since it dereferences m_window.
    wm::Hwnd handle() const { return m_window->handle(); }
    // Waits until `count` messages are there (bounded), returns what arrived.
    std::vector<wm::Message> wait(size_t count, int timeoutMs = 10000)
    {
        std::unique_lock lock(m_mutex);
        // Returns whatever arrived, even if there are fewer than count messages, so callers check
        // the size.
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_messages.size() >= count; });
        return m_messages;
    }
    // Destroying the window removes its socket and .win entries.
    void close() { m_window.reset(); }

private:
    std::unique_ptr<wm::Window> m_window;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<wm::Message> m_messages;
};

// A raw client for feeding the bus bytes a well-behaved sender would not write.
int rawConnect(wm::Hwnd h)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket path follows the <handle>.sock pattern inside winmsgFolder().
    std::string path = platform::winmsgFolder() + "/" + std::to_string(h) + ".sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The ten-second receive timeout makes a missing answer fail the test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Encodes low byte first, e.g. 0x01020304 gives the bytes 04 03 02 01.
std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

bool exists(const std::string& path)
{
    struct stat st = {};
    // lstat counts a socket or a dangling link as present.
    return lstat(path.c_str(), &st) == 0;
}

// A window in a forked process that waits to be ended; its handle comes back through a pipe.
wm::Hwnd windowInChild(const char* title, pid_t* pid)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 0;
    *pid = fork();
    if (*pid == 0) {
        auto w = wm::Window::create(title, [](const wm::Message&) { return 0; });
        // A handle of 0 tells the parent that creation failed.
        wm::Hwnd h = w ? w->handle() : 0;
        if (write(pipeFds[1], &h, sizeof h) != sizeof h)
            _exit(1);
        // The child keeps its window alive until a signal ends it.
        pause();
        _exit(0);
    }
    wm::Hwnd h = 0;
    // A short read also yields 0, so callers assert a non-zero handle.
    if (read(pipeFds[0], &h, sizeof h) != sizeof h)
        h = 0;
    close(pipeFds[0]);
    close(pipeFds[1]);
    return h;
}

TEST(WinMsg, WireFormatParsesEveryPrefix)
{
    namespace wire = wm::wire;
    const std::string copy = wire::encodeCopyData(7, 2, std::string("\x02\x00\x03", 3), true, 0);
    const std::string regist = wire::encodeRegistered(7, "TAVORMESSAGE", -2, INT64_MAX);
    const std::string noData = wire::encodeCopyData(7, 1, "ignored", false, 0xDEADBEEF);
    // The header is "WMSG" followed by kind 1, sender 7, dwData 2, cbData 3 and flag 1 as 32-bit
    // values, 24 bytes in all, then the 3 data bytes, giving 27.
    EXPECT_EQ(copy, std::string("WMSG\1\0\0\0\7\0\0\0\2\0\0\0\3\0\0\0\1\0\0\0\x02\x00\x03", 27));
    // With no data, only the 24-byte header is written, whatever string was passed.
    EXPECT_EQ(noData.size(), 24u);
    for (const std::string& bytes : {copy, regist, noData}) {
        wm::Message m;
        size_t total = 0;
        // Every proper prefix must ask for more, reporting a total that lies between the bytes in
        // hand and the full frame.
        for (size_t n = 0; n < bytes.size(); ++n) {
            ASSERT_EQ(wire::parseMessage(std::string_view(bytes).substr(0, n), &m, &total),
                      wire::Parse::NeedMore)
                << n;
            // The reader is never told to read past the message.
            EXPECT_GT(total, n);
            EXPECT_LE(total, bytes.size());
        }
        ASSERT_EQ(wire::parseMessage(bytes, &m, &total), wire::Parse::Complete);
        EXPECT_EQ(total, bytes.size());
        EXPECT_EQ(m.sender, 7u);
    }
    wm::Message m;
    size_t total = 0;
    wire::parseMessage(regist, &m, &total);
    EXPECT_EQ(m.name, "TAVORMESSAGE");
    EXPECT_EQ(m.wParam, -2);
    EXPECT_EQ(m.lParam, INT64_MAX);
    wire::parseMessage(noData, &m, &total);
    EXPECT_FALSE(m.hasData);
    EXPECT_EQ(m.cbData, 0xDEADBEEFu);
    // An oversized block is refused from its header alone.
    std::string big =
        wire::encodeCopyData(7, 2, std::string(wm::kMaxCopyData + 1, 'x'), true, 0).substr(0, 24);
    // Only the 24-byte header of an oversized frame is given, and it is already refused.
    EXPECT_EQ(wire::parseMessage(big, &m, &total), wire::Parse::Bad);
    // The magic is wrong after three bytes, so the parse fails before a full header arrives.
    EXPECT_EQ(wire::parseMessage("WMX", &m, &total), wire::Parse::Bad);
}

TEST(WinMsg, CopyDataSendReachesWindowAndReturnsResult)
{
    TempEnv env;
    Recorder target("POS", 42);
    // The frame contains a NUL byte, so data must travel by length.
    const std::string frame("\x02\x00\x04\x04\xF6\x03\xE2\x7B\x00", 9);
    int32_t result = 0;
    // The 42 comes from the Recorder's fixed answer.
    ASSERT_TRUE(wm::sendCopyData(target.handle(), 1234, 2, frame, true, &result));
    EXPECT_EQ(result, 42);
    // A registration carries a handle in cbData and no block.
    ASSERT_TRUE(wm::sendCopyDataNoData(target.handle(), 1234, 1, 0x7FFFFFF0, &result));
    // A block of exactly kMaxCopyData bytes is still accepted.
    ASSERT_TRUE(
        wm::sendCopyData(target.handle(), 1234, 2, std::string(wm::kMaxCopyData, 'z'), true, &result));
    EXPECT_TRUE(wm::postCopyData(target.handle(), 1234, 10, "posted"));
    EXPECT_TRUE(wm::postCopyDataNoData(target.handle(), 1234, 10, 99));
    EXPECT_TRUE(wm::sendCopyData(target.handle(), 1234, 3, "ignored", false, &result));
    // The expected order assumes the window handles messages in the order they were sent.
    auto got = target.wait(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].kind, wm::Message::Kind::CopyData);
    EXPECT_EQ(got[0].sender, 1234u);
    EXPECT_EQ(got[0].dwData, 2u);
    EXPECT_EQ(got[0].cbData, frame.size());
    EXPECT_TRUE(got[0].hasData);
    EXPECT_EQ(got[0].data, frame);
    EXPECT_EQ(got[1].dwData, 1u);
    EXPECT_FALSE(got[1].hasData);
    EXPECT_EQ(got[1].cbData, 0x7FFFFFF0u); // a handle, not a length: no 64 kB limit
    EXPECT_EQ(got[2].data.size(), wm::kMaxCopyData);
    EXPECT_EQ(got[3].data, "posted");
    EXPECT_FALSE(got[4].hasData);
    EXPECT_EQ(got[4].cbData, 99u);
    EXPECT_FALSE(got[5].hasData);
    EXPECT_EQ(got[5].data, "");
    // With hasData false, cbData still reports the string's length: "ignored" has 7 bytes.
    EXPECT_EQ(got[5].cbData, 7u);

    // A block over the limit is not sent at all.
    EXPECT_FALSE(wm::sendCopyData(target.handle(), 1, 2, std::string(wm::kMaxCopyData + 1, 'z')));
    // Posting is refused at the limit just as sending is.
    EXPECT_FALSE(wm::postCopyData(target.handle(), 1, 2, std::string(wm::kMaxCopyData + 1, 'z')));
}

TEST(WinMsg, HandlerMaySendToItsOwnWindow)
{
    TempEnv env;
    // The handler of dwData 1 sends dwData 2 to its own window and passes on its answer.
    std::unique_ptr<wm::Window> window;
    std::atomic<wm::Hwnd> self{0};
    window = wm::Window::create("Self", [&self](const wm::Message& m) -> int32_t {
        if (m.dwData == 2)
            return 20;
        int32_t inner = 0;
        // The nested send must be served while this handler is still running, or it would wait out
        // its timeout and give -1.
        return wm::sendCopyData(self, self, 2, "again", true, &inner, 30000) ? inner + 1 : -1;
    });
    ASSERT_TRUE(window);
    self = window->handle();
    int32_t result = 0;
    ASSERT_TRUE(wm::sendCopyData(self, 0, 1, "go", true, &result, 30000));
    // The inner call answers 20 and the outer handler adds 1, giving 21.
    EXPECT_EQ(result, 21);
}

TEST(WinMsg, RegisteredMessagesPostAndBroadcast)
{
    TempEnv env;
    Recorder a("Reader gateway");
    Recorder b("POS");
    // lParam carries the second window's handle.
    ASSERT_TRUE(wm::postRegistered(a.handle(), 77, "TAVORMESSAGE", 0, b.handle()));
    auto gotA = a.wait(1);
    ASSERT_EQ(gotA.size(), 1u);
    EXPECT_EQ(gotA[0].kind, wm::Message::Kind::Registered);
    EXPECT_EQ(gotA[0].name, "TAVORMESSAGE");
    EXPECT_EQ(gotA[0].wParam, 0);
    EXPECT_EQ(gotA[0].lParam, static_cast<int64_t>(b.handle()));
    EXPECT_EQ(gotA[0].sender, 77u);

    // The broadcast returns the number of windows reached, here both.
    EXPECT_EQ(wm::broadcastRegistered(77, "PexaPosIE", -1, INT64_MIN), 2);
    gotA = a.wait(2);
    auto gotB = b.wait(1);
    ASSERT_EQ(gotA.size(), 2u);
    ASSERT_EQ(gotB.size(), 1u);
    for (const auto& m : {gotA[1], gotB[0]}) {
        EXPECT_EQ(m.name, "PexaPosIE");
        EXPECT_EQ(m.wParam, -1);
        EXPECT_EQ(m.lParam, INT64_MIN);
    }
    // A 256-character name is refused, and so is an empty one.
    EXPECT_FALSE(wm::postRegistered(a.handle(), 77, std::string(256, 'n'), 0, 0));
    EXPECT_FALSE(wm::postRegistered(a.handle(), 77, "", 0, 0));
}

TEST(WinMsg, FindListAndClose)
{
    TempEnv env;
    auto a = std::make_unique<Recorder>("Lentomain");
    Recorder b("Other");
    // The title must match as a whole: "Lento" finds nothing.
    EXPECT_EQ(wm::findWindow("lentomain"), a->handle()); // titles compare without case
    EXPECT_FALSE(wm::findWindow("Lento"));
    auto list = wm::listWindows();
    ASSERT_EQ(list.size(), 2u);
    for (const auto& w : list) {
        EXPECT_EQ(w.pid, getpid());
        EXPECT_TRUE(w.title == "Lentomain" || w.title == "Other");
    }
    EXPECT_TRUE(wm::isWindow(a->handle()));
    wm::Hwnd h = a->handle();
    std::string dir = platform::winmsgFolder();
    a.reset();
    // Closing the window removes both of its entries from the folder.
    EXPECT_FALSE(exists(dir + "/" + std::to_string(h) + ".sock"));
    EXPECT_FALSE(exists(dir + "/" + std::to_string(h) + ".win"));
    EXPECT_FALSE(wm::isWindow(h));
    EXPECT_EQ(wm::listWindows().size(), 1u);

    struct stat st = {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The message folder is owner-only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(WinMsg, MissingAndDeadWindowsFailAtOnceAndAreSwept)
{
    TempEnv env;
    // A window whose process is killed leaves its entries behind.
    pid_t pid = 0;
    wm::Hwnd dead = windowInChild("Doomed", &pid);
    ASSERT_NE(dead, 0u);
    EXPECT_TRUE(wm::isWindow(dead));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string dir = platform::winmsgFolder();
    // A killed owner leaves its socket entry behind.
    ASSERT_TRUE(exists(dir + "/" + std::to_string(dead) + ".sock"));

    // 12345 is a handle that was never created.
    for (wm::Hwnd target : {dead, wm::Hwnd{12345}}) {
        auto start = Clock::now();
        EXPECT_FALSE(wm::sendCopyData(target, 1, 2, "x", true, nullptr, 60000));
        EXPECT_FALSE(wm::postRegistered(target, 1, "TAVORMESSAGE", 0, 0));
        // "At once": nowhere near the minute the sender was willing to wait.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    // After the failed attempts, the dead window's entries are gone and it is no longer listed.
    EXPECT_FALSE(wm::isWindow(dead));
    EXPECT_FALSE(wm::endWindowProcess(dead));
    EXPECT_TRUE(wm::listWindows().empty());
    EXPECT_FALSE(exists(dir + "/" + std::to_string(dead) + ".sock"));
    EXPECT_FALSE(exists(dir + "/" + std::to_string(dead) + ".win"));
}

TEST(WinMsg, EndWindowProcessTerminatesTheOwner)
{
    TempEnv env;
    pid_t pid = 0;
    wm::Hwnd h = windowInChild("Lentomain", &pid);
    ASSERT_NE(h, 0u);
    auto found = wm::findWindow("Lentomain");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, h);
    EXPECT_TRUE(wm::endWindowProcess(h));
    int status = 0;
    waitpid(pid, &status, 0);
    // The owner ends through SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // Our own window is never ended through this call.
    Recorder mine("Mine");
    // A window owned by the calling process is refused.
    EXPECT_FALSE(wm::endWindowProcess(mine.handle()));
}

TEST(WinMsg, MalformedAndOversizedMessagesAreRefused)
{
    TempEnv env;
    Recorder target("POS", 5);
    // Bad magic, kind 3, a block one byte over the limit, flag 2, a 300-byte name and a truncated
    // header must each be refused.
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"bad magic", "WMSX" + le32(1) + le32(0) + le32(0) + le32(0) + le32(0)},
        {"unknown kind", "WMSG" + le32(3) + le32(0)},
        {"block over 64 kB",
         "WMSG" + le32(1) + le32(9) + le32(2) + le32(wm::kMaxCopyData + 1) + le32(1) + "abc"},
        {"bad flag", "WMSG" + le32(1) + le32(9) + le32(2) + le32(1) + le32(2) + "a"},
        {"name too long", "WMSG" + le32(2) + le32(9) + le32(300) + std::string(300, 'n')},
        {"cut short", "WMSG" + le32(1) + le32(9) + le32(2)},
    };
    for (const auto& c : cases) {
        int fd = rawConnect(target.handle());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.bytes.size()));
        // Shutting down the write side lets the window see end-of-file, so the truncated frame
        // fails instead of waiting.
        shutdown(fd, SHUT_WR);
        char answer[4];
        // The window closes the connection without an answer (a reset when bytes were left unread).
        EXPECT_LE(recv(fd, answer, sizeof answer, 0), 0) << c.what;
        ::close(fd);
    }
    // None of the bad frames reached the handler within 300 ms.
    EXPECT_TRUE(target.wait(1, 300).empty());

    // A peer that stalls mid-message does not hold up others.
    int stuck = rawConnect(target.handle());
    ASSERT_GE(stuck, 0);
    ASSERT_EQ(send(stuck, "WMS", 3, MSG_NOSIGNAL), 3);
    int32_t result = 0;
    // The stalled connection does not delay this send, which is answered with the Recorder's 5.
    EXPECT_TRUE(wm::sendCopyData(target.handle(), 1, 2, "after", true, &result));
    EXPECT_EQ(result, 5);
    char answer[4];
    EXPECT_LE(recv(stuck, answer, sizeof answer, 0), 0); // dropped after its time-out
    ::close(stuck);
    // Only "after" was delivered.
    ASSERT_EQ(target.wait(1).size(), 1u);
}

TEST(WinMsg, MessageArrivingInPiecesIsWhole)
{
    TempEnv env;
    Recorder target("POS", 9);
    const std::string bytes = wm::wire::encodeCopyData(3, 2, "piecewise", true, 0);
    int fd = rawConnect(target.handle());
    ASSERT_GE(fd, 0);
    // After each byte a whole message on a second connection is answered: the
    // window reads every connection in the round that answers it, so the next
    // byte arrives in a read of its own.
    for (char c : bytes) {
        ASSERT_EQ(send(fd, &c, 1, MSG_NOSIGNAL), 1);
        int32_t probe = 0;
        // Each probe is a whole message on its own connection, answered with 9.
        ASSERT_TRUE(wm::sendCopyData(target.handle(), 1, 7, "probe", true, &probe));
        ASSERT_EQ(probe, 9);
    }
    unsigned char answer[4] = {};
    ASSERT_EQ(recv(fd, answer, sizeof answer, MSG_WAITALL), 4);
    // The answer is little-endian, so 9 sits in the first byte.
    EXPECT_EQ(answer[0], 9);
    ::close(fd);
    // One probe per byte plus the assembled message.
    auto got = target.wait(bytes.size() + 1);
    ASSERT_EQ(got.size(), bytes.size() + 1);
    std::vector<std::string> pieced;
    for (const auto& m : got)
        if (m.dwData == 2)
            pieced.push_back(m.data);
    EXPECT_EQ(pieced, std::vector<std::string>{"piecewise"});
}

TEST(WinMsg, OtherUsersAreRefused)
{
    // Switching to another user requires root privileges.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    TempEnv env;
    Recorder target("POS");
    // Open the folder so that the other user reaches the socket at all.
    std::string dir = platform::winmsgFolder();
    // The folders and the socket are opened to everyone, so only the window's own check can refuse
    // the other user.
    chmod(env.dir().c_str(), 0755);
    chmod(dir.c_str(), 0755);
    chmod((dir + "/" + std::to_string(target.handle()) + ".sock").c_str(), 0666);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = rawConnect(target.handle());
        if (fd < 0)
            _exit(3);
        std::string msg = "WMSG" + le32(1) + le32(9) + le32(2) + le32(1) + le32(1) + "x";
        (void)send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        char answer[4];
        // The child exits with 0 when the window closes the connection without an answer.
        _exit(recv(fd, answer, sizeof answer, 0) <= 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The other user's message never reached the handler.
    EXPECT_TRUE(target.wait(1, 300).empty());
}

} // namespace
