// terminal-sim: a card terminal on a pseudo-terminal (linked as COM<n> for
// the agent) or behind the reader-gateway relay, playing a scenario file.

#include "Engine.h"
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

std::atomic<bool> g_stop{false};
void onSignal(int)
{
    g_stop = true;
}

class PtyTransport final : public termsim::Transport
{
public:
    bool open(int port, std::string& error)
    {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0) {
            error = std::string("openpty: ") + std::strerror(errno);
            return false;
        }
        termios tio{};
        tcgetattr(m_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        m_target = ttyname(m_slave);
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
    std::string read(int timeoutMs) override
    {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
            return {};
        char buf[4096];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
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
    bool acknowledges() const override { return true; }

private:
    std::string linkTarget() const
    {
        char buf[4096];
        const ssize_t n = ::readlink(m_link.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    int m_master = -1, m_slave = -1;
    std::string m_link, m_target;
};

// The reader gateway's side of the relay route: a window announced under
// \SOFTWARE\PEXA\TAVOR\, frames one per data-copy message.
class GatewayTransport final : public termsim::Transport
{
public:
    static constexpr std::string_view kKey = "\\SOFTWARE\\PEXA\\TAVOR\\";

    bool open(std::string& error)
    {
        namespace wm = platform::winmsg;
        m_window = wm::Window::create(
            "terminal-sim gateway",
            [this](const wm::Message& m) -> int32_t {
                std::lock_guard lock(m_lock);
                if (m.kind == wm::Message::Kind::Registered) {
                    if (m.name == "TAVORMESSAGE" && m.lParam > 0)
                        m_agent = static_cast<wm::Hwnd>(m.lParam);
                    return 1;
                }
                if (m.dwData == 1) {
                    m_agent = m.hasData && m.data.size() == 4
                                  ? static_cast<wm::Hwnd>(static_cast<unsigned char>(m.data[0]) |
                                                          static_cast<unsigned char>(m.data[1]) << 8 |
                                                          static_cast<unsigned char>(m.data[2]) << 16 |
                                                          static_cast<unsigned char>(m.data[3]) << 24)
                                  : m.cbData;
                    m_announce = true;
                } else if ((m.dwData == 2 || m.dwData == 9) && m.hasData) {
                    m_queue.push_back(m.data);
                }
                m_cv.notify_all();
                return 1;
            },
            &error);
        if (!m_window)
            return false;
        platform::regWriteString(platform::RegRoot::CurrentUser, kKey, "VERSION", "SIM1.0");
        platform::regWriteInt(platform::RegRoot::CurrentUser, kKey, "HANDLE",
                              static_cast<int32_t>(m_window->handle()));
        return true;
    }
    ~GatewayTransport() override
    {
        if (m_window)
            platform::regWriteInt(platform::RegRoot::CurrentUser, kKey, "HANDLE", 0);
    }
    std::string read(int timeoutMs) override
    {
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !m_queue.empty() || m_announce; });
        if (m_announce) {
            // Answer a registration with our own handle (dwData 10).
            m_announce = false;
            const auto agent = m_agent;
            lock.unlock();
            platform::winmsg::postCopyDataNoData(agent, m_window->handle(), 10, m_window->handle());
            lock.lock();
        }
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
        return agent != 0 &&
               platform::winmsg::sendCopyData(agent, m_window->handle(), 2, bytes, true, nullptr, 2000);
    }
    bool acknowledges() const override { return false; }

private:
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
        "usage: terminal-sim (--com N | --gateway) --scenario FILE [--protocol 0|1]\n"
        "                    [--log FILE] [--capture DIR] [--max-seconds S] [--pexa-dir DIR] [--check]\n"
        "  --com N        hold a pseudo-terminal linked as COM<N> in $PEXA_COMDIR\n"
        "  --gateway      serve the reader-gateway relay route (window messages)\n"
        "  --scenario     the scenario file to play (see docs/terminal-sim.md)\n"
        "  --protocol     override the scenario's frame format\n"
        "  --log          append every frame seen and sent (card data masked)\n"
        "  --capture      folder for captured print jobs (print-NNN.bin)\n"
        "  --max-seconds  stop by itself after this long (default 300)\n"
        "  --pexa-dir     working folder for the Pexa library (signature encryption)\n"
        "  --check        only parse the scenario and report errors\n",
        stderr);
}

} // namespace

int main(int argc, char** argv)
{
    int com = 0;
    bool gateway = false, check = false;
    int protocol = -1, maxSeconds = 300;
    std::string scenarioPath;
    termsim::EngineOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--com")
            com = std::atoi(next().c_str());
        else if (a == "--gateway")
            gateway = true;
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
        else {
            usage();
            return 2;
        }
    }
    if (scenarioPath.empty() || (!check && com <= 0 && !gateway)) {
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
    if (protocol == 0 || protocol == 1)
        scenario->protocol = protocol;

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<termsim::Transport> transport;
    if (gateway) {
        auto t = std::make_unique<GatewayTransport>();
        if (!t->open(error)) {
            std::fprintf(stderr, "terminal-sim: %s\n", error.c_str());
            return 1;
        }
        transport = std::move(t);
        std::printf("READY gateway\n");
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
    termsim::Engine engine(std::move(*scenario), *transport, opt);
    engine.run([] { return g_stop.load(); }, maxSeconds * 1000);
    return 0;
}
