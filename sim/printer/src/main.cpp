// printer-sim: a receipt printer on a serial port, for tests and for people.
// It holds the far end of a pseudo-terminal linked as COM<n>, reads the
// ESC/POS stream the agent writes, and stores each cut ticket as the bytes
// received (.bin), the text (.txt) and a picture of the paper (.png).

#include "EscPos.h"
#include "Render.h"

#include "platform/comports.h"
#include "platform/paths.h"

#include <QGuiApplication>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Written only by the signal handler; the main loop reads it at least every 50 ms.
volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Options
{
    int com = 0;
    std::string out = ".";
    std::string render; // a capture file to render instead of listening
    int idleMs = 2000;
    int count = 0;      // stop after this many tickets (0: no limit)
    int timeoutSec = 0; // stop after this many seconds (0: no limit)
};

void usage()
{
    std::fprintf(
        stderr, "usage: printer-sim --com N [--out DIR] [--count N] [--timeout SEC] [--idle-ms MS]\n"
                "       printer-sim --render CAPTURE.bin [--out DIR]\n"
                "  --com      link COM<N> in the serial-port folder ($PEXA_COMDIR) to a new pseudo-terminal\n"
                "  --out      folder for receipt-NNN.bin/.txt/.png (default: current folder)\n"
                "  --count    end after N tickets\n"
                "  --timeout  end after SEC seconds\n"
                "  --idle-ms  a ticket without a cut is stored after this much silence (default 2000)\n"
                "  --render   interpret a captured byte stream and store its tickets\n");
}

// Every flag needs a value, and an unknown flag or one without a value fails. The result is valid
// only with a positive port or a capture to render; atoi gives 0 for non-numbers, so "--com x"
// fails.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--com" && hasValue)
            o.com = std::atoi(argv[++i]);
        else if (a == "--out" && hasValue)
            o.out = argv[++i];
        else if (a == "--render" && hasValue)
            o.render = argv[++i];
        else if (a == "--idle-ms" && hasValue)
            o.idleMs = std::atoi(argv[++i]);
        else if (a == "--count" && hasValue)
            o.count = std::atoi(argv[++i]);
        else if (a == "--timeout" && hasValue)
            o.timeoutSec = std::atoi(argv[++i]);
        else
            return false;
    }
    return o.com > 0 || !o.render.empty();
}

// Names files receipt-001 onward in save order; m_n also counts the tickets saved, which the
// --count limit checks.
class Store
{
public:
    explicit Store(std::string folder) : m_folder(std::move(folder)) {}
    int saved() const { return m_n; }
    void save(const printersim::Ticket& t)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/receipt-%03d", ++m_n);
        const std::string base = m_folder + name;
        // The .bin holds the bytes exactly as interpreted, cut command included.
        std::ofstream(base + ".bin", std::ios::binary) << t.raw;
        std::ofstream(base + ".txt", std::ios::binary) << printersim::RenderText(t);
        const bool png = printersim::RenderPng(t, base + ".png");
        std::printf("RECEIPT %s%s\n", base.c_str(), png ? "" : " (no image)");
        std::fflush(stdout);
    }

private:
    std::string m_folder;
    int m_n = 0;
};

int renderFile(const Options& o, Store& store)
{
    std::ifstream in(o.render, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "printer-sim: cannot read %s\n", o.render.c_str());
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& t : printersim::Interpret(bytes))
        store.save(t);
    return 0;
}

int listen(const Options& o, Store& store)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "printer-sim: openpty: %s\n", std::strerror(errno));
        return 1;
    }
    // Raw mode stops the terminal from translating or buffering bytes, so the ESC/POS stream
    // arrives unchanged.
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // The simulator keeps the slave open itself, so the agent closing and
    // reopening the port between jobs never hangs up the line.
    const std::string dir = platform::comFolder();
    platform::forceDirectories(dir, 0700);
    const std::string link = platform::com::linkPath(o.com);
    struct stat st
    {
    };
    // An existing link is refused while devicePath still reports it for this port; otherwise it is
    // removed and made again.
    if (lstat(link.c_str(), &st) == 0) {
        if (!platform::com::devicePath(o.com).empty()) {
            std::fprintf(stderr, "printer-sim: %s is in use\n", link.c_str());
            return 1;
        }
        ::unlink(link.c_str()); // a link left behind by a simulator that died
    }
    if (symlink(ttyname(slave), link.c_str()) != 0) {
        std::fprintf(stderr, "printer-sim: cannot link %s: %s\n", link.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("READY COM%d\n", o.com);
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lastByte = Clock::now();
    printersim::EscPosInterpreter interpreter;
    bool dirty = false;
    const auto done = [&] { return o.count > 0 && store.saved() >= o.count; };
    while (!g_stop && !done()) {
        if (o.timeoutSec > 0 && Clock::now() - started > std::chrono::seconds(o.timeoutSec))
            break;
        pollfd p{master, POLLIN, 0};
        // The 50 ms poll keeps the stop flag, the timeout and the idle check responsive while no
        // bytes arrive.
        const int r = ::poll(&p, 1, 50);
        if (r > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                interpreter.feed(std::string_view(buf, static_cast<size_t>(n)));
                lastByte = Clock::now();
                dirty = true;
                // Tickets with only paper feed are dropped, and done() stops saving once the count
                // is reached, even when one read holds several cuts.
                for (const auto& t : interpreter.takeTickets())
                    if (t.hasContent() && !done())
                        store.save(t);
            }
        } else if (dirty && Clock::now() - lastByte > std::chrono::milliseconds(o.idleMs)) {
            dirty = false;
            if (auto t = interpreter.flush())
                store.save(*t);
        }
    }
    // On exit the uncut remainder is stored unless the count was reached, and the link is removed
    // so a later run does not find it.
    if (!done())
        if (auto t = interpreter.flush())
            store.save(*t);
    ::unlink(link.c_str());
    ::close(master);
    ::close(slave);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    // Pictures are drawn without a display.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // RenderPng needs this application object to exist before any picture is drawn.
    QGuiApplication app(argc, argv);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    platform::forceDirectories(o.out);
    Store store(o.out);
    return o.render.empty() ? listen(o, store) : renderFile(o, store);
}
