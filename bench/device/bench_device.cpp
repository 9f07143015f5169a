// bench_device: how much of a core the receive path needs when the terminal
// sends at full line rate (115,200 baud, 8N1 = 11,520 bytes a second), and
// what an agent waiting on a silent terminal costs.

#include "common/text.h"
#include "device/FrameCodec.h"
#include "device/ReceiveMachine.h"
#include "device/TIODM.h"
#include "device/TPexaPosV.h"
#include "transaction/DeviceCommands.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

constexpr double kLineBytesPerSecond = 115200.0 / 10.0;

double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string bcd2(size_t n)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", n);
    return common::DigitsToBcd(digits);
}

// A typical burst: a card-data record, a keyed number and an ACK.
std::string traffic(int protocol)
{
    const std::string field = "2:4111111111111111=4912101\x1C";
    const std::string record = "IC0001" + bcd2(2 + field.size() + 22) + bcd2(field.size()) + field +
                               "SIMTRM01SIM00000000131" + bcd2(40) + std::string(40, 'E') +
                               std::string(1, '\0') + bcd2(0);
    std::string body(1, '\x02');
    body += record;
    std::string out = device::BuildRequestFrame(protocol, 0xFB, 0x11, 0x20, body);
    out += device::BuildRequestFrame(protocol, 0xC5, 0, 0,
                                     protocol == 1 ? std::string("\0"
                                                                 "01012345678",
                                                                 12)
                                                   : std::string("01012345678"));
    if (protocol == 0)
        out += std::string(device::kAck);
    return out;
}

void report(benchmark::State& state, double cpu, size_t bytes, size_t frames)
{
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    const double perByte = bytes ? cpu / static_cast<double>(bytes) : 0;
    state.counters["ns_cpu/byte"] = perByte * 1e9;
    state.counters["core%@115200"] = perByte * kLineBytesPerSecond * 100.0;
}

// The state machine alone.
void BM_ReceiveMachine(benchmark::State& state)
{
    const int protocol = static_cast<int>(state.range(0));
    const std::string stream = traffic(protocol);
    device::ReceiveMachine rx(protocol);
    std::vector<device::RxEvent> events;
    size_t bytes = 0, frames = 0;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
        events.clear();
        rx.feed(stream, events);
        bytes += stream.size();
        for (const auto& e : events)
            frames += e.kind == device::RxEvent::Kind::Frame;
        benchmark::DoNotOptimize(events.data());
    }
    report(state, cpuSeconds() - cpu0, bytes, frames);
}
BENCHMARK(BM_ReceiveMachine)->Arg(0)->Arg(1);

// The whole receive path of the component: state machine, CRC, decomposition,
// card-record handling, the component's log lines and the reply event.
void BM_ComponentReceive(benchmark::State& state)
{
    const int protocol = static_cast<int>(state.range(0));
    device::TPexaPosV v(nullptr, false);
    v.setEventSpacingMs(0); // no 100 ms spacing: measure the work, not the pauses
    if (protocol == 1)
        v.setProtocol(1);
    size_t frames = 0;
    v.OnRcvData = [&](device::TPexaPosV*, int, int, int, int, const std::string&, const std::string&) {
        ++frames;
    };
    const std::string stream = traffic(protocol);
    size_t bytes = 0;
    const double cpu0 = cpuSeconds();
    for (auto _ : state) {
        // Bytes arrive from the port in small batches.
        for (size_t at = 0; at < stream.size(); at += 32)
            v.ReceiveBytes(std::string_view(stream).substr(at, 32));
        bytes += stream.size();
    }
    report(state, cpuSeconds() - cpu0, bytes, frames);
}
BENCHMARK(BM_ComponentReceive)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// An agent waiting 1 s for a reply that never comes.
void BM_IdleWait(benchmark::State& state)
{
    device::TPexaPosV v(nullptr, false);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        int cmd = 0xC5, gcd = 0, jcd = 0, rcd = 0;
        std::string error, hex, data;
        const double c0 = cpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        v.WaitCmdNA(cmd, gcd, jcd, error, 1000, hex, data, rcd);
        cpu += cpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    state.counters["core%_while_waiting"] = wall > 0 ? cpu / wall * 100.0 : 0;
}
BENCHMARK(BM_IdleWait)->Iterations(2)->Unit(benchmark::kMillisecond);

// A device command of the dispatcher waiting 2 s for a terminal that never
// answers (the exchange also looks at the POS's cancel once a second).
void BM_IdleDeviceCommand(benchmark::State& state)
{
    device::TIODM io(nullptr, false, false);
    transaction::DeviceContext ctx;
    ctx.io = &io;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        transaction::Exchange(ctx, 0xC3, 0, 0, {}, 2000, false);
        cpu += cpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    state.counters["core%_while_waiting"] = wall > 0 ? cpu / wall * 100.0 : 0;
}
BENCHMARK(BM_IdleDeviceCommand)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    qputenv("PEXA_DOCUMENTS", dir.path().toUtf8());
    qputenv("PEXA_REGISTRY", (dir.path() + QStringLiteral("/registry.db")).toUtf8());
    qputenv("PEXA_WINMSG_DIR", (dir.path() + QStringLiteral("/winmsg")).toUtf8());
    qputenv("ORVANTIS_HOME", (dir.path() + QStringLiteral("/home")).toUtf8());
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
