// bench_input: what an agent costs while the card step waits for a customer
// who never presents a card: the count-down ticks once a second until the
// step times out. Reported as the share of one core used while waiting.

#include "input/DeviceWaiter.h"
#include "input/TGETDM.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

// Process CPU clock, so time used by every thread of the process counts, not only the benchmark's
// own.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Monotonic wall clock, unaffected by changes to the system time; it is the divisor of the core
// share.
double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A terminal that takes every command and never answers.
class SilentLink final : public input::DeviceLink
{
public:
    // Accepts a command and returns 0 without touching the reply, so the card step never sees an
    // answer and keeps waiting.
    int Send(int, int, std::string_view, int, std::string&) override { return 0; }
    input::StoredReply Stored() const override { return {}; }
    void ClearStored() override {}
    void SetStored(int, int, int, int, std::string_view) override {}
    void SetReplyListener(std::function<void()>) override {}
    void Reset() override {}
    int UseDevice() const override { return 0; }
    void SetUseDevice(int) override {}
    std::string RcvData() const override { return {}; }
    std::string RcvHexData() const override { return {}; }
    std::string Emv() const override { return {}; }
    int ReqSignA(int, std::string_view, std::string&, std::string_view, std::string_view, int) override
    {
        return 0;
    }
    int SignLen() const override { return 0; }
    std::string Sign() override { return {}; }
    std::string Bmp() const override { return {}; }
};

void BM_CardStepWaiting(benchmark::State& state)
{
    // The wait length in seconds from the argument, 10 as registered below.
    const int seconds = static_cast<int>(state.range(0));
    SilentLink link;
    input::DeviceWaiter waiter;
    input::HeadlessCustomerSide customer;
    input::TGETDM get(link, waiter, customer);
    input::InputSettings settings;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        transaction::Transaction tx;
        tx.S[12] = "15000";
        // Timeout and count-down start at the same value, so the step counts down the whole wait
        // before giving up.
        tx.InputTimeoutSec = tx.Counter = seconds;
        std::string reply;
        // Both clocks are read right around the call, so setting up the transaction is not
        // counted.
        const double c0 = cpuSeconds(), w0 = wallSeconds();
        get.GetCardNo(tx, settings, reply);
        cpu += cpuSeconds() - c0;
        wall += wallSeconds() - w0;
        benchmark::DoNotOptimize(reply);
    }
    // Share of one core: 0.05 s of CPU over a 10 s wait gives 0.5; a zero wall time reports 0
    // instead of dividing by zero.
    state.counters["core%_while_waiting"] = wall > 0 ? cpu / wall * 100.0 : 0;
    state.counters["cpu_ms_total"] = cpu * 1000.0;
}
// A single iteration, since each one lasts the whole wait.
BENCHMARK(BM_CardStepWaiting)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
