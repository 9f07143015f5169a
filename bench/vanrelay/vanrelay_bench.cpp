// Cost of the relay library: building one approval message, parsing one
// reply, and one whole approval exchange against the simulated host on loopback.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qnt_message.h"
#include "quentor_host.h"
#include "relay.h"
#include "settings.h"

namespace {

const vanrelay::SeedKey kKey = {'D', 'E', 'V', 'O', 'N', 'L', 'Y', '-',
                                'Q', 'N', 'T', 'K', 'E', 'Y', '-', '1'};

std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void BM_BuildApprovalMessage(benchmark::State& state)
{
    const std::string request(static_cast<std::size_t>(state.range(0)), 'S');
    for (auto _ : state) {
        auto msg = vanrelay::buildApprovalMessage(kKey, '1', bytes(request));
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildApprovalMessage)->Arg(300)->Arg(1024)->Arg(4096);

void BM_ParseApprovalReply(benchmark::State& state)
{
    const std::string text(static_cast<std::size_t>(state.range(0)), 'R');
    const std::string hex = *vanrelay::encryptToHex(kKey, bytes(text));
    char head[16];
    std::snprintf(head, sizeof head, "%04zu1=%04zu", hex.size() + 6, text.size());
    const std::string frame = head + hex;
    for (auto _ : state) {
        auto r = vanrelay::parseApprovalReply(kKey, bytes(frame));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseApprovalReply)->Arg(300)->Arg(2000);

// One QNT_Approval_Berolt call: key table read, encryption, connect, send,
// receive, decryption. The host runs in a thread of this process, so the CPU
// time includes its side too.
void BM_ApprovalExchange(benchmark::State& state)
{
    const auto dir =
        std::filesystem::temp_directory_path() / ("vanrelay-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(VANRELAY_DEV_KEYS, dir / "QntRelayKey.INI",
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("QUENTOR_LOG_DIR", dir.c_str(), 1);
    // Logging off: the bench measures the exchange, not the disk.
    std::FILE* f = std::fopen((dir / "QntSignOcx.INI").c_str(), "w");
    std::fputs("[LOCAL_LOG]\nLOG_WIN=1\n", f);
    std::fclose(f);
    vanrelay::initialise();

    quentorhost::HostOptions options;
    options.keys = *vanrelay::loadKeyTable(dir.string()).table;
    quentorhost::QuentorHost host(options);
    if (!host.start()) {
        state.SkipWithError("host did not start");
        return;
    }
    const std::string request(300, 'S');
    std::string reply(4096, '\0');
    char status[32];
    for (auto _ : state) {
        const int r = vanrelay::approvalBerolt(request.data(), static_cast<int>(request.size()), reply.data(),
                                               status, "127.0.0.1", host.port());
        if (r < 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    host.stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ApprovalExchange)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

BENCHMARK_MAIN();
