// Cost of one full telegram approval against the local host simulator (real
// TCP over loopback, key derivation, SEED both ways) and of building one
// signature block. CPU time is the caller's thread; the simulator runs on its
// own thread.
#include "vanbridge/vanbridge.h"
#include "vb_settings.h"
#include "vb_wire.h"
#include "velhost.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the host simulator on its own thread for the object's lifetime; the destructor stops the
// server, joins the thread and removes the directory.
struct LocalHost
{
    std::string dir;
    std::unique_ptr<velhost::Server> server;
    std::thread thread;

    LocalHost()
    {
        // mkdtemp fills in the XXXXXX of the template in place and creates that directory.
        char tmpl[] = "/tmp/vanbridge-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::copy_file(VANBRIDGE_DEV_SETTINGS, dir + "/vanbridge.ini");
        ::setenv("VANBRIDGE_DIR", dir.c_str(), 1);
        velhost::Options o;
        o.settingsPath = VANBRIDGE_DEV_SETTINGS;
        // The fixed reply is fields each ended by 0x1C.
        o.reply = "VEL0210\x1c"
                  "0000\x1c"
                  "APPROVED\x1c"
                  "00012345\x1c";
        o.kvSignWaitMs = 0;
        server = std::make_unique<velhost::Server>(o);
        std::string error;
        // Without a running simulator no exchange can be measured, so the process aborts.
        if (!server->start(error))
            std::abort();
        thread = std::thread([this] { server->run(); });
    }
    ~LocalHost()
    {
        server->stop();
        thread.join();
        fs::remove_all(dir);
    }
};

void BM_TelegramApprovalExchange(benchmark::State& state)
{
    // The host starts once per benchmark run, outside the timed loop.
    LocalHost host;
    const std::string text = "0123456789AD1N9410123456789012=2512101\x1c"
                             "AMOUNT000001004\x1c";
    std::vector<char> telegram(text.size() + 1), reply(2048);
    char message[64], replyLen[5];
    for (auto _ : state) {
        // A fresh copy before every call, so each call gets the same input even if the buffer was
        // written in the last one.
        std::memcpy(telegram.data(), text.c_str(), text.size() + 1);
        const int rc = VEL_Approval_Corvinta(1, telegram.data(), 0, "", 0, "", "", 1, reply.data(), message,
                                             "127.0.0.1", host.server->port(), 0, "", replyLen);
        if (rc != 0)
            state.SkipWithError("exchange failed");
        benchmark::DoNotOptimize(reply.data());
    }
}
// Real time is reported, since most of the exchange is spent waiting on the socket and the other
// thread.
BENCHMARK(BM_TelegramApprovalExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignatureBlock(benchmark::State& state)
{
    vb::DeploymentValues values;
    std::string missing;
    // Aborts when the settings cannot be loaded, since the block needs them.
    if (!vb::loadDeploymentValues(VANBRIDGE_DEV_SETTINGS, true, values, missing))
        std::abort();
    std::ifstream in(std::string(VANBRIDGE_TEST_DATA) + "/sig_pattern.bmp", std::ios::binary);
    const std::vector<uint8_t> bmp((std::istreambuf_iterator<char>(in)), {});
    const uint8_t session[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t block[vb::kSignArea];
    for (auto _ : state) {
        const size_t n =
            vb::buildSignatureBlock(values, bmp.data(), bmp.size(), session, block, sizeof block);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SignatureBlock)->Unit(benchmark::kMicrosecond);

void BM_MessageKey(benchmark::State& state)
{
    vb::DeploymentValues values;
    std::string missing;
    vb::loadDeploymentValues(VANBRIDGE_DEV_SETTINGS, false, values, missing);
    uint8_t key[16];
    for (auto _ : state) {
        // The same table and input string on every pass; DoNotOptimize keeps the key's computation
        // from being dropped.
        vb::deriveMessageKey(values.table, "902817", key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_MessageKey);

} // namespace

BENCHMARK_MAIN();
