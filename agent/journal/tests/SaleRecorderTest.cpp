// The approval module and the payment flow's hooks, followed into the journal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "device/PexaLibrary.h"
#include "journal/Journal.h"
#include "journal/SaleRecorder.h"
#include "journal/Sealer.h"
#include "transaction/TAPPRODM.h"

namespace fs = std::filesystem;
using namespace journal;
using transaction::Transaction;
namespace send = transaction::send;

namespace {

// The real approval module runs against a fake Pexa API and a journal opened without a sealer. The
// SaleRecorder is the module's observer, so each approval reaches the journal through it.
class SaleRecorderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/journal-sale-XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_TRUE(j.Open(dir + "/" + Journal::kFileName, nullptr));
        SaleRecorder::Hooks h;
        // Every sale reserves the same serial, and each id passed to outcomeUnknown is collected
        // for comparison.
        h.reserveSerial = [this] { return serial; };
        h.outcomeUnknown = [this](int64_t id) { unknown.push_back(id); };
        recorder = std::make_unique<SaleRecorder>(j, h);

        // The fake exchange first checks that the journal already holds one "sent" row. It then
        // returns the fixture's answer, error text and result, which a test may change before
        // approving.
        api.Approval = [this](int, std::string_view, std::string_view, std::string_view, const std::string&,
                              int, int, std::string& ans, std::string& err, const std::string&) {
            // The row is on disk before the request leaves.
            auto rows = j.List({});
            EXPECT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().state, "sent");
            ans = answer;
            err = "PEXA TIMEOUT";
            return result;
        };
        ctx.pexa = &api;
        ctx.van.VAN = "PEXA";
        ctx.van.TID = "1000000001";
        ctx.van.VAN_IP = "127.0.0.1";
        ctx.van.VAN_PORT = "4120";
        ctx.vanIdx = 1;
        ctx.observer = recorder.get();

        tx.Code = "D1";
        tx.Req[1] = "D1";
        tx.Req[8] = "POSKEY1";
        tx.Req[9] = "TRN0001";
        tx.S[send::TranCode] = "D1";
        tx.S[send::Amount] = "15000";
        tx.S[send::PayKind] = "40";
        tx.S[send::InputType] = "K";
        tx.S[send::InputData] = "9410001234567890=2512";
    }
    void TearDown() override
    {
        j.Close();
        fs::remove_all(dir);
    }

    std::string dir, serial = "00000123";
    // The recorder takes the approval number from R12 and the host-masked card from R26, as the
    // expectations below show.
    std::string answer = "R07=0000;R10=261213040000;R12=00000042;R26=941000******;";
    int result = 0;
    Journal j;
    std::unique_ptr<SaleRecorder> recorder;
    std::vector<int64_t> unknown;
    device::PexaApi api;
    transaction::ApprovalContext ctx;
    Transaction tx;
};

// After approval the row is "answered". Its amount comes from S Amount, its serial from the hook,
// its card from R26, its POS key from Req[8] and its POS number from Req[9].
TEST_F(SaleRecorderTest, AnApprovedSaleIsFollowedToDelivery)
{
    transaction::TAPPRODM appro(ctx);
    ASSERT_TRUE(appro.Approve(tx));
    auto rows = j.List({});
    ASSERT_EQ(rows->size(), 1u);
    Entry e = rows->front();
    EXPECT_EQ(e.state, "answered");
    EXPECT_EQ(e.serial, "00000123");
    EXPECT_EQ(e.amount, 15000);
    EXPECT_EQ(e.card, "941000******");
    EXPECT_EQ(e.approvalNo, "00000042");
    EXPECT_EQ(e.posKey, "POSKEY1");
    EXPECT_EQ(e.posNumber, "TRN0001");
    EXPECT_NE(e.reply.find("00000042"), std::string::npos) << "a reply exists from the answer on";

    const std::string reply = "({'SUC':'00','RS09':'00000042','MSG':'full reply'})";
    recorder->Replied(tx, reply);
    EXPECT_EQ(recorder->UndeliveredByNumber("TRN0001"), reply);
    // UndeliveredRecord returns the stored reply with a 'TRN' field holding the POS key placed
    // first. An empty key gives the newest undelivered reply, and a time later than the row finds
    // nothing.
    const std::string record = "({'TRN':'POSKEY1','SUC':'00','RS09':'00000042','MSG':'full reply'})";
    EXPECT_EQ(recorder->UndeliveredRecord("POSKEY1", 0), record);
    EXPECT_EQ(recorder->UndeliveredRecord("", 0), record) << "the newest one, for a missing record";
    EXPECT_EQ(recorder->UndeliveredRecord("", std::time(nullptr) + 5), "") << "older than the record";
    // Delivering that record text marks the row delivered. After that, both lookups return empty
    // strings.
    recorder->Delivered(record); // "LR" gave it to the POS
    EXPECT_EQ((*j.Get(e.id))->state, "delivered");
    EXPECT_EQ(recorder->UndeliveredByNumber("TRN0001"), "");
    EXPECT_EQ(recorder->UndeliveredRecord("", 0), "");
    EXPECT_TRUE(unknown.empty());
}

// Result -7 makes Approve fail after the row exists. The row ends "unknown", its note holds the
// error text, and outcomeUnknown receives its id once.
TEST_F(SaleRecorderTest, AFailedExchangeLeavesAnUnknownOutcome)
{
    result = -7;
    transaction::TAPPRODM appro(ctx);
    EXPECT_FALSE(appro.Approve(tx));
    auto rows = j.List({});
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().state, "unknown");
    EXPECT_NE(rows->front().note.find("PEXA TIMEOUT"), std::string::npos);
    EXPECT_EQ(unknown, (std::vector<int64_t>{rows->front().id}));
}

// Both requests fail before sending: one names an unknown VAN, the other has input "1;2". So no
// row is written and no unknown outcome is reported.
TEST_F(SaleRecorderTest, ARequestThatNeverLeavesWritesNoRow)
{
    ctx.van.VAN = "NOVAN"; // "Invalid VAN Code !"
    transaction::TAPPRODM appro(ctx);
    EXPECT_FALSE(appro.Approve(tx));
    tx.S[send::TranCode] = "D1";
    tx.S[send::InputData] = "1;2"; // refused before it is sent
    ctx.van.VAN = "PEXA";
    transaction::TAPPRODM again(ctx);
    EXPECT_FALSE(again.Approve(tx));
    EXPECT_TRUE(j.List({})->empty());
    EXPECT_TRUE(unknown.empty());
}

} // namespace
