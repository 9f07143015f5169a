/*
 * Test helpers for running programs in isolation. TempEnv makes a fresh folder under TMPDIR (or
 * /tmp), creates its "run" subfolder and points a fixed set of environment variables into it. Its
 * destructor deletes the whole tree. Child starts a program with standard output and error on
 * pipes. readLine, reap, finish and waitSignal all drain those pipes through pump while they wait,
 * so a child writing a lot never blocks on a full pipe. waitForFiles spins a Qt event loop that
 * wakes on watcher changes or a deadline, and waitForExit polls process descriptors.
 */
#include "platform_testutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::testutil {

namespace {

// nftw callback. FTW_DEPTH hands over a folder's contents before the folder itself, so remove()
// always meets an empty folder. A nonzero return stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// Milliseconds until the deadline, clamped at 0 so poll never gets a negative, endless timeout: 30
// ms ahead gives 30, a passed deadline gives 0.
int msLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The system call itself: the C library's pidfd_open of Debian 12 lacks C++ linkage.
int openPidFd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

TempEnv::TempEnv()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the XXXXXX in place, so the writable buffer from data() is needed. An empty
    // TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvantis-test-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    // Only "run" is created, owner-only; the other paths below are just named, and the code under
    // test creates them as it needs them.
    mkdir(path("run").c_str(), 0700);
    const std::pair<const char*, const char*> vars[] = {
        {"PEXA_REGISTRY", "config/pexa/registry.db"},
        {"PEXA_WINMSG_DIR", "winmsg"},
        {"PEXA_COMDIR", "com"},
        {"PEXA_DOCUMENTS", "documents"},
        {"PEXA_CRASH_DIR", "crash"},
        {"QUENTOR_LOG_DIR", "quentor_log"},
        {"XDG_RUNTIME_DIR", "run"},
        {"XDG_CONFIG_HOME", "config"},
        {"XDG_STATE_HOME", "state"},
        {"ORVANTIS_HOME", "orvantis"},
        {"READERGATE_HOME", "readergate"},
        {"UPDATER_HOME", "updater"},
    };
    // Overwrite flag 1 replaces any value the process already had; the destructor does not restore
    // them.
    for (const auto& [name, rel] : vars)
        setenv(name, path(rel).c_str(), 1);
}

TempEnv::~TempEnv()
{
    // FTW_PHYS removes symbolic links themselves instead of following them out of the folder;
    // errors are ignored.
    nftw(m_dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Child::Child(const std::vector<std::string>& argv)
{
    int out[2], err[2];
    // Close-on-exec keeps the raw pipe ends out of the child; the dup2 copies onto 1 and 2 do not
    // carry the flag, so only those survive exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No PATH search, so argv[0] must be a path to the program. Passing environ hands the child
    // the TempEnv variables.
    int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its write ends so that read() reports end of file once the child, and
    // anything it passed them to, has closed them.
    close(out[1]);
    close(err[1]);
    m_out = out[0];
    m_err = err[0];
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child()
{
    // Killing and waiting leaves no zombie behind.
    if (!m_reaped) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
    }
    close(m_out);
    close(m_err);
}

// Moves available output into the buffers, waiting up to timeoutMs for some or
// for `wakeFd` to become readable; false when both pipes are closed.
bool Child::pump(int timeoutMs, int wakeFd)
{
    // poll ignores negative descriptors, so a closed pipe or an absent wakeFd (-1) simply takes no
    // part.
    pollfd fds[3] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int open = 0;
    for (int i = 0; i < 2; ++i)
        if (fds[i].fd < 0)
            fds[i].events = 0;
        else
            ++open;
    // Nothing could ever wake poll, so report the end at once instead of sleeping out the timeout.
    if (open == 0 && wakeFd < 0)
        return false;
    // On a time-out or poll error nothing is read; the result only says whether a pipe is still
    // open, so callers keep looping.
    if (poll(fds, 3, timeoutMs) <= 0)
        return open > 0;
    char buf[4096];
    // At most one 4096-byte read per pipe per call. Readiness can also mean hang-up: read() then
    // returns 0 and the pipe is closed and marked -1.
    for (int i = 0; i < 2; ++i) {
        if (!fds[i].revents)
            continue;
        int& fd = i == 0 ? m_out : m_err;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            (i == 0 ? m_outBuf : m_errBuf).append(buf, static_cast<size_t>(n));
        else {
            close(fd);
            fd = -1;
        }
    }
    // A readable wakeFd only shortens the wait; it does not change the result.
    return m_out >= 0 || m_err >= 0;
}

std::string Child::readLine(int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Buffered lines are served before any new wait: with "a\nb" buffered, "a" is returned and
        // "b" stays for the next call.
        auto nl = m_outBuf.find('\n');
        if (nl != std::string::npos) {
            std::string line = m_outBuf.substr(0, nl);
            m_outBuf.erase(0, nl + 1);
            return line;
        }
        // Waits in slices of at most 100 ms. It also gives up once both pipes are closed, so
        // trailing text without a line end is never returned and an empty line cannot be told from
        // a time-out.
        if (msLeft(deadline) == 0 || !pump(std::min(msLeft(deadline), 100)))
            return {};
    }
}

bool Child::reap(int timeoutMs)
{
    // The child is waited for only once; m_status keeps its result for finish and waitSignal.
    if (m_reaped)
        return true;
    // The child's process descriptor becomes readable when it ends; until then
    // its output is read on, so that a full pipe does not hold it up.
    const int pidFd = openPidFd(m_pid);
    if (pidFd < 0)
        throw std::runtime_error("cannot watch the child process");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_reaped) {
        // Checked before every wait, so a child that has already ended is reaped without polling.
        // pidFd makes pump return as soon as it ends, even after both pipes have closed.
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
            break;
        }
        if (msLeft(deadline) == 0)
            break;
        pump(msLeft(deadline), pidFd);
    }
    close(pidFd);
    return m_reaped;
}

RunResult Child::finish(int timeoutMs)
{
    RunResult r;
    // On a time-out the child is killed and reaped here and exitCode stays -1; a child ended by a
    // signal also leaves -1.
    if (!reap(timeoutMs)) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_reaped = true;
    } else if (WIFEXITED(m_status)) {
        r.exitCode = WEXITSTATUS(m_status);
    }
    // The rest of the output; a grandchild holding the pipes must not block us.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    // Stops after 2 s or once pump reports both pipes closed, polling in 50 ms slices.
    while (msLeft(deadline) > 0 && pump(50)) {
    }
    // Lines already taken by readLine are not in the result.
    r.out = m_outBuf;
    r.err = m_errBuf;
    return r;
}

int Child::waitSignal(int timeoutMs)
{
    // On a time-out the child keeps running; the destructor kills it later.
    if (!reap(timeoutMs))
        return 0;
    return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
}

RunResult run(const std::vector<std::string>& argv, int timeoutMs)
{
    Child c(argv);
    return c.finish(timeoutMs);
}

bool waitForFiles(const std::vector<std::string>& paths, const std::function<bool()>& done, int timeoutMs)
{
    // QFileSystemWatcher needs an application object to deliver its signals. argc and argv are
    // static because QCoreApplication keeps referring to them.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv); // lives as long as the process
    }
    QFileSystemWatcher watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, &QEventLoop::quit);
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The single-shot timer is the overall budget; once it has fired, isActive() is false.
    deadline.start(timeoutMs);
    for (;;) {
        // Watch each file once it exists and the nearest folder that exists above it,
        // before looking, so that no change between the look and the wait is missed.
        for (const std::string& path : paths) {
            const QFileInfo file(QString::fromStdString(path));
            if (file.exists() && !watcher.files().contains(file.absoluteFilePath()))
                watcher.addPath(file.absoluteFilePath());
            QDir dir = file.absoluteDir();
            // cdUp stops at the root, so the walk always ends. A watched folder reports the file
            // being created inside it.
            while (!dir.exists() && dir.cdUp()) {
            }
            if (!watcher.directories().contains(dir.absolutePath()))
                watcher.addPath(dir.absolutePath());
        }
        if (done())
            return true;
        // Checked after done(), so a change that arrives together with the time-out still counts.
        if (!deadline.isActive())
            return false;
        // Returns on the first change or at the deadline; the paths are then watched again, since
        // a removed or replaced file can drop out of the watcher.
        loop.exec();
    }
}

bool waitForFileContaining(const std::string& path, const std::string& part, int timeoutMs)
{
    return waitForFiles(
        {path},
        [&] {
            // A missing file reads as empty text, so the check fails until the file appears; the
            // whole file is reread on every change.
            std::ifstream in(path, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            return text.find(part) != std::string::npos;
        },
        timeoutMs);
}

bool waitForExit(const std::vector<pid_t>& pids, int timeoutMs)
{
    // A process descriptor becomes readable when its process has ended.
    std::vector<pollfd> fds;
    for (pid_t pid : pids) {
        // ESRCH means the process is already gone and counts as ended; any other failure ends the
        // wait with false.
        const int fd = openPidFd(pid);
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
        else if (errno != ESRCH)
            return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t running = fds.size();
    while (running > 0) {
        const int n = poll(fds.data(), fds.size(), msLeft(deadline));
        // An interrupted poll retries with whatever time is left.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (pollfd& f : fds)
            if (f.fd >= 0 && f.revents) {
                close(f.fd);
                f.fd = -1; // poll skips it from now on
                --running;
            }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // For three pids, one already gone and two ending in time, both descriptors become readable,
    // running drops from 2 to 0 and the result is true.
    return running == 0;
}

} // namespace platform::testutil
