// The recovery state machine with fake hosts, a fake timer and a fake clock:
// what each route does with a sale whose outcome is unknown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "journal/Journal.h"
#include "journal/Recovery.h"
#include "journal/Sealer.h"

namespace fs = std::filesystem;
using namespace journal;

namespace {

// schedule only appends a task and records its pause, so nothing runs until a test calls RunOne.
// RunOne takes tasks in scheduling order and ignores the pause.
struct Timer
{
    std::deque<std::pair<int, std::function<void()>>> due;
    std::vector<int> pauses;
    // Runs what is due, in order; each run may schedule more.
    void RunOne()
    {
        // An ASSERT in a void member returns from RunOne when nothing is due, failing the test
        // instead of popping an empty deque.
        ASSERT_FALSE(due.empty());
        // The task is moved out and popped before it runs. A task that schedules a follow-up then
        // appends to the deque without touching the element being run.
        auto f = std::move(due.front().second);
        due.pop_front();
        f();
    }
};

class RecoveryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/journal-recovery-XXXXXX";
        dir = mkdtemp(tmpl);
        auto s = Sealer::FromKeyFile(dir + "/" + Sealer::kKeyFileName);
        ASSERT_TRUE(s);
        ASSERT_TRUE(j.Open(dir + "/" + Journal::kFileName, std::make_shared<Sealer>(*s)));
    }
    void TearDown() override
    {
        j.Close();
        fs::remove_all(dir);
    }

    // Every hook records into the fixture. cancelPexa answers from pexaAnswers in turn and reports
    // Failed "no answer" once they run out. reverseBridge keeps each telegram and always reports
    // Cancelled. schedule feeds the fake timer, now returns the fake clock, and post and log are
    // kept for checks.
    std::unique_ptr<Recovery> make()
    {
        Recovery::Hooks h;
        h.cancelPexa = [this](const Entry& e) {
            pexaCalls.push_back(e.serial);
            auto o = pexaAnswers.empty() ? ReverseOutcome{ReverseOutcome::Failed, "no answer"}
                                         : pexaAnswers.front();
            if (!pexaAnswers.empty())
                pexaAnswers.pop_front();
            return o;
        };
        h.reverseBridge = [this](const Entry&, const std::string& telegram) {
            bridgeTelegrams.push_back(telegram);
            return ReverseOutcome{ReverseOutcome::Cancelled, "VEL SIM REVERSED"};
        };
        h.schedule = [this](int ms, std::function<void()> f) {
            timer.pauses.push_back(ms);
            timer.due.emplace_back(ms, std::move(f));
        };
        h.now = [this] { return clock; };
        h.post = [this](int code, const std::string& text) { posts.emplace_back(code, text); };
        h.log = [this](const std::string&, const std::vector<std::string>& f) { logs.push_back(f); };
        RecoverySettings s;
        // Retry pauses start at 1000 ms and never exceed 5000 ms, and recovery gives up one hour
        // after it starts trying.
        s.firstPauseMs = 1000;
        s.maxPauseMs = 5000;
        s.giveUpAfterSec = 3600;
        return std::make_unique<Recovery>(j, s, h);
    }

    // Each sale carries a full card number, so the tests can check that it never reaches the log.
    // After a failed EXPECT the helper returns id 0, so the test carries on to its other checks.
    int64_t sent(Route route, const std::string& serial, const std::string& resend = {})
    {
        SentRecord r;
        r.code = "D1";
        r.amount = 1000;
        r.card = "9410001234567890";
        r.tid = "1000000001";
        r.route = route;
        r.serial = serial;
        r.resend = resend;
        auto id = j.Sent(r);
        EXPECT_TRUE(id);
        return id ? *id : 0;
    }
    Entry row(int64_t id) { return **j.Get(id); }

    std::string dir;
    Journal j;
    Timer timer;
    int64_t clock = std::time(nullptr);
    std::deque<ReverseOutcome> pexaAnswers;
    std::vector<std::string> pexaCalls, bridgeTelegrams;
    std::vector<std::pair<int, std::string>> posts;
    std::vector<std::vector<std::string>> logs;
};

// A bridge telegram: byte 0 is 0x02, the code "D1" sits at indexes 11 and 12, and index 13 is the
// byte that a reversal marks.
const std::string kTelegram = "\x02"
                              "0081EX"
                              "1000D1 12345 9410001234567890=2512";

// In each case a sale left "sent" is found by Start, marked "unknown", and then the timer is
// drained. Pexa with a serial ends "reversed" for all three host answers. A Pexa sale without a
// serial, a bridge sale without resend data and a relay sale end "needs checking". All of them
// post kStatusJournal.
TEST_F(RecoveryTest, EachRouteSettlesASaleLeftSent)
{
    const struct
    {
        Route route;
        std::string serial, resend;
        ReverseOutcome::Kind host;
        const char* reversal;
        const char* note;
    } cases[] = {
        {Route::Pexa, "00000042", "", ReverseOutcome::Cancelled, "reversed", "cancelled at the host"},
        {Route::Pexa, "00000043", "", ReverseOutcome::NotApproved, "reversed", "not approved at the host"},
        {Route::Pexa, "00000044", "", ReverseOutcome::AlreadyCancelled, "reversed", "already cancelled"},
        {Route::Pexa, "", "", ReverseOutcome::Cancelled, "needs checking", "no serial"},
        {Route::Bridge, "", kTelegram, ReverseOutcome::Cancelled, "reversed", "cancelled at the host"},
        {Route::Bridge, "", "", ReverseOutcome::Cancelled, "needs checking", "allows no reversal"},
        {Route::Relay, "", "", ReverseOutcome::Cancelled, "needs checking", "no reversal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(RouteName(c.route)) + " " + c.serial + " " + c.reversal);
        const int64_t id = sent(c.route, c.serial, c.resend);
        // Start returns 1 in every case, because the rows of earlier cases are already settled by
        // then.
        pexaAnswers = {ReverseOutcome{c.host, "HOST"}};
        auto rec = make();
        EXPECT_EQ(rec->Start(), 1);
        EXPECT_EQ(row(id).state, "unknown");
        while (!timer.due.empty())
            timer.RunOne();
        const Entry e = row(id);
        EXPECT_EQ(e.reversal, c.reversal);
        EXPECT_NE(e.note.find(c.note), std::string::npos) << e.note;
        EXPECT_FALSE(e.hasResend) << "settled: nothing to resend is kept";
        EXPECT_EQ(rec->Outstanding(), 0);
        ASSERT_FALSE(posts.empty()) << "the POS window hears of it";
        EXPECT_EQ(posts.back().first, kStatusJournal);
        posts.clear();
    }
    // Only the bridge case with a telegram reaches reverseBridge. The telegram it sends keeps the
    // stored length and first 13 bytes, and has 'R' at index 13.
    ASSERT_EQ(bridgeTelegrams.size(), 1u);
    EXPECT_EQ(bridgeTelegrams[0].size(), kTelegram.size());
    EXPECT_EQ(bridgeTelegrams[0][13], 'R') << "the library's network cancellation mark";
    EXPECT_EQ(bridgeTelegrams[0].substr(0, 13), kTelegram.substr(0, 13));
    // Every field of every log line is searched for the card digits.
    for (const auto& line : logs)
        for (const auto& f : line)
            EXPECT_EQ(f.find("1234567890"), std::string::npos) << "no card number in the log";
}

// Four failures, then a success. The pauses are 0 for the first try, then 1000, 2000 and 4000,
// doubling from firstPauseMs. The next double, 8000, is capped at maxPauseMs 5000, and attempts
// counts all five calls.
TEST_F(RecoveryTest, RetriesWithGrowingPausesUntilAcknowledged)
{
    const int64_t id = sent(Route::Pexa, "00000050");
    pexaAnswers = {{ReverseOutcome::Failed, "connect"},
                   {ReverseOutcome::Failed, "connect"},
                   {ReverseOutcome::Failed, "connect"},
                   {ReverseOutcome::Failed, "connect"},
                   {ReverseOutcome::Cancelled, "CANCELLED"}};
    auto rec = make();
    rec->Start();
    while (!timer.due.empty())
        timer.RunOne();
    EXPECT_EQ(timer.pauses, (std::vector<int>{0, 1000, 2000, 4000, 5000})) << "doubling, bounded";
    EXPECT_EQ(pexaCalls.size(), 5u);
    const Entry e = row(id);
    EXPECT_EQ(e.reversal, "reversed");
    EXPECT_EQ(e.attempts, 5);
}

// The bridge host's hook returns a default ReverseOutcome, after which the reversal stays queued
// with its data kept. Only once the clock passes the bound does the next run give up and wipe the
// data.
TEST_F(RecoveryTest, GivesUpAfterTheBoundAndWipesTheData)
{
    const int64_t id = sent(Route::Bridge, "", kTelegram);
    auto rec = make();
    // The VEL host never acknowledges.
    rec = [&] {
        Recovery::Hooks h;
        h.reverseBridge = [](const Entry&, const std::string&) { return ReverseOutcome{}; };
        h.schedule = [this](int ms, std::function<void()> f) { timer.due.emplace_back(ms, std::move(f)); };
        h.now = [this] { return clock; };
        RecoverySettings s;
        s.giveUpAfterSec = 3600;
        return std::make_unique<Recovery>(j, s, h);
    }();
    rec->Start();
    timer.RunOne();
    timer.RunOne();
    EXPECT_EQ(row(id).reversal, "reversal queued");
    EXPECT_TRUE(row(id).hasResend);
    // 3601 s is one second past giveUpAfterSec. The run that follows schedules nothing more.
    clock += 3601;
    timer.RunOne();
    EXPECT_TRUE(timer.due.empty());
    EXPECT_EQ(row(id).reversal, "reversal given up");
    EXPECT_FALSE(row(id).hasResend);
}

// A failed attempt leaves the row queued. A second Recovery's Start picks up only that row, leaves
// the answered one alone, and continues its attempt count from 1 to 2.
TEST_F(RecoveryTest, AQueuedReversalResumesAfterARestartAndFinishedRowsStayAlone)
{
    const int64_t queued = sent(Route::Pexa, "00000060");
    const int64_t done = sent(Route::Pexa, "00000061");
    ASSERT_TRUE(j.Answered(done, "0000", "1", "", "", "", "({'SUC':'00'})"));
    {
        pexaAnswers = {{ReverseOutcome::Failed, "timeout"}};
        auto first = make();
        first->Start();
        timer.RunOne(); // fails, schedules the next attempt ...
        EXPECT_EQ(timer.due.size(), 1u);
    }
    // The task scheduled by the destroyed Recovery is dropped unrun. The second Recovery therefore
    // works only from what the journal holds.
    timer.due.clear(); // ... which the stopped agent never runs
    pexaAnswers = {{ReverseOutcome::Cancelled, "CANCELLED"}};
    auto second = make();
    EXPECT_EQ(second->Start(), 1) << "only the queued reversal";
    timer.RunOne();
    EXPECT_EQ(row(queued).reversal, "reversed");
    EXPECT_EQ(row(queued).attempts, 2);
    EXPECT_EQ(row(done).state, "answered");
    EXPECT_EQ(row(done).reversal, "");
    EXPECT_EQ(pexaCalls, (std::vector<std::string>{"00000060", "00000060"}));
}

// OutcomeUnknown on a row already marked "unknown" schedules one attempt with pause 0, without any
// call to Start.
TEST_F(RecoveryTest, ALiveUnknownOutcomeIsReversedAtOnce)
{
    const int64_t id = sent(Route::Pexa, "00000070");
    ASSERT_TRUE(j.Unknown(id, "exchange failed (-7) timeout"));
    pexaAnswers = {{ReverseOutcome::Cancelled, "CANCELLED"}};
    auto rec = make();
    rec->OutcomeUnknown(id);
    ASSERT_EQ(timer.due.size(), 1u);
    EXPECT_EQ(timer.due.front().first, 0);
    timer.RunOne();
    EXPECT_EQ(row(id).reversal, "reversed");
}

// The shown "D1" and "I1" telegrams are reversible. "D2" is refused, and so is a 13-byte telegram
// with no index 13 to mark. ParseLocalTime gives -1 for text it cannot read and a positive time
// for "YYYY-MM-DD HH:MM:SS".
TEST(RecoveryTelegram, OnlyCardSalesLongEnoughCarryTheMark)
{
    EXPECT_TRUE(Recovery::BridgeReversible(kTelegram));
    EXPECT_TRUE(Recovery::BridgeReversible(std::string("\x02") + "0081EX1000I1 XX"));
    EXPECT_FALSE(Recovery::BridgeReversible(std::string("\x02") + "0081EX1000D2 XX")) << "a cancellation";
    EXPECT_FALSE(Recovery::BridgeReversible(std::string("\x02") + "0081EX1000D1")) << "too short";
    EXPECT_EQ(ParseLocalTime("bad"), -1);
    EXPECT_GT(ParseLocalTime("2026-12-13 04:00:00"), 0);
}

} // namespace
