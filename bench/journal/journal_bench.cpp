// What the journal adds to a sale: the approval module's exchange with an
// instant Pexa library, the reply built and delivered, once without an
// observer and once with the journal on a real file (four durable writes:
// sent, answered, reply, delivered). The medians side by side are the cost.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "device/PexaLibrary.h"
#include "journal/Journal.h"
#include "journal/SaleRecorder.h"
#include "transaction/TAPPRODM.h"

namespace {

using transaction::Transaction;
namespace send = transaction::send;

struct Sale
{
    device::PexaApi api;
    transaction::ApprovalContext ctx;
    Transaction tx;

    Sale()
    {
        api.Approval = [](int, std::string_view, std::string_view, std::string_view, const std::string&, int,
                          int, std::string& answer, std::string&, const std::string&) {
            answer = "R07=0000;R10=261213040000;R12=00000042;R26=941000******;";
            return 0;
        };
        ctx.pexa = &api;
        ctx.van.VAN = "PEXA";
        ctx.van.TID = "1000000001";
        ctx.van.VAN_IP = "127.0.0.1";
        ctx.van.VAN_PORT = "4120";
        ctx.vanIdx = 1;
    }
    void Fill()
    {
        tx.Code = "D1";
        tx.Req[1] = "D1";
        tx.Req[9] = "TRN0001";
        tx.S[send::TranCode] = "D1";
        tx.S[send::Amount] = "15000";
        tx.S[send::PayKind] = "40";
        tx.S[send::InputType] = "K";
        tx.S[send::InputData] = "9410001234567890=2512";
    }
    // One sale: approval, reply, delivery.
    void Run(journal::SaleRecorder* recorder)
    {
        Fill();
        ctx.observer = recorder;
        transaction::TAPPRODM appro(ctx);
        if (!appro.Approve(tx))
            std::abort();
        const std::string reply = "({'SUC':'00','RS04':'0000','RS09':'" + tx.R[12] + "'})";
        if (recorder) {
            recorder->Replied(tx, reply);
            recorder->Delivered(reply);
        }
        benchmark::DoNotOptimize(reply);
    }
};

void BM_SaleWithoutJournal(benchmark::State& state)
{
    Sale sale;
    for (auto _ : state)
        sale.Run(nullptr);
}

void BM_SaleWithJournal(benchmark::State& state)
{
    char tmpl[] = "/tmp/bench-journal-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    journal::Journal j;
    if (!j.Open(dir + "/" + journal::Journal::kFileName, nullptr))
        std::abort();
    journal::SaleRecorder recorder(j, {});
    Sale sale;
    for (auto _ : state)
        sale.Run(&recorder);
    j.Close();
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SaleWithoutJournal)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaleWithJournal)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
