// The window-message bus over Unix domain stream sockets.
//
// A window owns <dir>/<handle>.sock (a listening socket) and <dir>/<handle>.win
// ("<pid>\n<title>"). The handle is claimed by binding the socket (bind fails
// when the path exists), and the .win file is published afterwards by an atomic
// rename, so a .win file that can be read always names a socket that listens.
//
// One connection carries one message. Integers on the wire are little-endian:
//   "WMSG", kind (u32: 1 copy-data, 2 registered), sender handle (u32), then
//   copy-data:  dwData (u32), cbData (u32), data-present flag (u32: 0 or 1),
//               the block (cbData bytes, only when the flag is 1);
//   registered: name length (u32, at most 255), the name, wParam (i64), lParam (i64).
// The receiver answers with the handler's result (i32) and closes; a poster
// does not wait for it.

#include "platform/winmsg.h"
#include "platform/winmsg_wire.h"

#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform::winmsg {

namespace {

using Clock = std::chrono::steady_clock;

// Kind codes follow the magic on the wire; parseMessage returns Bad for any other value.
constexpr uint32_t kKindCopyData = 1;
constexpr uint32_t kKindRegistered = 2;
// Magic, kind and sender take 12 bytes. Copy-data adds dwData, cbData and the flag, 12 bytes more,
// so its block starts at offset 24.
constexpr size_t kHeaderSize = 12;
constexpr size_t kCopyDataFixed = kHeaderSize + 12;
// Once this many connections are open, further ones are accepted and closed at once, so
// descriptors cannot pile up.
constexpr size_t kMaxConnections = 64;
constexpr int kReceiveTimeoutMs = 3000; // a peer that does not finish its message in time is dropped
// Posts and probes bound only the connect retries and the send; a post never reads the answer.
constexpr int kPostTimeoutMs = 5000;
constexpr int kProbeTimeoutMs = 1000;

// ---- encoding ----------------------------------------------------------------

void putU32(std::string& out, uint32_t v)
{
    // Least significant byte first: 0x01020304 is appended as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The value is shifted through its unsigned bit pattern, so shifting is well defined; -1 becomes
// eight 0xFF bytes.
void putI64(std::string& out, int64_t v)
{
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// No bounds check: the caller must guarantee at + 4 <= in.size(), which parseMessage does by
// testing the length before each read.
uint32_t getU32(std::string_view in, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

// Reverse of putI64; the caller must guarantee at + 8 <= in.size().
int64_t getI64(std::string_view in, size_t at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return static_cast<int64_t>(v);
}

} // namespace

namespace wire {

// Always 12 bytes: the magic, then kind and sender as little-endian u32.
static std::string header(uint32_t kind, Hwnd sender)
{
    std::string out = "WMSG";
    putU32(out, kind);
    putU32(out, sender);
    return out;
}

// The caller's cbData is used only when hasData is false, as a size announced with no block behind
// it. With hasData and data "hello", the message is 12 + 12 + 5 = 29 bytes.
std::string encodeCopyData(Hwnd sender, uint32_t dwData, std::string_view data, bool hasData, uint32_t cbData)
{
    std::string out = header(kKindCopyData, sender);
    putU32(out, dwData);
    putU32(out, hasData ? static_cast<uint32_t>(data.size()) : cbData);
    putU32(out, hasData ? 1 : 0);
    if (hasData)
        out.append(data);
    return out;
}

// No length check here: postRegistered keeps the name within kMaxNameLength, which parseMessage
// also enforces. The name "abc" gives 12 + 4 + 3 + 16 = 35 bytes.
std::string encodeRegistered(Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam)
{
    std::string out = header(kKindRegistered, sender);
    putU32(out, static_cast<uint32_t>(name.size()));
    out.append(name);
    putI64(out, wParam);
    putI64(out, lParam);
    return out;
}

// ---- decoding ----------------------------------------------------------------

Parse parseMessage(std::string_view in, Message* out, size_t* total)
{
    *total = kHeaderSize;
    // Short input that still matches the magic so far waits for more: "WM" gives NeedMore, "WX"
    // gives Bad. *total tells the caller how many bytes to have before asking again.
    if (in.size() < kHeaderSize)
        return std::string_view("WMSG").substr(0, in.size()) == in.substr(0, 4) ? Parse::NeedMore
                                                                                : Parse::Bad;
    if (in.substr(0, 4) != "WMSG")
        return Parse::Bad;
    uint32_t kind = getU32(in, 4);
    if (kind == kKindCopyData) {
        *total = kCopyDataFixed;
        // *total grows only as fields become readable: 12, then 24, then 24 plus the block, so
        // service never reads into bytes past this message.
        if (in.size() < *total)
            return Parse::NeedMore;
        uint32_t cb = getU32(in, 16);
        uint32_t flag = getU32(in, 20);
        // The flag and size are checked before the block size is added, so *total never goes past
        // 24 + kMaxCopyData. With the flag at 0, any cbData is accepted as a bare number.
        if (flag > 1 || (flag == 1 && cb > kMaxCopyData))
            return Parse::Bad;
        *total += flag ? cb : 0;
        if (in.size() < *total)
            return Parse::NeedMore;
        out->kind = Message::Kind::CopyData;
        out->sender = getU32(in, 8);
        out->dwData = getU32(in, 12);
        out->cbData = cb;
        out->hasData = flag == 1;
        out->data = flag ? std::string(in.substr(kCopyDataFixed, cb)) : std::string();
        // Bytes after the message make it Bad: one connection carries exactly one message.
        return in.size() == *total ? Parse::Complete : Parse::Bad;
    }
    if (kind == kKindRegistered) {
        *total = kHeaderSize + 4;
        if (in.size() < *total)
            return Parse::NeedMore;
        uint32_t len = getU32(in, 12);
        // Capping len keeps *total at most 12 + 4 + 255 + 16 bytes.
        if (len > kMaxNameLength)
            return Parse::Bad;
        *total += len + 16;
        if (in.size() < *total)
            return Parse::NeedMore;
        out->kind = Message::Kind::Registered;
        out->sender = getU32(in, 8);
        out->name = std::string(in.substr(kHeaderSize + 4, len));
        // wParam follows the name directly and lParam comes 8 bytes after it, so both offsets
        // shift by len.
        out->wParam = getI64(in, kHeaderSize + 4 + len);
        out->lParam = getI64(in, kHeaderSize + 12 + len);
        return in.size() == *total ? Parse::Complete : Parse::Bad;
    }
    // Unknown kinds are refused without reading further.
    return Parse::Bad;
}

} // namespace wire

using wire::encodeCopyData;
using wire::encodeRegistered;
using wire::kMaxNameLength;
using wire::Parse;
using wire::parseMessage;

namespace {

// ---- the folder and its entries ----------------------------------------------

// The bus folder, created owner-only. A folder of another user is refused:
// whoever owns it could place sockets that impersonate our windows.
std::string busFolder(std::string* error)
{
    // forceDirectories gets mode 0700. A folder that already exists is checked and tightened
    // below.
    std::string dir = winmsgFolder();
    if (!forceDirectories(dir, 0700)) {
        if (error)
            *error = "cannot create the message folder " + dir + ": " + std::strerror(errno);
        return {};
    }
    struct stat st = {};
    // lstat, not stat: a symlink standing in place of the folder fails S_ISDIR, so the bus never
    // follows it elsewhere.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error)
            *error = "the message folder " + dir + " is not a folder";
        return {};
    }
    // Compared with the effective uid, the same id sameUser checks on peers.
    if (st.st_uid != geteuid()) {
        if (error)
            *error = "the message folder " + dir + " belongs to another user";
        return {};
    }
    // Any group or other bits are stripped; only a failing chmod is an error.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        if (error)
            *error = "cannot make the message folder " + dir + " owner-only: " + std::strerror(errno);
        return {};
    }
    return dir;
}

// Handle 42 with ".sock" gives "<dir>/42.sock"; parseHandle reads such names back.
std::string entryPath(const std::string& dir, Hwnd h, const char* suffix)
{
    return dir + "/" + std::to_string(h) + suffix;
}

// sun_path must hold the path and its NUL. A path of sizeof sun_path bytes or more returns false
// rather than being cut short and pointing at another file.
bool socketAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// SO_PEERCRED reports the peer process's credentials. A failing getsockopt counts as another user.
bool sameUser(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

// Clamped at zero, so callers can test for 0 as "time is up".
int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Missing: nobody can be reached at that path. Failed: every other failure, including a listener
// of another user and a timeout.
enum class Connect { Ok, Missing, Failed };

// Connects to a window's socket. A missing socket or one nobody listens on
// fails at once (ENOENT, ECONNREFUSED); a full backlog is retried until the deadline.
Connect connectWindow(const std::string& dir, Hwnd h, Clock::time_point deadline, int* fdOut)
{
    // Handle 0 never names a window, and neither does a path too long for an address.
    sockaddr_un addr{};
    if (h == 0 || !socketAddress(entryPath(dir, h, ".sock"), &addr))
        return Connect::Missing;
    while (true) {
        // A nonblocking socket makes connect return EAGAIN on a full backlog instead of blocking
        // past the deadline.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return Connect::Failed;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // A listener of another user is refused, because it could pose as one of our windows.
            if (!sameUser(fd)) {
                close(fd);
                return Connect::Failed;
            }
            *fdOut = fd;
            return Connect::Ok;
        }
        int err = errno;
        close(fd);
        // ENOTSOCK means some other kind of file sits at the path; it is treated like no socket at
        // all.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK)
            return Connect::Missing;
        // Only EAGAIN and EINTR are retried, every 5 ms, while the deadline has time left.
        if ((err != EAGAIN && err != EINTR) || remainingMs(deadline) == 0)
            return Connect::Failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// MSG_NOSIGNAL turns a vanished peer into an EPIPE failure instead of a SIGPIPE that would end the
// process.
bool writeAll(int fd, const std::string& bytes, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A send that returns 0, or one that fails with EAGAIN, waits below for room to write.
        if (n < 0 && errno != EAGAIN)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int left = remainingMs(deadline);
        // A poll timeout or error inside the deadline fails the whole write.
        if (left == 0 || poll(&p, 1, left) <= 0)
            return false;
    }
    return true;
}

// Needs exactly four bytes. A peer that closes first, as the receiver does after a Bad message,
// makes this return false.
bool readResult(int fd, int32_t* result, Clock::time_point deadline)
{
    unsigned char b[4];
    size_t got = 0;
    while (got < 4) {
        ssize_t n = recv(fd, b + got, 4 - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        pollfd p{fd, POLLIN, 0};
        int left = remainingMs(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return false;
    }
    if (result)
        *result =
            static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
    return true;
}

// Delivers one encoded message; waits for the result when `result` is wanted.
bool deliver(Hwnd target, const std::string& bytes, bool wait, int32_t* result, int timeoutMs)
{
    // The folder is checked again on every delivery, so one replaced in the meantime is refused.
    std::string dir = busFolder(nullptr);
    if (dir.empty())
        return false;
    // A timeout of zero or less sets the deadline to now: connect gets a single try, and any wait
    // for room or for the answer fails at once.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    int fd = -1;
    if (connectWindow(dir, target, deadline, &fd) != Connect::Ok)
        return false;
    bool ok = writeAll(fd, bytes, deadline);
    if (ok && wait)
        ok = readResult(fd, result, deadline);
    // For a post, closing here drops the receiver's answer; the receiver ignores the failed send.
    close(fd);
    return ok;
}

// Signal 0 only tests for the process. EPERM means it exists under another user, so it still
// counts as alive. Ids outside pid_t range are refused.
bool pidAlive(int64_t pid)
{
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool readWinFile(const std::string& path, WindowInfo* info)
{
    // O_NOFOLLOW refuses a symlink planted in place of a description.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    std::string text;
    char buf[1024];
    ssize_t n;
    // Reading stops once 64 KiB or more has been gathered, so an oversized file cannot exhaust
    // memory.
    while (text.size() < 64 * 1024 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    auto nl = text.find('\n');
    // The first line must be a non-empty run of digits: "123\nTitle" gives pid 123 and title
    // "Title". Any newlines after the first stay in the title.
    if (nl == std::string::npos || nl == 0)
        return false;
    int64_t pid = 0;
    for (size_t i = 0; i < nl; ++i) {
        // Stopping once pid exceeds INT32_MAX keeps the int64 far from overflow. A last digit that
        // pushes it over passes here, and pidAlive refuses it.
        if (text[i] < '0' || text[i] > '9' || pid > INT32_MAX)
            return false;
        pid = pid * 10 + (text[i] - '0');
    }
    info->pid = pid;
    info->title = text.substr(nl + 1);
    return true;
}

bool parseHandle(const std::string& name, const char* suffix, Hwnd* h)
{
    size_t sl = std::strlen(suffix);
    // Only 1 to 10 digits followed by the suffix are accepted: "42.win" gives 42, while ".win" and
    // "x42.win" are refused. The length cap keeps v within uint64.
    if (name.size() <= sl || name.size() > sl + 10 || name.compare(name.size() - sl, sl, suffix) != 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < name.size() - sl; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    // The same range bindFreeHandle draws from, so "0.win" and out-of-range names are never
    // handles.
    if (v == 0 || v > 0x7FFFFFFF)
        return false;
    *h = static_cast<Hwnd>(v);
    return true;
}

enum class Probe { Live, Dead, Unknown };

// Whether someone accepts on a window's socket. Only a refused or missing
// socket counts as dead; a busy one is left alone.
Probe probe(const std::string& dir, Hwnd h)
{
    int fd = -1;
    // A probe may take up to a second when the backlog stays full.
    switch (connectWindow(dir, h, Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs), &fd)) {
    case Connect::Ok:
        close(fd);
        return Probe::Live;
    case Connect::Missing:
        return Probe::Dead;
    case Connect::Failed:
        break;
    }
    return Probe::Unknown;
}

void sweep(const std::string& dir, Hwnd h)
{
    // The description goes unconditionally: sweep is only called for a window judged dead.
    unlink(entryPath(dir, h, ".win").c_str());
    // The socket goes only when nobody listens on it any more.
    if (probe(dir, h) == Probe::Dead)
        unlink(entryPath(dir, h, ".sock").c_str());
}

std::vector<std::string> folderEntries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    // Includes "." and "..", which parseHandle rejects.
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

bool equalFolded(std::string_view a, std::string_view b)
{
    // Folds only ASCII A to Z; every other byte, including multibyte UTF-8, must match exactly.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// ---- the window --------------------------------------------------------------

namespace {
// The window whose messages the current thread handles, if any.
thread_local Window::Impl* t_listening = nullptr;
} // namespace

struct Window::Impl
{
    // The bus folder, fixed at create and used again by the destructor to remove the entries.
    std::string dir;
    // 0 until bindFreeHandle succeeds.
    Hwnd handle = 0;
    std::string title;
    Handler handler;
    // -1 until bound; the destructor removes the entries only when it is set.
    int listenFd = -1;
    // Inode of the socket file this window bound, used to tell it from a newer socket at the same
    // path.
    ino_t sockInode = 0;
    // Self-pipe: a byte written to wakeWrite wakes the poll in run and makes it return.
    int wakeRead = -1;
    int wakeWrite = -1;
    // Runs run(); it is started only after the socket listens and the description is published.
    std::thread thread;

    // An accepted connection, the bytes received so far, and the time by which its message must be
    // whole.
    struct Conn
    {
        int fd;
        std::string buf;
        Clock::time_point deadline;
    };

    ~Impl()
    {
        // The thread is stopped first, so no handler runs while the entries are removed and the
        // descriptors closed.
        if (thread.joinable()) {
            char b = 'q';
            // Retried only on EINTR; the pipe is nonblocking, so a full pipe fails at once, and
            // full already means a wake is pending.
            while (write(wakeWrite, &b, 1) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        if (listenFd >= 0) {
            // Remove the entries only while they are still ours.
            WindowInfo info;
            std::string win = entryPath(dir, handle, ".win");
            // The description is removed only if it still names this process. After a sweep,
            // another window may have claimed the same handle.
            if (readWinFile(win, &info) && info.pid == getpid())
                unlink(win.c_str());
            std::string sock = entryPath(dir, handle, ".sock");
            struct stat st = {};
            // The socket file is removed only while it is still the one this window bound, judged
            // by its inode.
            if (lstat(sock.c_str(), &st) == 0 && st.st_ino == sockInode)
                unlink(sock.c_str());
            close(listenFd);
        }
        if (wakeRead >= 0)
            close(wakeRead);
        if (wakeWrite >= 0)
            close(wakeWrite);
    }

    // Claims a free handle by binding its socket.
    bool bindFreeHandle(std::string* error)
    {
        std::random_device rd;
        // The seed mixes random_device, the pid and the clock, so processes started together are
        // unlikely to draw the same handles.
        std::mt19937 gen((static_cast<uint64_t>(rd()) << 1) ^ static_cast<uint64_t>(getpid()) ^
                         static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<uint32_t> dist(1, 0x7FFFFFFF);
        // Up to 100 draws; each handle found taken is skipped.
        for (int attempt = 0; attempt < 100; ++attempt) {
            Hwnd h = dist(gen);
            sockaddr_un addr{};
            std::string path = entryPath(dir, h, ".sock");
            // A path too long for an address ends the search at once.
            if (!socketAddress(path, &addr)) {
                *error = "the message folder path is too long for a socket: " + path;
                return false;
            }
            // A handle whose description still exists is skipped even if its socket is gone, so it
            // is never claimed from under that description.
            if (access(entryPath(dir, h, ".win").c_str(), F_OK) == 0)
                continue;
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                *error = std::string("cannot create a socket: ") + std::strerror(errno);
                return false;
            }
            // Binding creates the socket file, which claims the handle atomically. EADDRINUSE
            // means the path already exists, so another handle is tried.
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                int err = errno;
                close(fd);
                if (err == EADDRINUSE)
                    continue;
                *error = "cannot bind " + path + ": " + std::strerror(err);
                return false;
            }
            struct stat st = {};
            // lstat right after bind records the inode that the destructor later compares against.
            if (listen(fd, 64) != 0 || lstat(path.c_str(), &st) != 0) {
                *error = "cannot listen on " + path + ": " + std::strerror(errno);
                unlink(path.c_str());
                close(fd);
                return false;
            }
            // The chmod result is ignored; the folder itself is already owner-only.
            chmod(path.c_str(), 0600);
            listenFd = fd;
            sockInode = st.st_ino;
            handle = h;
            return true;
        }
        *error = "no free window handle found";
        return false;
    }

    bool publish(std::string* error)
    {
        std::string win = entryPath(dir, handle, ".win");
        // The leading dot and the trailing ".tmp" keep parseHandle from ever taking this file for
        // an entry; the pid in the name keeps two writers apart.
        std::string tmp = dir + "/." + std::to_string(handle) + ".win." + std::to_string(getpid()) + ".tmp";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        std::string text = std::to_string(getpid()) + "\n" + title;
        // A single write; a short write counts as failure.
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        // rename replaces the target atomically, so readers see either no description or a whole
        // one.
        if (!ok || rename(tmp.c_str(), win.c_str()) != 0) {
            *error = "cannot publish " + win + ": " + std::strerror(errno);
            unlink(tmp.c_str());
            return false;
        }
        return true;
    }

    void acceptAll(std::vector<Conn>& conns)
    {
        while (true) {
            // Loops until accept4 fails, normally with EAGAIN on the nonblocking listener once the
            // queue is empty.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            // Only the user's own programs may talk to a window.
            if (!sameUser(fd) || conns.size() >= kMaxConnections) {
                // The connection is dropped without an answer, so a waiting sender's readResult
                // fails.
                close(fd);
                continue;
            }
            // Each connection gets three seconds from its accept to deliver a whole message.
            conns.push_back({fd, {}, Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs)});
        }
    }

    // Reads what is there; true when the connection is finished with.
    bool service(Conn& c)
    {
        // Parsing comes before reading, so a buffer already holding a whole message is handled
        // without another recv.
        while (true) {
            Message msg;
            size_t total = 0;
            Parse p = parseMessage(c.buf, &msg, &total);
            if (p == Parse::Bad)
                return true; // refused unread
            if (p == Parse::Complete) {
                int32_t result = 0;
                // An exception from the handler becomes result 0 and never escapes run.
                try {
                    if (handler)
                        result = handler(msg);
                } catch (...) {
                    result = 0;
                }
                std::string answer;
                // The answer is four little-endian bytes, as readResult expects.
                putU32(answer, static_cast<uint32_t>(result));
                // A poster has gone already; a failed answer is no error.
                (void)send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                return true;
            }
            char buf[16384];
            // Never more than parseMessage asked for: an empty buffer reads up to 12 bytes, then
            // up to 24, then up to 24 plus the block.
            size_t want = std::min(sizeof buf, total - c.buf.size());
            ssize_t n = recv(c.fd, buf, want, 0);
            if (n > 0) {
                c.buf.append(buf, static_cast<size_t>(n));
                continue;
            }
            // Nothing more yet: the connection stays open until its deadline.
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return false;
            return true; // closed before the message was whole
        }
    }

    void run()
    {
        // Lets sendToSelf, called from a handler on this thread, recognize its own window.
        t_listening = this;
        std::vector<Conn> conns;
        std::vector<pollfd> fds;
        while (true) {
            fds.clear();
            // Slot 0 is the pipe and slot 1 the listener; the connections follow in conns order.
            fds.push_back({wakeRead, POLLIN, 0});
            fds.push_back({listenFd, POLLIN, 0});
            // At most one second, less when a connection's deadline is nearer, so expired
            // connections are closed on time.
            int timeout = 1000;
            for (const auto& c : conns) {
                fds.push_back({c.fd, POLLIN, 0});
                timeout = std::min(timeout, remainingMs(c.deadline));
            }
            int n = poll(fds.data(), fds.size(), timeout);
            // EINTR only reruns the loop; any other poll error ends the thread.
            if (n < 0 && errno != EINTR)
                break;
            // Any event on the pipe, a byte or a hangup, stops the thread.
            if (n > 0 && fds[0].revents)
                break;
            // Connections are rebuilt on each pass: finished or expired ones are closed, the rest
            // moved over.
            std::vector<Conn> kept;
            for (size_t i = 0; i < conns.size(); ++i) {
                Conn& c = conns[i];
                // Read even without an event: a slow handler may have let a
                // complete message wait past its deadline.
                bool finished = service(c);
                // An unfinished message past its deadline is dropped without an answer.
                if (!finished && remainingMs(c.deadline) == 0)
                    finished = true;
                if (finished)
                    close(c.fd);
                else
                    kept.push_back(std::move(c));
            }
            conns.swap(kept);
            // New connections are serviced on the next pass, after the next poll.
            if (n > 0 && fds[1].revents)
                acceptAll(conns);
        }
        // Connections still open at shutdown are closed without an answer.
        for (auto& c : conns)
            close(c.fd);
    }
};

// Steps run in order: folder, pipe, socket, description, thread. On any failure, impl's destructor
// releases what was acquired, including the socket file when only publishing failed.
std::unique_ptr<Window> Window::create(std::string title, Handler handler, std::string* error)
{
    std::string ignored;
    // err refers to the caller's string, or to a local one when error is null.
    std::string& err = error ? *error : ignored;
    auto impl = std::make_unique<Impl>();
    impl->dir = busFolder(&err);
    if (impl->dir.empty())
        return nullptr;
    impl->title = std::move(title);
    impl->handler = std::move(handler);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("cannot create a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    impl->wakeRead = pipeFds[0];
    impl->wakeWrite = pipeFds[1];
    if (!impl->bindFreeHandle(&err) || !impl->publish(&err))
        return nullptr;
    // The thread keeps a raw pointer; this is sound only because the Impl destructor joins the
    // thread before anything is freed.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Window>(new Window(std::move(impl)));
}

// Takes ownership of a fully started Impl; create is the only caller shown.
Window::Window(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Destroying the Impl stops the listener and removes the window's entries.
Window::~Window() = default;

// Never 0 for a created window.
Hwnd Window::handle() const
{
    return m_impl->handle;
}

// Fixed at create; the title in the description file is written once.
const std::string& Window::title() const
{
    return m_impl->title;
}

// ---- sending -----------------------------------------------------------------

namespace {

// A window sending to itself from its own handler would wait for its own
// answer; as on Windows, that send calls the handler directly.
bool sendToSelf(Hwnd target, const Message& m, int32_t* result)
{
    // Only on a window's own listener thread, and only for that window's handle; any other send
    // goes over the socket.
    Window::Impl* self = t_listening;
    if (!self || self->handle != target)
        return false;
    int32_t r = 0;
    try {
        if (self->handler)
            r = self->handler(m);
    } catch (...) {
        r = 0;
    }
    if (result)
        *result = r;
    return true;
}

// Builds the Message that parseMessage would decode from the same encoded arguments.
Message copyDataMessage(Hwnd sender, uint32_t dwData, std::string_view data, bool hasData, uint32_t cbData)
{
    Message m;
    m.kind = Message::Kind::CopyData;
    m.sender = sender;
    m.dwData = dwData;
    // Without data, cbData is the caller's announced size and data stays empty.
    m.cbData = hasData ? static_cast<uint32_t>(data.size()) : cbData;
    m.hasData = hasData;
    if (hasData)
        m.data = std::string(data);
    return m;
}

} // namespace

// Oversized data is refused before anything happens, and a send to itself bypasses the socket and
// the timeout.
bool sendCopyData(Hwnd target, Hwnd sender, uint32_t dwData, std::string_view data, bool hasData,
                  int32_t* result, int timeoutMs)
{
    if (hasData && data.size() > kMaxCopyData)
        return false;
    // When hasData is false, the size of data is announced as cbData while its bytes are left out.
    if (sendToSelf(target, copyDataMessage(sender, dwData, data, hasData, static_cast<uint32_t>(data.size())),
                   result))
        return true;
    // Waits for the answer within timeoutMs.
    return deliver(target, encodeCopyData(sender, dwData, data, hasData, static_cast<uint32_t>(data.size())),
                   true, result, timeoutMs);
}

// Never calls the handler directly: a post to one's own window goes through the socket and is
// handled later by its listener.
bool postCopyData(Hwnd target, Hwnd sender, uint32_t dwData, std::string_view data, bool hasData)
{
    if (hasData && data.size() > kMaxCopyData)
        return false;
    return deliver(target, encodeCopyData(sender, dwData, data, hasData, static_cast<uint32_t>(data.size())),
                   false, nullptr, kPostTimeoutMs);
}

// cbData is any value the caller gives; parseMessage checks the size limit only when a block is
// present.
bool sendCopyDataNoData(Hwnd target, Hwnd sender, uint32_t dwData, uint32_t cbData, int32_t* result,
                        int timeoutMs)
{
    if (sendToSelf(target, copyDataMessage(sender, dwData, {}, false, cbData), result))
        return true;
    return deliver(target, encodeCopyData(sender, dwData, {}, false, cbData), true, result, timeoutMs);
}

// Like postCopyData with no block, announcing the caller's cbData.
bool postCopyDataNoData(Hwnd target, Hwnd sender, uint32_t dwData, uint32_t cbData)
{
    return deliver(target, encodeCopyData(sender, dwData, {}, false, cbData), false, nullptr, kPostTimeoutMs);
}

bool postRegistered(Hwnd target, Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam)
{
    // An empty name is refused here, although parseMessage would accept a length of 0.
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    return deliver(target, encodeRegistered(sender, name, wParam, lParam), false, nullptr, kPostTimeoutMs);
}

// Counts windows the message reached, not windows that handled it; the sender's own window is
// included when listed.
int broadcastRegistered(Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam)
{
    int count = 0;
    for (const auto& w : listWindows())
        if (postRegistered(w.handle, sender, name, wParam, lParam))
            ++count;
    return count;
}

// ---- finding windows -----------------------------------------------------------

std::vector<WindowInfo> listWindows()
{
    std::vector<WindowInfo> out;
    std::string dir = busFolder(nullptr);
    if (dir.empty())
        return out;
    // The folder is read once; entries created during the walk are not seen.
    auto names = folderEntries(dir);
    // Handles that had a readable description, so the second pass never takes their sockets for
    // orphans, even after a sweep.
    std::vector<Hwnd> withWin;
    for (const auto& name : names) {
        Hwnd h = 0;
        if (!parseHandle(name, ".win", &h))
            continue;
        WindowInfo info;
        if (!readWinFile(dir + "/" + name, &info))
            continue;
        info.handle = h;
        withWin.push_back(h);
        // A dead pid skips the probe. A probe that can tell nothing, as with a full backlog, keeps
        // the window listed.
        Probe state = pidAlive(info.pid) ? probe(dir, h) : Probe::Dead;
        if (state == Probe::Dead)
            sweep(dir, h);
        else
            out.push_back(std::move(info));
    }
    // A socket without a description is left from a window that died while
    // it was being created.
    for (const auto& name : names) {
        Hwnd h = 0;
        // Removed only when the snapshot held no description, none exists now (one may have been
        // published since), and nobody listens.
        if (parseHandle(name, ".sock", &h) && std::find(withWin.begin(), withWin.end(), h) == withWin.end() &&
            access(entryPath(dir, h, ".win").c_str(), F_OK) != 0 && probe(dir, h) == Probe::Dead)
            unlink(entryPath(dir, h, ".sock").c_str());
    }
    // Sorted by handle, because readdir order is arbitrary.
    std::sort(out.begin(), out.end(),
              [](const WindowInfo& a, const WindowInfo& b) { return a.handle < b.handle; });
    return out;
}

bool isWindow(Hwnd handle)
{
    std::string dir = busFolder(nullptr);
    WindowInfo info;
    if (dir.empty() || handle == 0 || !readWinFile(entryPath(dir, handle, ".win"), &info))
        return false;
    // A busy socket still counts as a window; only a dead process or a refused or missing socket
    // does not.
    return pidAlive(info.pid) && probe(dir, handle) != Probe::Dead;
}

// Returns the lowest matching handle, since listWindows sorts by handle and sweeps dead windows
// first.
std::optional<Hwnd> findWindow(std::string_view title)
{
    // Window titles compare as FindWindow compares them: without regard to case.
    for (const auto& w : listWindows())
        if (equalFolded(w.title, title))
            return w.handle;
    return std::nullopt;
}

bool endWindowProcess(Hwnd handle)
{
    std::string dir = busFolder(nullptr);
    WindowInfo info;
    if (dir.empty() || handle == 0 || !readWinFile(entryPath(dir, handle, ".win"), &info))
        return false;
    // Never the caller itself, and only a process whose window still answers:
    // a stale entry may name a process id that now belongs to someone else.
    if (info.pid == getpid() || !pidAlive(info.pid))
        return false;
    // Unlike isWindow, a busy socket is not enough: the window must accept a connection.
    if (probe(dir, handle) != Probe::Live)
        return false;
    // Only SIGTERM is sent; the result says whether the signal went out, not whether the process
    // ended.
    return kill(static_cast<pid_t>(info.pid), SIGTERM) == 0;
}

} // namespace platform::winmsg
