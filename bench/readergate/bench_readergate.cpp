// bench_readergate: one frame's round trip POS -> reader -> POS, through the
// gateway (window messages, queue, serial port) and directly on a serial
// port, side by side; and the CPU of a gateway with nothing to do.
//
// The reader is a thread on a pseudo-terminal that answers every frame at
// once with ACK and a reply, so the difference is the gateway's own cost.

#include "readergate/Gateway.h"
#include "readergate/Receiver.h"

#include "common/frames.h"
#include "platform/comports.h"
#include "platform/paths.h"
#include "platform/winmsg.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace wm = platform::winmsg;

// Request and reply frames are built once; the reader answers every request frame with an ACK
// followed by kReply.
const std::string kRequest = readergate::ReaderRequest(0xF6, 0, 0);
const std::string kReply = readergate::ReaderRequest(0xF6, 0, 0, std::string("\x00\x00\x00", 3));

// A pseudo-terminal whose master end answers every complete frame.
class FastReader final
{
public:
    explicit FastReader(int comPort = 0)
    {
        // Raw mode on the slave end stops the terminal line discipline from altering or echoing
        // frame bytes.
        openpty(&m_master, &m_slave, nullptr, nullptr, nullptr);
        termios tio{};
        tcgetattr(m_slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        // With a port number, a link at that port's path points at the slave device, so whatever
        // opens that port reaches this reader; a stale link is removed first because symlink fails
        // when the name already exists.
        if (comPort > 0) {
            platform::forceDirectories(platform::comFolder(), 0700);
            m_link = platform::com::linkPath(comPort);
            ::unlink(m_link.c_str());
            [[maybe_unused]] int rc = ::symlink(ttyname(m_slave), m_link.c_str());
        }
        m_thread = std::thread([this] { run(); });
    }
    ~FastReader()
    {
        // The reader polls with a 50 ms timeout, so setting the flag ends its loop within about
        // that time and join does not block longer.
        m_stop = true;
        m_thread.join();
        if (!m_link.empty())
            ::unlink(m_link.c_str());
        ::close(m_master);
        ::close(m_slave);
    }
    int slave() const { return m_slave; }

private:
    void run()
    {
        std::string in;
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            char buf[1024];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                continue;
            in.append(buf, static_cast<size_t>(n));
            // Drop acknowledgements; answer each whole frame.
            while (!in.empty()) {
                // Any byte that does not start a frame, such as the POS's ACK, is dropped one at a
                // time.
                if (in[0] != '\x02') {
                    in.erase(0, 1);
                    continue;
                }
                if (in.size() < 3)
                    break;
                // Length is the two bytes after the start byte, high byte first, plus 4: bytes
                // 0x00 0x05 give a 9-byte frame; a shorter buffer waits for more input.
                const size_t len =
                    static_cast<unsigned char>(in[1]) * 256u + static_cast<unsigned char>(in[2]) + 4;
                if (in.size() < len)
                    break;
                in.erase(0, len);
                const std::string out = std::string(readergate::kAck) + kReply;
                [[maybe_unused]] ssize_t w = ::write(m_master, out.data(), out.size());
            }
        }
    }
    int m_master = -1, m_slave = -1;
    std::string m_link;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_DirectRoute(benchmark::State& state)
{
    FastReader reader;
    const int fd = reader.slave();
    std::string in;
    for (auto _ : state) {
        [[maybe_unused]] ssize_t w = ::write(fd, kRequest.data(), kRequest.size());
        in.clear();
        // ACK and the reply, then our ACK back.
        while (in.size() < readergate::kAck.size() + kReply.size()) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 1000);
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0)
                in.append(buf, static_cast<size_t>(n));
        }
        w = ::write(fd, readergate::kAck.data(), readergate::kAck.size());
    }
}
BENCHMARK(BM_DirectRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The gateway on a thread of its own, a POS window on the bus.
struct GatewayRig
{
    QTemporaryDir home;
    // Port 77 matches the S_PORT setting written below, so the gateway opens this pseudo-terminal;
    // the link lives under the directory main sets PEXA_COMDIR to.
    FastReader reader{77};
    QThread thread;
    QObject context;
    readergate::Gateway* gate = nullptr;
    std::unique_ptr<wm::Window> pos;
    std::mutex lock;
    std::condition_variable cv;
    int answers = 0;

    GatewayRig()
    {
        readergate::WriteSetting(home.path().toStdString(), "S_PORT", "77");
        readergate::WriteSetting(home.path().toStdString(), "COMM_TYPE", "RS232");
        thread.start();
        // The Gateway is created, started and later destroyed on this thread through blocking
        // queued calls, so it belongs to that thread while the rig still waits for each step.
        context.moveToThread(&thread);
        QMetaObject::invokeMethod(
            &context,
            [this] {
                readergate::GatewayOptions o;
                o.home = home.path().toStdString();
                o.openTickMs = 10;
                gate = new readergate::Gateway(o);
                gate->start();
            },
            Qt::BlockingQueuedConnection);
        pos = wm::Window::create("bench POS", [this](const wm::Message& m) {
            // Only copy-data messages with dwData 11 count as answers; every message gets 1 back.
            if (m.kind == wm::Message::Kind::CopyData && m.dwData == 11) {
                std::lock_guard l(lock);
                ++answers;
                cv.notify_all();
            }
            return 1;
        });
        // Posts the registered message carrying the POS window's handle to the gateway's window.
        wm::postRegistered(gate->windowHandle(), pos->handle(), "TAVORMESSAGE", 0, pos->handle());
        // The hardware-information request at start is answered too; wait until the port is open.
        while (!gate->portOpen())
            QThread::msleep(5);
    }
    ~GatewayRig()
    {
        QMetaObject::invokeMethod(
            &context,
            [this] {
                gate->shutdown();
                delete gate;
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    void roundTrip()
    {
        std::unique_lock l(lock);
        // The target is taken before sending so an answer arriving during the send still counts;
        // the lock is released around the send because the window's handler takes it.
        const int want = answers + 1;
        l.unlock();
        wm::sendCopyData(gate->windowHandle(), pos->handle(), 2, kRequest);
        l.lock();
        // Waits at most 2 s, so a lost answer costs that round trip 2 s instead of hanging the
        // benchmark.
        cv.wait_for(l, std::chrono::seconds(2), [&] { return answers >= want; });
    }
};

void BM_GatewayRoute(benchmark::State& state)
{
    GatewayRig rig;
    // An untimed first round trip, so timing starts after registration has settled.
    rig.roundTrip(); // the POS registration has settled
    for (auto _ : state)
        rig.roundTrip();
}
BENCHMARK(BM_GatewayRoute)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GatewayIdleCpu(benchmark::State& state)
{
    GatewayRig rig;
    for (auto _ : state) {
        // Process CPU over one second of sleep, which includes the gateway thread and the reader's
        // polling; the counter keeps the last iteration's figure.
        const double before = cpuSeconds();
        QThread::msleep(1000);
        state.counters["cpu_ms_per_s"] = (cpuSeconds() - before) * 1000.0;
    }
}
BENCHMARK(BM_GatewayIdleCpu)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir env;
    const std::string root = env.path().toStdString();
    // Points the registry, window-message, port and runtime directories into a temporary directory
    // removed when main returns.
    setenv("PEXA_REGISTRY", (root + "/registry.db").c_str(), 1);
    setenv("PEXA_WINMSG_DIR", (root + "/winmsg").c_str(), 1);
    setenv("PEXA_COMDIR", (root + "/com").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
