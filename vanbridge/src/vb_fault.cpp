/*
 * Runs a body under a guard for SIGSEGV, SIGBUS and SIGFPE, turning a fault inside it into a false
 * return instead of a crash. runFaultGuarded prepares the crash directory, installs handler while
 * keeping the previous actions, and arms thread-local state that points handler at this call's
 * jump buffer and FaultInfo. When a fault hits an armed thread, handler writes a text report named
 * after UTC time, process and thread, fills FaultInfo and jumps back. A fault in an unarmed thread
 * goes to the previous handler. faultPoint calls the hook set through setFaultHookForTests, when
 * one is set.
 */
#include "vb_fault.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vb {
namespace {

// The order matters: g_previous and slot() index these three signals in the same order.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE};

// Thread-local, so only the thread that called runFaultGuarded is treated as guarded.
thread_local sigjmp_buf* t_jump = nullptr;
thread_local volatile sig_atomic_t t_armed = 0;
thread_local FaultInfo* t_info = nullptr;

// Prepared before the guarded body runs, so the handler only formats numbers.
char g_crashDir[4096];
// These are the actions installed before runFaultGuarded. They are restored when it ends, or by
// handler when a fault arrives unarmed.
struct sigaction g_previous[3];
FaultHook g_hook = nullptr;

// ---- async-signal-safe formatting -------------------------------------
struct Out
{
    char buf[512];
    size_t n = 0;
    // Appends stop one byte short of buf, so the caller can always add a terminating zero.
    void put(const char* s)
    {
        while (*s && n < sizeof buf - 1)
            buf[n++] = *s++;
    }
    // Digits are built backwards, padded with zeros up to width, then copied in reverse. For
    // example, num(7, 10, 2) appends "07" and num(255, 16, 1) appends "ff".
    void num(unsigned long long v, int base, int width)
    {
        char tmp[32];
        int i = 0;
        do {
            tmp[i++] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
            v /= static_cast<unsigned>(base);
        } while (v && i < 32);
        while (i < width && i < 32)
            tmp[i++] = '0';
        while (i > 0 && n < sizeof buf - 1)
            buf[n++] = tmp[--i];
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil(long long days, int& y, unsigned& m, unsigned& d)
{
    // Traced for days 0: era 4, day-of-era 135080, year-of-era 369, day-of-year 306 and mp 10 give
    // 1970-01-01.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

void makeDirs(char* path)
{
    // Creates each parent in turn by cutting the path at every '/', then creates the full path.
    // Errors such as an existing directory are ignored.
    for (char* p = path + 1; *p; ++p) {
        if (*p == '/') {
            *p = '\0';
            ::mkdir(path, 0700);
            *p = '/';
        }
    }
    ::mkdir(path, 0700);
}

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    default:
        return "signal";
    }
}

void writeReport(int sig, uintptr_t addr)
{
    // When no directory is known, no report is written.
    if (!g_crashDir[0])
        return;
    // Works on a copy, because makeDirs writes into the path it is given.
    char dir[sizeof g_crashDir];
    std::memcpy(dir, g_crashDir, sizeof dir);
    makeDirs(dir);

    const time_t now = ::time(nullptr);
    int y;
    unsigned mo, d;
    civil(now / 86400, y, mo, d);
    // Seconds into the UTC day; for example, 3725 gives 01-02-05 in the name.
    const long long secs = now % 86400;
    const long pid = static_cast<long>(::getpid());
    const long tid = static_cast<long>(::syscall(SYS_gettid));

    // Same name as the Windows dump: UTC date and time, process and thread id.
    Out name;
    name.put(g_crashDir);
    name.put("/");
    name.num(static_cast<unsigned long long>(y), 10, 4);
    name.put("-");
    name.num(mo, 10, 2);
    name.put("-");
    name.num(d, 10, 2);
    name.put("_");
    name.num(static_cast<unsigned long long>(secs / 3600), 10, 2);
    name.put("-");
    name.num(static_cast<unsigned long long>(secs / 60 % 60), 10, 2);
    name.put("-");
    name.num(static_cast<unsigned long long>(secs % 60), 10, 2);
    name.put("_");
    // Process and thread ids appear in hexadecimal, zero-padded to at least four digits.
    name.num(static_cast<unsigned long long>(pid), 16, 4);
    name.put("_");
    name.num(static_cast<unsigned long long>(tid), 16, 4);
    name.put(".dmp");
    name.buf[name.n] = '\0';

    // O_NOFOLLOW refuses a symbolic link at the report name.
    const int fd = ::open(name.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return; // as on Windows: no file, no report
    Out text;
    text.put("vanbridge crash report\nsignal ");
    text.num(static_cast<unsigned long long>(sig), 10, 1);
    text.put(" (");
    text.put(signalName(sig));
    text.put(")\naddress 0x");
    text.num(addr, 16, 1);
    text.put("\npid ");
    text.num(static_cast<unsigned long long>(pid), 10, 1);
    text.put("\ntid ");
    text.num(static_cast<unsigned long long>(tid), 10, 1);
    text.put("\nbacktrace:\n");
    ssize_t ignored = ::write(fd, text.buf, text.n);
    void* frames[64];
    // backtrace_symbols_fd writes the frames straight to the file without allocating.
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, fd);
    (void)ignored;
    ::close(fd);
}

unsigned windowsCode(int sig, int code)
{
    if (sig == SIGFPE)
        return code == FPE_INTDIV ? 0xC0000094u : 0xC0000090u;
    if (sig == SIGBUS)
        return 0x80000002u; // misaligned data
    return 0xC0000005u;     // access violation
}

int slot(int sig)
{
    // Unknown signals map to slot 0.
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == sig)
            return i;
    return 0;
}

void handler(int sig, siginfo_t* si, void*)
{
    if (!t_armed || !t_jump) {
        // Not ours: put the previous handler back; the fault repeats under it.
        ::sigaction(sig, &g_previous[slot(sig)], nullptr);
        if (si->si_code <= 0) // sent by kill/raise, it does not repeat by itself
            ::raise(sig);
        return;
    }
    // Disarmed before anything else, so any further fault in this thread is treated as unguarded.
    t_armed = 0;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(si->si_addr);
    writeReport(sig, addr);
    if (t_info) {
        t_info->signal = sig;
        t_info->address = addr;
        t_info->code = windowsCode(sig, si->si_code);
    }
    // Jumps back into runFaultGuarded. The saved signal mask is restored, which unblocks the
    // signal being handled.
    siglongjmp(*t_jump, 1);
}

void prepareCrashDir()
{
    const std::string dir = crashDir();
    if (dir.size() < sizeof g_crashDir)
        std::memcpy(g_crashDir, dir.c_str(), dir.size() + 1);
    else
        g_crashDir[0] = '\0';
    // backtrace() loads its unwinder on first use; do it now, not in the handler.
    void* frames[2];
    // The static runs backtrace only once per process; later calls skip it.
    static const int warmed = ::backtrace(frames, 2);
    (void)warmed;
}

} // namespace

std::string crashDir()
{
    // PEXA_CRASH_DIR wins, then XDG_STATE_HOME, then HOME. With none of them set, the result is
    // empty and no report is written.
    if (const char* d = std::getenv("PEXA_CRASH_DIR"); d && *d)
        return d;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
        return std::string(s) + "/pexa/crash";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::string(h) + "/.local/state/pexa/crash";
    return {};
}

bool runFaultGuarded(void (*body)(void*), void* arg, FaultInfo& info)
{
    prepareCrashDir();
    struct sigaction sa
    {
    };
    sa.sa_sigaction = handler;
    // SA_SIGINFO gives the handler the fault address and code.
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &sa, &g_previous[i]);

    sigjmp_buf jump;
    // Declared volatile so its value is reliable after siglongjmp returns to sigsetjmp.
    volatile bool completed = false;
    t_info = &info;
    t_jump = &jump;
    // A nonzero second argument makes sigsetjmp save the signal mask, which siglongjmp restores. A
    // return of 1 means the handler jumped back, and completed stays false.
    if (sigsetjmp(jump, 1) == 0) {
        t_armed = 1;
        body(arg);
        t_armed = 0;
        completed = true;
    }
    t_armed = 0;
    t_jump = nullptr;
    t_info = nullptr;
    // The previous handlers are put back on both paths, so the guard covers only the body.
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    return completed;
}

void setFaultHookForTests(FaultHook hook)
{
    g_hook = hook;
}

void faultPoint(FaultStage stage)
{
    // Does nothing when no hook is set.
    if (g_hook)
        g_hook(stage);
}

} // namespace vb
