// terminal-sim: a card terminal on a pseudo-terminal (linked as COM<n> for
// the agent) or behind one of the two relay routes (the reader gateway, the
// POS program), playing a scenario file.

#include "Engine.h"
#include "Loader.h"
#include "Scenario.h"

#include "platform/comports.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/winmsg.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Set only by onSignal and read by the stop predicate passed to Engine::run, so Ctrl-C or SIGTERM
// ends the run.
std::atomic<bool> g_stop{false};
void onSignal(int)
{
    g_stop = true;
}

// The simulated terminal's serial line: the engine uses the master side, and the slave side is
// published as a symlink under the COM folder for the agent to open.
class PtyTransport final : public termsim::Transport
{
public:
    bool open(int port, std::string& error)
    {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            error = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        // Raw mode on the slave passes bytes through unchanged, with no echo, line editing or
        // CR/LF translation, which framed binary data needs.
        termios tio{};
        tcgetattr(m_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        m_target = ttyname(m_slave);
        // The link folder is created if needed, with access for the owner only.
        platform::forceDirectories(platform::comFolder(), 0700);
        m_link = platform::com::linkPath(port);
        ::unlink(m_link.c_str());
        if (::symlink(m_target.c_str(), m_link.c_str()) != 0) {
            error = "cannot link " + m_link + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~PtyTransport() override
    {
        // The link goes with us only while it is still ours: another terminal
        // may have been linked as the same COM port meanwhile (a device
        // plugged in where this one was).
        if (!m_link.empty() && linkTarget() == m_target)
            ::unlink(m_link.c_str());
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
    }
    // Returns at most one read of up to 4096 bytes. A timeout, a poll error, a hangup without data
    // or a failed read all give an empty string.
    std::string read(int timeoutMs) override
    {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
            return {};
        char buf[4096];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Loops because write may accept only part of the buffer; any write that returns zero or less
    // fails the whole call.
    bool write(std::string_view bytes) override
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The pty line reports true and RelayTransport reports false.
    bool acknowledges() const override { return true; }

private:
    // readlink does not add a terminating zero, so the length it returns sets the string size, and
    // one byte is held back in buffer.
    std::string linkTarget() const
    {
        char buf[4096];
        const ssize_t n = ::readlink(m_link.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int m_master = -1, m_slave = -1;
    std::string m_link, m_target;
};

// One relay route as the device's owner serves it: a window announced under
// the route's registry key, frames one per data-copy message.
struct RelayRoute
{
    const char* name;         // on the command line and in READY
    const char* title;        // the window's title on the bus
    std::string_view message; // the registered message the agent broadcasts
    std::string_view key;     // where VERSION and HANDLE are announced
    uint32_t answerDw;        // how a registration is answered
    uint32_t rawDw;           // unframed bytes (printing) from the agent
};

// Main selects one of these two routes with --gateway or --pos-relay; they differ only in these
// constants.
constexpr RelayRoute kGatewayRoute{
    "gateway", "terminal-sim gateway", "TAVORMESSAGE", "\\SOFTWARE\\PEXA\\TAVOR\\", 10, 9};
constexpr RelayRoute kPosRelayRoute{
    "pos-relay", "terminal-sim pos-relay", "PexaPosIE", "\\SOFTWARE\\PEXA\\PEXAPOSEXE\\", 1, 3};

// The device's side of a relay route (the reader gateway, or the POS program
// that owns the pad).
class RelayTransport final : public termsim::Transport
{
public:
    // m_route refers to one of the two static routes above, so it outlives the transport.
    explicit RelayTransport(const RelayRoute& route) : m_route(route) {}

    bool open(std::string& error)
    {
        namespace wm = platform::winmsg;
        // The callback may run while read waits on m_cv, so it takes m_lock and wakes the waiter
        // after each message.
        m_window = wm::Window::create(
            m_route.title,
            [this](const wm::Message& m) -> int32_t {
                std::lock_guard lock(m_lock);
                // A broadcast of the route's registered message carries the agent's window handle
                // in lParam; other registered names, or a handle that is not positive, leave
                // m_agent as it is.
                if (m.kind == wm::Message::Kind::Registered) {
                    if (m.name == m_route.message && m.lParam > 0)
                        m_agent = static_cast<wm::Hwnd>(m.lParam);
                    return 1;
                }
                // A data-copy with dwData 1 is a registration. The agent's handle comes from four
                // little-endian data bytes, so 78 56 34 12 gives 0x12345678; without them it comes
                // from cbData. read() then answers it.
                if (m.dwData == 1) {
                    m_agent = m.hasData && m.data.size() == 4
                                  ? static_cast<wm::Hwnd>(static_cast<unsigned char>(m.data[0]) |
                                                          static_cast<unsigned char>(m.data[1]) << 8 |
                                                          static_cast<unsigned char>(m.data[2]) << 16 |
                                                          static_cast<unsigned char>(m.data[3]) << 24)
                                  : m.cbData;
                    m_announce = true;
                } else if ((m.dwData == 2 || m.dwData == m_route.rawDw) && m.hasData) {
                    m_queue.push_back(m.data);
                }
                m_cv.notify_all();
                return 1;
            },
            &error);
        if (!m_window)
            return false;
        // VERSION and HANDLE under the route's key let the agent find this window.
        platform::regWriteString(platform::RegRoot::CurrentUser, m_route.key, "VERSION", "SIM1.0");
        platform::regWriteInt(platform::RegRoot::CurrentUser, m_route.key, "HANDLE",
                              static_cast<int32_t>(m_window->handle()));
        return true;
    }
    ~RelayTransport() override
    {
        // Clears HANDLE so the agent does not keep using a window that is gone.
        if (m_window)
            platform::regWriteInt(platform::RegRoot::CurrentUser, m_route.key, "HANDLE", 0);
    }
    std::string read(int timeoutMs) override
    {
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !m_queue.empty() || m_announce; });
        // Registration replies are sent from read rather than from the callback. The lock is
        // released around the post, so the callback is not held off while it runs.
        if (m_announce) {
            // Answer a registration with our own handle.
            m_announce = false;
            const auto agent = m_agent;
            lock.unlock();
            platform::winmsg::postCopyDataNoData(agent, m_window->handle(), m_route.answerDw,
                                                 m_window->handle());
            lock.lock();
        }
        // Each call returns one queued message, or an empty string when the wait ended without
        // data.
        if (m_queue.empty())
            return {};
        std::string out = std::move(m_queue.front());
        m_queue.pop_front();
        return out;
    }
    bool write(std::string_view bytes) override
    {
        platform::winmsg::Hwnd agent;
        {
            std::lock_guard lock(m_lock);
            agent = m_agent;
        }
        // Fails until an agent handle is known; frames go out as dwData 2, the same kind the
        // callback queues as incoming frames.
        return agent != 0 &&
               platform::winmsg::sendCopyData(agent, m_window->handle(), 2, bytes, true, nullptr, 2000);
    }
    bool acknowledges() const override { return false; }

private:
    const RelayRoute& m_route;
    std::unique_ptr<platform::winmsg::Window> m_window;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::string> m_queue;
    platform::winmsg::Hwnd m_agent = 0;
    bool m_announce = false;
};

void usage()
{
    std::fputs(
        "usage: terminal-sim (--com N | --gateway | --pos-relay) --scenario FILE [--protocol 0|1]\n"
        "                    [--log FILE] [--capture DIR] [--max-seconds S] [--pexa-dir DIR] [--check]\n"
        "  --com N        hold a pseudo-terminal linked as COM<N> in $PEXA_COMDIR\n"
        "  --gateway      serve the reader-gateway relay route (window messages)\n"
        "  --pos-relay    serve the POS-program relay route (window messages)\n"
        "  --scenario     the scenario file to play (see docs/terminal-sim.md)\n"
        "  --protocol     override the scenario's frame format\n"
        "  --log          append every frame seen and sent (card data masked)\n"
        "  --capture      folder for captured print jobs (print-NNN.bin)\n"
        "  --max-seconds  stop by itself after this long (default 300)\n"
        "  --pexa-dir     working folder for the Pexa library (signature encryption)\n"
        "  --check        only parse the scenario and report errors\n"
        "  --loader FILE  the firmware loader: FB 11 06 starts it, the received image is saved in FILE\n"
        "  --loader-verify-error N  the loader answers a verify error to data block N\n",
        stderr);
}

} // namespace

int main(int argc, char** argv)
{
    int com = 0;
    const RelayRoute* relay = nullptr;
    bool check = false;
    int protocol = -1, maxSeconds = 300;
    std::string scenarioPath;
    termsim::EngineOptions opt;
    termsim::LoaderOptions loader;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument. When the flag is last it yields an empty string, which
        // atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--com")
            com = std::atoi(next().c_str());
        else if (a == "--gateway")
            relay = &kGatewayRoute;
        else if (a == "--pos-relay")
            relay = &kPosRelayRoute;
        else if (a == "--scenario")
            scenarioPath = next();
        else if (a == "--protocol")
            protocol = std::atoi(next().c_str());
        else if (a == "--log")
            opt.logPath = next();
        else if (a == "--capture")
            opt.captureDir = next();
        else if (a == "--max-seconds")
            maxSeconds = std::atoi(next().c_str());
        else if (a == "--pexa-dir")
            opt.pexaDir = next();
        else if (a == "--check")
            check = true;
        else if (a == "--loader")
            loader.imagePath = next();
        else if (a == "--loader-verify-error")
            loader.verifyErrorAt = std::atoi(next().c_str());
        else {
            usage();
            return 2;
        }
    }
    // --check only needs a scenario. Otherwise a positive COM number or a relay route is required.
    // When both are given, the relay route is used.
    if (scenarioPath.empty() || (!check && com <= 0 && !relay)) {
        usage();
        return 2;
    }
    auto scenario = termsim::LoadScenario(scenarioPath);
    if (!scenario) {
        std::fprintf(stderr, "terminal-sim: %s\n", scenario.error().c_str());
        return 1;
    }
    if (check) {
        std::printf("OK %zu rules\n", scenario->rules.size());
        return 0;
    }
    // The default of -1 keeps the scenario's own protocol line; values other than 0 and 1 are
    // ignored.
    if (protocol == 0 || protocol == 1)
        scenario->protocol = protocol;

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    // With SIGPIPE ignored, a write to a peer that has gone returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<termsim::Transport> transport;
    if (relay) {
        auto t = std::make_unique<RelayTransport>(*relay);
        if (!t->open(error)) {
            std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
            return 1;
        }
        transport = std::move(t);
        // READY goes to stdout only once the transport is open, and the flush below makes it
        // visible at once when stdout is a pipe.
        std::printf("READY %s\n", relay->name);
    } else {
        auto t = std::make_unique<PtyTransport>();
        if (!t->open(com, error)) {
            std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
            return 1;
        }
        transport = std::move(t);
        std::printf("READY COM%d\n", com);
    }
    std::fflush(stdout);
    // The loader, when asked for, sits between the line and the engine.
    std::unique_ptr<termsim::Transport> line;
    // line keeps ownership of the real transport, while the loader wraps it by reference and
    // becomes the transport the engine uses.
    if (!loader.imagePath.empty()) {
        loader.logPath = opt.logPath;
        line = std::move(transport);
        transport = std::make_unique<termsim::LoaderTransport>(*line, loader);
    }
    termsim::Engine engine(std::move(*scenario), *transport, opt);
    // maxSeconds is converted to milliseconds, so the default of 300 gives a limit of 300000 ms.
    engine.run([] { return g_stop.load(); }, maxSeconds * 1000);
    return 0;
}
