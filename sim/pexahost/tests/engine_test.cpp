// The simulated host's decisions without sockets.
#include "pexa/telegram.h"
#include "pexahost/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sstream>

using namespace pexahost;

namespace {

// Options whose clock always returns the same instant, so anything the engine derives from the
// time, such as the date in the BIN table answer, repeats on every run.
EngineOptions FixedClock()
{
    EngineOptions o;
    o.now = [] { return std::time_t(1797000000); };
    return o;
}

// Only the service, terminal id and body vary between tests; mode and serial are fixed.
pexa::proto::Frame Request(const std::string& service, const std::string& tid, const std::string& body)
{
    pexa::proto::Frame f;
    f.service = service;
    f.mode = 3;
    f.terminalId = tid;
    f.serial = "00000001";
    f.body = body;
    return f;
}

// Each malformed text must fail to parse, and its error must contain the listed fragment. The demo
// scenario's counts are checked because the other tests depend on them.
TEST(Scenario, ParseErrorsNameTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"[merchant]\n", "line 1"},
        {"[shop 1]\n", "unknown section"},
        {"[bin]\n1;2\n", "TID;BIN;CCD"},
        {"[rule a]\nanswer = 12\n", "line 2"},
        {"[rule a]\ncolour = red\n", "unknown"},
        {"[merchant 1]\nname = x\n", "four-digit"},
        {"[merchant 1]\n1301 = a;b\n", "';'"},
        {"key = value\n", "inside a section"},
    };
    for (const auto& [text, expect] : cases) {
        auto sc = Scenario::Parse(text);
        ASSERT_FALSE(sc) << text;
        EXPECT_NE(sc.error().find(expect), std::string::npos) << sc.error();
    }
    auto demo = Scenario::Demo();
    EXPECT_EQ(demo.merchants.size(), 2u);
    EXPECT_EQ(demo.bins.size(), 2u);
    EXPECT_GE(demo.rules.size(), 4u);
}

// Rules are tried in written order. Amount 99 hits "small" and answers 8001 with its message in
// field 20; 100 on T2 passes small and hits "code"; 100 on T1 falls to "any" by prefix 4; a card
// starting with 5 matches none and is approved.
TEST(Engine, FirstMatchingRuleWins)
{
    auto sc = Scenario::Parse("[rule small]\namount_under = 100\nanswer = 8001\nmessage = TOO SMALL\n"
                              "[rule code]\ncode = D1\ntid = T2\nanswer = 8002\n"
                              "[rule any]\ncard_prefix = 4\nanswer = 8003\n");
    ASSERT_TRUE(sc) << sc.error();
    Engine e(*sc, FixedClock());
    auto answer = [&](const std::string& record) { return e.Approve(pexa::ParseFields(record), 3); };
    EXPECT_EQ(answer("S02=D1;S05=T1;S09=4111;S12=99;")[7], "8001");
    EXPECT_EQ(answer("S02=D1;S05=T1;S09=4111;S12=99;")[20], "TOO SMALL");
    EXPECT_EQ(answer("S02=D1;S05=T2;S09=4111;S12=100;")[7], "8002");
    EXPECT_EQ(answer("S02=D1;S05=T1;S09=4111;S12=100;")[7], "8003");
    const pexa::Fields ok = answer("S02=D1;S05=T1;S09=5111222233334444;S12=60000;");
    EXPECT_EQ(ok[7], "0000");
    EXPECT_EQ(ok[10].size(), 12u);
    EXPECT_EQ(ok[25], "Y"); // above 50,000 won the receipt asks for a signature
    // The first six digits stay, and the other ten of the sixteen are starred.
    EXPECT_EQ(ok[26], "511122**********");
}

} // namespace

namespace {

TEST(Engine, BinTableLayoutAndUnknownTerminals)
{
    Engine e(Scenario::Demo(), FixedClock());
    pexa::proto::Frame a = e.Handle(Request("BN", "1000000002", ""), "127.0.0.1");
    ASSERT_EQ(a.status, "0000");
    const std::time_t t = 1797000000;
    std::tm tm{};
    // The expected date is built in local time from the fixed clock, so the comparison holds in
    // any time zone.
    localtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    EXPECT_EQ(a.body, "\x02"
                      "BN010000\x1C"
                      "BIN TABLE\x1C" +
                          std::string(date) +
                          "\x1C"
                          "2\x1C"
                          "1000000002;940915;01\x1C"
                          "1000000002;940916;02\x1C\x03");
    a = e.Handle(Request("BN", "9", ""), "127.0.0.1");
    // An unknown terminal gets 9001 in the four bytes after the answer's header.
    EXPECT_EQ(a.body.substr(5, 4), "9001");
}

// The three requests are an approval, a body that is not a record, and a simple payment; each must
// leave exactly one journal line.
TEST(Engine, JournalIsJsonWithMaskedCardData)
{
    Engine e(Scenario::Demo(), FixedClock());
    std::ostringstream journal;
    e.SetJournal(&journal);
    e.Handle(Request("AP", "1000000001",
                     "S02=D1;S05=1000000001;S09=9410123412341234=2512;S12=1000;S22=\"\xB0\xA1\";"),
             "127.0.0.1");
    e.Handle(Request("AP", "1000000001", "not items"), "127.0.0.1");
    // A simple-payment pre-approval echoes the barcode inside its answer message.
    e.Handle(
        Request("AP", "1000000001", "S02=D1;S04=ST;S05=1000000001;S06=B T;S08=B;S09=12341234567890;S12=0;"),
        "127.0.0.1");
    const std::string j = journal.str();
    EXPECT_EQ(j.find("9410123412341234"), std::string::npos);
    // The card field keeps six digits and stars the other fifteen characters, including the part
    // after '='.
    EXPECT_NE(j.find("\"card\":\"941012***************\""), std::string::npos);
    EXPECT_NE(j.find("\"error\":\"INVALID RECORD\""), std::string::npos);
    EXPECT_EQ(j.find("1234567890"), std::string::npos) << j;
    EXPECT_NE(j.find("TOKNPXA123412********#"), std::string::npos) << j;
    EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 3);
    // Only printable ASCII is allowed, so the raw bytes of S22 must appear escaped in the journal.
    for (char c : j)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F));
}

// Round trip through the shared codec: record to telegram, decode, engine approval, answer
// telegram, back to items, where R07 carries the result code.
TEST(Engine, AnswersTelegramsOfTheVanLibraries)
{
    // What the VEL and QUENTOR simulators do with the shared codec.
    std::string tg;
    ASSERT_TRUE(
        pexa::telegram::RequestFromRecord("S01=EX;S02=D1;S05=1000000001;S09=9410123412341234;S12=1000;", tg));
    pexa::telegram::Telegram request;
    ASSERT_TRUE(pexa::telegram::Decode(tg, request));
    Engine e(Scenario::Demo(), FixedClock());
    std::string answer, items;
    ASSERT_TRUE(pexa::telegram::MakeAnswer(request, e.Approve(request.fields, 3), answer));
    EXPECT_EQ(answer.substr(7, 4), "0000");
    ASSERT_TRUE(pexa::telegram::AnswerToItems(answer, items));
    EXPECT_NE(items.find("R07=0000;"), std::string::npos);
}

} // namespace
