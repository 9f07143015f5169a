/*
 * Tests the scenario parser and the engine without a real line. ScriptedLine stands in for the
 * agent: read hands out queued input, and write records what the terminal sends. Each frame
 * starting with STX gets the next scripted answer or an ACK, which the engine reads on its next
 * call. Each engine test parses a scenario, queues a request frame built with the shared frame
 * helpers and runs the engine for a fixed time. It then checks the written bytes, the log file or
 * the captured print files.
 */
#include "Engine.h"
#include "Scenario.h"

#include "common/frames.h"
#include "common/text.h"
#include "device/CardRecords.h"
#include "device/FrameCodec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace termsim;

namespace {

// The agent's end of the line, scripted: what it sends and when.
class ScriptedLine final : public Transport
{
public:
    std::deque<std::string> incoming;
    std::vector<std::string> written;
    // Only used when answers is empty.
    bool ackAll = true;              // answer each frame the terminal sends with ACK
    std::deque<std::string> answers; // ... or with these, in order
    // Turns off both the automatic answers and acknowledges().
    bool acks = true;

    std::string read(int) override
    {
        if (incoming.empty())
            return {};
        std::string s = std::move(incoming.front());
        incoming.pop_front();
        return s;
    }
    bool write(std::string_view bytes) override
    {
        written.emplace_back(bytes);
        if (acks && !bytes.empty() && bytes[0] == device::kStx) {
            if (!answers.empty()) {
                incoming.push_back(answers.front());
                answers.pop_front();
            } else if (ackAll) {
                incoming.push_back(std::string(device::kAck));
            }
        }
        return true;
    }
    bool acknowledges() const override { return acks; }

    // Keeps only the writes that start with STX, leaving out the ACK and NAK bytes.
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        for (const auto& w : written)
            if (!w.empty() && w[0] == device::kStx)
                out.push_back(w);
        return out;
    }
};

Scenario parse(const std::string& text)
{
    auto sc = ParseScenario(text);
    // On a parse error the test is marked failed with the message, and an empty Scenario lets it
    // run on.
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error());
    return sc ? *sc : Scenario{};
}

void play(Engine& e, int ms)
{
    // The stop predicate never fires, so the run lasts the full ms.
    e.run([] { return false; }, ms);
}

// A path of its own in the temporary folder for one test's files.
std::filesystem::path ScratchPath(const std::string& prefix)
{
    // The steady-clock count makes each call's path differ from earlier runs.
    return std::filesystem::temp_directory_path() /
           (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

} // namespace

TEST(Scenario, EveryShippedScenarioParses)
{
    int count = 0;
    for (const auto& f : std::filesystem::directory_iterator(SCENARIO_DIR)) {
        if (f.path().extension() != ".scn")
            continue;
        auto sc = LoadScenario(f.path().string());
        EXPECT_TRUE(sc.has_value()) << f.path() << ": " << (sc ? "" : sc.error());
        ++count;
    }
    // A floor of ten files catches a wrong or empty SCENARIO_DIR, where the loop alone would pass
    // with nothing checked.
    EXPECT_GE(count, 10);
}

TEST(Scenario, ErrorsNameTheLine)
{
    struct
    {
        const char* text;
        const char* error;
    } cases[] = {
        {"on cmd=C3\n  reply cmd=C5\n", "missing end"},
        {"on cmd=C3\n  launch\nend\n", "line 2: unknown action launch"},
        {"reply cmd=C5\n", "line 1: action outside a block"},
        {"on cmd=C3\n  reply cmd=1FF\nend\n", "line 2: cmd must be one hexadecimal byte"},
        {"protocol 2\n", "line 1: protocol must be 0 or 1"},
        {"on cmd=C3\n  debug text=\"open\nend\n", "line 2: unterminated quote"},
        {"on cmd=XYZ\nend\n", "line 1: cmd must be one hexadecimal byte"},
        {"on cmd=C3\n  debug text=\"\\xZ1\"\nend\n", "line 2: \\x needs two hexadecimal digits"},
        {"on cmd=C3\n  debug text=\"\\x4\"\nend\n", "line 2: \\x needs two hexadecimal digits"},
    };
    // Only a substring is compared, so "missing end" matches whatever line number err puts in
    // front of it.
    for (const auto& c : cases) {
        auto sc = ParseScenario(c.text);
        ASSERT_FALSE(sc.has_value()) << c.text;
        EXPECT_NE(sc.error().find(c.error), std::string::npos) << sc.error();
    }
}

TEST(Scenario, QuotedTextIsSentAsCp949)
{
    Scenario sc = parse("on cmd=FB\n  reply cmd=FB rcd=FF data=\"카드 없음\"\nend\n");
    ASSERT_EQ(sc.rules.size(), 1u);
    // 카드 없음 in CP949: C4 AB B5 E5 20 BE F8 C0 BD
    EXPECT_EQ(common::BytesToHex(sc.rules[0].actions[0].get("data")), "C4ABB5E520BEF8C0BD");
    // Escapes, and a one-digit code read as a byte.
    Scenario esc = parse("on cmd=c gcd=1\n  reply cmd=C5 data=\"A\\x42\\x0a\"\nend\n");
    ASSERT_EQ(esc.rules.size(), 1u);
    EXPECT_EQ(esc.rules[0].cmd, 0x0C);
    EXPECT_EQ(esc.rules[0].gcd, 0x01);
    EXPECT_EQ(esc.rules[0].actions[0].get("data"), "AB\n");
}

TEST(Engine, AcknowledgesRequestsAndAnswersThroughTheRules)
{
    ScriptedLine line;
    Engine e(parse("on cmd=C3\n  reply cmd=C5 data=\"0101\"\nend\n"), line, {});
    line.incoming.push_back(common::BuildFrameP0("\xC3", ""));
    play(e, 150);
    ASSERT_GE(line.written.size(), 2u);
    // The request is acknowledged before the rule's reply frame is written.
    EXPECT_EQ(line.written[0], device::kAck);
    EXPECT_EQ(line.written[1], common::BuildFrameP0("\xC5", "0101"));
}

TEST(Engine, BadRequestCrcGetsNakAndNoAnswer)
{
    ScriptedLine line;
    Engine e(parse("on cmd=C3\n  reply cmd=C5 data=\"0101\"\nend\n"), line, {});
    std::string bad = common::BuildFrameP0("\xC3", "");
    // Flipping the lowest bit of the last byte makes the frame fail its check, so only a NAK is
    // written.
    bad.back() ^= 1;
    line.incoming.push_back(bad);
    play(e, 150);
    ASSERT_EQ(line.written.size(), 1u);
    EXPECT_EQ(line.written[0], device::kNak);
}

TEST(Engine, ReplyRefusedWithNakIsSentAgain)
{
    ScriptedLine line;
    // The first copy of the reply is refused with NAK and the second is accepted with ACK.
    // ackWaitMs keeps the wait for each answer short enough to fit both sends into 400 ms.
    line.answers = {std::string(device::kNak), std::string(device::kAck)};
    EngineOptions opt;
    opt.ackWaitMs = 100;
    Engine e(parse("on cmd=C3\n  reply cmd=C5 data=\"0101\"\nend\n"), line, opt);
    line.incoming.push_back(common::BuildFrameP0("\xC3", ""));
    play(e, 400);
    const auto frames = line.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frames[1]);
}

TEST(Engine, FaultsOnDemand)
{
    ScriptedLine line;
    Engine e(parse("on cmd=C3\n  fault bad-crc\n  reply cmd=C5 data=\"1\"\n  fault cut=4\n  reply cmd=C5 "
                   "data=\"2\"\n"
                   "  debug text=\"dbg\"\nend\n"),
             line, {});
    line.incoming.push_back(common::BuildFrameP0("\xC3", ""));
    play(e, 200);
    ASSERT_GE(line.written.size(), 4u);
    // written[0] is the ACK for the request. The fault lines only affect the reply that follows
    // each of them: the first reply fails its CRC, and the second is cut to 4 bytes.
    EXPECT_FALSE(device::FrameCrcOk(line.written[1], 0));
    EXPECT_EQ(line.written[2].size(), 4u);
    // The debug text is sent unframed, with a newline added.
    EXPECT_EQ(line.written[3], "dbg\n");
}

TEST(Engine, ProtocolOneRepliesCarryAResultCodeAndTheirOwnSequence)
{
    ScriptedLine line;
    line.acks = true;
    Engine e(parse("protocol 1\non cmd=C3\n  reply cmd=C5 data=\"1\"\n  reply cmd=C5 data=\"2\"\nend\n"),
             line, {});
    // Resets the shared frame counter, so the request and the replies are numbered from a known
    // start.
    common::SetFrameSequence(0);
    line.incoming.push_back(common::BuildFrameP1("\xC3", ""));
    play(e, 150);
    // acks stays true here, yet no ACK is written, so the absence of one comes from protocol 1
    // itself.
    ASSERT_EQ(line.written.size(), 2u); // no ACK in protocol 1
    EXPECT_TRUE(device::FrameCrcOk(line.written[0], 1));
    EXPECT_EQ(line.written[0][1], 1);
    EXPECT_EQ(line.written[1][1], 2);
    // The literal is split so that \x00 does not absorb the '1', and the length 3 keeps the zero
    // byte in the string.
    EXPECT_EQ(device::FramePayload(line.written[0], 1), std::string("\xC5\x00"
                                                                    "1",
                                                                    3));
}

TEST(Engine, CardRecordsReadBackWithTheAgentsParser)
{
    Scenario sc = parse("on cmd=FB\n  card version=32 field=\"2:411111******1111#SIMAPP\" "
                        "security=\"KICC|01|CRYPTO\"\nend\n");
    const std::string record = CardRecordFromAction(sc.rules[0].actions[0]);
    const device::CardDataRecord r = device::ParseCardDataRecord(record);
    EXPECT_EQ(r.cardNo, "411111******1111");
    EXPECT_EQ(r.appName, "SIMAPP");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].company, "KICC");
    EXPECT_EQ(r.entries[0].cryptoType, "01");
    EXPECT_EQ(r.entries[0].cryptoData, "CRYPTO");
}

TEST(Engine, TheLogNeverHoldsACardNumber)
{
    const std::string track = "4111111111111111=25121010000000000000";
    const std::string packed("\x94\x10\x12\x34\x56\x78\x90\x12\x34\x56", 10);
    const struct
    {
        std::string bytes, hex;
    } cases[] = {
        {"#" + track + "#", common::BytesToHex("#411111" + std::string(track.size() - 6, '*') + "#")},
        {"\xFF" + packed + "\xFE", common::BytesToHex("\xFF\x94\x10\x12" + std::string(7, '*') + "\xFE")},
        // Short numbers (amounts, dates, codes) stay readable.
        {"AMT60000 261213 0000", common::BytesToHex("AMT60000 261213 0000")},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskedLogHex(c.bytes), c.hex) << common::BytesToHex(c.bytes);

    // Through the engine: the card it sends is in the log only masked.
    const auto path = ScratchPath("termsim-log-");
    ScriptedLine line;
    EngineOptions opt;
    opt.logPath = path.string();
    {
        Engine e(parse("on cmd=FB\n  card version=32 field=\"2:" + track + "#SIMAPP\"\nend\n"), line, opt);
        line.incoming.push_back(common::BuildFrameP0("\xFB", ""));
        play(e, 150);
        ASSERT_FALSE(line.written.empty());
    }
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    EXPECT_NE(log.find("TX frame"), std::string::npos) << log;
    EXPECT_EQ(log.find(common::BytesToHex("4111111111")), std::string::npos) << log;
    EXPECT_NE(log.find(common::BytesToHex("411111**")), std::string::npos) << log;
}

TEST(Engine, UnframedBytesAreCapturedAsPrintJobs)
{
    const auto dir = ScratchPath("termsim-print-");
    ScriptedLine line;
    EngineOptions opt;
    opt.captureDir = dir.string();
    // With a short print idle time, the unframed bytes are closed off as one job within the 200 ms
    // run.
    opt.printIdleMs = 50;
    {
        Engine e(parse("on cmd=F6\nend\n"), line, opt);
        line.incoming.push_back("\x1B@Hello receipt\n\x1DV\x01");
        play(e, 200);
        EXPECT_EQ(e.printJobs(), 1);
    }
    // Jobs are numbered from 001 in the capture folder, and the bytes are stored exactly as
    // received.
    std::ifstream in(dir / "print-001.bin", std::ios::binary);
    std::string job((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(job, "\x1B@Hello receipt\n\x1DV\x01");
    std::filesystem::remove_all(dir);
}
