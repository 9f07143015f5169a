// "REQ=GV" round trips through a running agent: over the socket and over the
// HTTP gateway, with 1 and with 50 clients at once. A socket request is only
// complete after 50 ms without further bytes, so every round trip carries that
// floor; the figures of interest are the median and 99th percentile above it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <QTcpSocket>

#include "AgentHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFloorMs = 50.0;

harness::Agent& RunningAgent()
{
    static std::unique_ptr<harness::Agent> agent = [] {
        auto a = std::make_unique<harness::Agent>();
        if (!a->Start(true))
            std::abort();
        return a;
    }();
    return *agent;
}

// One exchange; the time until the agent closed the connection.
double RoundTripMs(int port, const std::string& bytes, const std::string& expect)
{
    const auto start = Clock::now();
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!s.waitForConnected(5000))
        return -1;
    s.write(bytes.data(), static_cast<qint64>(bytes.size()));
    std::string reply;
    while (s.waitForReadyRead(10000)) {
        const QByteArray a = s.readAll();
        reply.append(a.constData(), static_cast<size_t>(a.size()));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return reply.find(expect) == std::string::npos ? -1 : ms;
}

void RoundTrips(benchmark::State& state, bool http)
{
    harness::Agent& agent = RunningAgent();
    const int clients = static_cast<int>(state.range(0));
    const int perClient = clients == 1 ? 100 : 20;
    const std::string bytes =
        http ? "GET /?callback=f&REQ=GV HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" : "REQ=GV";
    const int port = http ? agent.httpPort : agent.tcpPort;
    std::vector<double> samples;
    int failures = 0;
    {
        // Warm-up round, not measured: the agent's worker threads exist afterwards,
        // as they do in a shop after the first requests of the day.
        std::vector<std::thread> warm;
        for (int c = 0; c < clients; ++c)
            warm.emplace_back([&] { RoundTripMs(port, bytes, "VER"); });
        for (auto& t : warm)
            t.join();
    }
    for (auto _ : state) {
        std::vector<std::vector<double>> perThread(clients);
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i)
                    perThread[c].push_back(RoundTripMs(port, bytes, "'SUC':'00','VER':"));
            });
        for (auto& t : threads)
            t.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (auto& v : perThread)
            for (double ms : v)
                (ms < 0 ? ++failures : (samples.push_back(ms), 0));
    }
    std::sort(samples.begin(), samples.end());
    auto pct = [&](double p) {
        return samples.empty()
                   ? 0.0
                   : samples[std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()))];
    };
    state.counters["floor_ms"] = kFloorMs;
    state.counters["median_ms"] = pct(0.5);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["median_over_floor_ms"] = pct(0.5) - kFloorMs;
    state.counters["p99_over_floor_ms"] = pct(0.99) - kFloorMs;
    state.counters["round_trips"] = static_cast<double>(samples.size());
    state.counters["failures"] = failures;
}

void BM_GV_Tcp(benchmark::State& state)
{
    RoundTrips(state, false);
}
void BM_GV_Http(benchmark::State& state)
{
    RoundTrips(state, true);
}

} // namespace

BENCHMARK(BM_GV_Tcp)->Arg(1)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GV_Http)->Arg(1)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    harness::EnsureApp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    RunningAgent().Stop();
    benchmark::Shutdown();
    return 0;
}
