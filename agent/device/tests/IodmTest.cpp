// The device I/O module: its reply handler (card removal, identification,
// integrity, signatures, key download), its reset and the printing thread's
// pass-through channel.

#include "TestEnv.h"

#include "cardstore/CardStores.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/FrameCodec.h"
#include "device/TIODM.h"
#include "platform/cp949.h"

#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace device;
using devicetest::EventWait;

namespace {

std::string cp(const char* utf8)
{
    // The module's messages are compared in CP949 bytes, so expected texts written in UTF-8 are
    // converted first.
    return platform::utf8ToCp949(utf8);
}

std::string fb(int gcd, int jcd, int rcd, std::string_view data)
{
    // The body is the RCD byte followed by data; behind gcd and jcd it gives the FB layout that
    // Decompose reads as gcd, jcd, rcd, data.
    std::string body(1, static_cast<char>(rcd));
    body.append(data);
    return BuildRequestFrame(0, 0xFB, gcd, jcd, body);
}

class Iodm : public ::testing::Test
{
protected:
    // The global configuration is created once for the suite with its log output discarded. Every
    // test reads and writes it through gv().
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::Create();
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }

    // Each test starts from an empty terminal record, the pad switched off and VAN slot 1 pointing
    // at a local TCP host. A new module is built, so no stored reply carries over.
    void SetUp() override
    {
        gv().Terminal().Set({});
        gv().Setup().Write()->PAD_YN = "N";
        {
            auto shop = gv().Vans().Write();
            (*shop)[1].TID = "SIMTID01";
            (*shop)[1].VAN_IP = "127.0.0.1";
            (*shop)[1].VAN_PORT = "9100";
            (*shop)[1].TCP_YN = "Y";
        }
        io = std::make_unique<TIODM>(nullptr, false, false);
        // With no spacing between events, the checks right after feed already see the frame's
        // effect.
        io->PexaPosV().setEventSpacingMs(0);
        // Posted and shown messages are collected in posted and shown for the tests to compare.
        io->PostMessage = [this](int code, const std::string& text) { posted.emplace_back(code, text); };
        io->ShowMessage = [this](const std::string& text) { shown.push_back(text); };
    }
    static config::TGV& gv() { return config::GV(); }
    // Hands raw bytes to the component's receiver as if they came from the port.
    void feed(const std::string& frame) { io->PexaPosV().ReceiveBytes(frame); }

    std::unique_ptr<TIODM> io;
    std::vector<std::pair<int, std::string>> posted;
    std::vector<std::string> shown;
};

} // namespace

TEST_F(Iodm, RepliesAreStoredAndAPulledCardLeavesTheStoredReply)
{
    feed(BuildRequestFrame(0, 0xF5, 0, 0, "PINBLOCK"));
    auto s = io->StoredReply();
    EXPECT_EQ(s.cmd, 0xF5);
    EXPECT_EQ(s.data, "PINBLOCK");
    EXPECT_EQ(s.hexData, common::BytesToHex("PINBLOCK"));

    feed(fb(0x11, 0x20, 0, "")); // reading
    // The 11 28 reply does not replace the stored 11 20 reply. It only posts a single message with
    // code 1018.
    feed(fb(0x11, 0x28, 0, "")); // the card was pulled out
    s = io->StoredReply();
    EXPECT_EQ(s.cmd, 0xFB);
    EXPECT_EQ(s.jcd, 0x20);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::make_pair(1018, cp("카드 빠짐")));
}

TEST_F(Iodm, IdentificationNumbersFillThreeSlotsOnce)
{
    // Identification data is a 31-character header ending in '#' followed by a 16-character
    // number, 47 bytes in all.
    const auto ident = [](const std::string& cert) { return "SIMTRM01 SIM000000001 V1.00   #" + cert; };
    feed(fb(0x11, 0x02, 0, ident("SIMCERT000000001")));
    feed(fb(0x11, 0x02, 0, ident("SIMCERT000000001"))); // the same number again
    feed(fb(0x11, 0x02, 0, ident("SIMCERT000000002")));
    feed(fb(0x11, 0x02, 0, "SHORT#SIMCERT000000009"));  // fewer than 40 bytes
    feed(fb(0x11, 0x02, 0, ident("      SIMCERT001"))); // not 16 after trimming
    feed(fb(0x11, 0x02, 1, ident("SIMCERT000000007"))); // not RCD 0
    feed(fb(0x11, 0x02, 0, ident("SIMCERT000000003")));
    feed(fb(0x11, 0x02, 0, ident("SIMCERT000000004"))); // a fourth: no slot left
    const std::array<std::string, 3> want = {"SIMCERT000000001", "SIMCERT000000002", "SIMCERT000000003"};
    // Only the first three distinct valid numbers are kept, in the order they arrived.
    EXPECT_EQ(gv().Terminal().Copy().HwId, want);
}

TEST_F(Iodm, IntegrityResultsShiftDown)
{
    // Each result moves the older ones down a slot, so after G, B, X, G the slots hold G, X, B.
    feed(fb(0x11, 0x30, 0, "G"));
    feed(fb(0x11, 0x30, 0, "B"));
    feed(fb(0x11, 0x30, 0, "X"));
    feed(fb(0x11, 0x30, 0, "G"));
    const auto entries = gv().Terminal().Copy().IntegrityCheck;
    // An entry is a 19-character time stamp whose fifth character is '/', followed by the result
    // text.
    ASSERT_EQ(entries[0].size(), 19u + cp(" : 무결성 정상  ").size());
    EXPECT_EQ(entries[0].substr(19), cp(" : 무결성 정상  "));
    EXPECT_EQ(entries[0][4], '/');
    EXPECT_EQ(entries[1], ""); // neither G nor B
    EXPECT_EQ(entries[2].substr(19), cp(" : 무결성 비정상"));
}

TEST_F(Iodm, PadSignatureIsStoredAndAFailedOneIsNot)
{
    PexaApi api;
    // The decrypt stub fakes a 1086-byte bitmap and succeeds only when the data starts with GOOD.
    api.DecryptDSC = [](std::string_view, std::string_view data, std::string& out, const std::string&) {
        out = "BM" + std::string(1084, '\0');
        return data.starts_with("GOOD") ? 1086 : -1;
    };
    io->PexaPosV().setPexaApi(api);
    const std::string key = "SIMTID01261213000001261213000001";
    const std::string serial = "SIMPAD00000000000001";
    // The AA payload is the bytes 01 02, the 32-character sign key, the 20-character pad serial,
    // two length bytes, then the signature.
    const auto aa = [&](const std::string& data) {
        return BuildRequestFrame(0, 0xAA, 0, 0,
                                 "\x01\x02" + key + serial + std::string("\x00\x30", 2) + data);
    };
    feed(aa("GOOD-SIGNATURE-DATA-0123456789"));
    // A good signature becomes an A7 event, becomes the last sign key, and is stored as hex under
    // that key.
    EXPECT_EQ(io->StoredReply().cmd, 0xA7);
    EXPECT_EQ(io->LastSignKey(), key);
    auto stored = gv().SelectDB_Sign(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, common::BytesToHex("GOOD-SIGNATURE-DATA-0123456789"));

    // A signature that does not decrypt: event A7 with RCD 255, no row.
    const std::string key2 = "SIMTID01261213000002261213000002";
    feed(BuildRequestFrame(0, 0xAA, 0, 0,
                           "\x01\x02" + key2 + serial + std::string("\x00\x30", 2) + "BAD-DATA"));
    // A failed decrypt still creates a row, with empty data, and leaves LastSignKey at the earlier
    // key.
    EXPECT_EQ(io->StoredReply().rcd, 255);
    stored = gv().SelectDB_Sign(key2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "");
    EXPECT_EQ(io->LastSignKey(), key);
}

TEST_F(Iodm, UnionPayKeyDownload)
{
    struct Call
    {
        int mode, port, line;
        std::string record, id1, id2, host;
    };
    std::vector<Call> calls;
    std::string answer;
    int ret = 0;
    PexaApi api;
    // The stub records its arguments and answers with whatever answer and ret hold when it is
    // called, so each stage below sets them before feeding.
    api.Approval = [&](int mode, std::string_view record, std::string_view id1, std::string_view id2,
                       const std::string& host, int port, int line, std::string& ans, std::string& err,
                       const std::string&) {
        calls.push_back({mode, port, line, std::string(record), std::string(id1), std::string(id2), host});
        ans = answer;
        err = ret < 0 ? "connect failed" : "";
        return ret;
    };
    io->PexaPosV().setPexaApi(api);
    io->PexaPosV().setUseDevice(2);
    EventWait download; // woken by each message shown
    // Each shown message wakes the wait. The result can come after feed returns, so each stage
    // waits up to 3000 ms for the first message.
    io->ShowMessage = [this, wake = download.waker()](const std::string& text) {
        shown.push_back(text);
        wake();
    };

    answer = "R07=0000;R13=00112233445566778899AABBCCDDEEFF;R20=;";
    feed(BuildRequestFrame(0, 0xD4, 0, 0, "VAKDATA"));
    ASSERT_TRUE(download.until([&] { return !shown.empty(); }, 3000));
    ASSERT_EQ(calls.size(), 1u);
    // The record carries the TID from VAN slot 1 and the D4 data. Host and port come from the same
    // slot, with the port string "9100" turned into 9100.
    EXPECT_EQ(calls[0].record, "S01=EX;S02=ED;S04=40;S05=SIMTID01;S09=VAKDATA;");
    EXPECT_EQ(calls[0].mode, 3);
    EXPECT_EQ(calls[0].id1, "PEXA");
    EXPECT_EQ(calls[0].id2, "PEXA");
    EXPECT_EQ(calls[0].host, "127.0.0.1");
    EXPECT_EQ(calls[0].port, 9100);
    EXPECT_EQ(calls[0].line, 1);
    EXPECT_EQ(shown.back(), cp("다운로드 되었습니다."));
    EXPECT_EQ(io->PexaPosV().UseDevice(), 0);
    // The key data never reaches the component's log.
    EXPECT_EQ(devicetest::readFile(io->PexaPosV().mainLogPath()).find("00112233"), std::string::npos);

    // A refusal shows the VAN's message on four lines.
    shown.clear();
    // R20 is broken into 16-character lines, each ending in CR LF: 16 A, 16 B, CC, and a fourth
    // line that is empty.
    answer = "R07=8001;R20=" + std::string(16, 'A') + std::string(16, 'B') + "CC;";
    feed(BuildRequestFrame(0, 0xD4, 0, 0, "VAKDATA"));
    ASSERT_TRUE(download.until([&] { return !shown.empty(); }, 3000));
    EXPECT_EQ(shown.back(), std::string(16, 'A') + "\r\n" + std::string(16, 'B') + "\r\nCC\r\n\r\n");

    // No answer from the host.
    shown.clear();
    answer.clear();
    // A negative return with no answer shows only the failure text.
    ret = -5;
    feed(BuildRequestFrame(0, 0xD4, 0, 0, "VAKDATA"));
    ASSERT_TRUE(download.until([&] { return !shown.empty(); }, 3000));
    EXPECT_EQ(shown, std::vector<std::string>{cp("통신 실패 !")});
}

TEST_F(Iodm, ResetWithoutThePadKeepsTheStoredReply)
{
    // With the pad off, Reset clears the device mode but keeps the stored reply.
    io->PexaPosV().setUseDevice(4);
    feed(BuildRequestFrame(0, 0xF5, 0, 0, "1234"));
    io->Reset();
    EXPECT_EQ(io->PexaPosV().UseDevice(), 0);
    EXPECT_EQ(io->StoredReply().cmd, 0xF5);

    // With the pad on, the stored reply goes; a released port stays closed.
    {
        auto s = gv().Setup().Write();
        s->PAD_YN = "Y";
        s->PAD_PORT = "31";
        // The pad is on with a non-numeric speed, and PortReleased reports true. Reset then clears
        // the stored reply and leaves the port closed.
        s->PAD_SPEED = "x";
    }
    bool released = true;
    io->PortReleased = [&] { return released; };
    io->Reset();
    EXPECT_EQ(io->StoredReply().cmd, 0);
    EXPECT_FALSE(io->PexaPosV().Connected());
}

TEST_F(Iodm, TransitRecordsReachTheCardStores)
{
    // A C7 record over 200 bytes goes to the T-money store.
    std::string record(220, '0');
    feed(BuildRequestFrame(0, 0xC7, 0, 0, record));
    EXPECT_EQ(io->StoredReply().cmd, 0xC7);
    EXPECT_TRUE(io->CardStores().isOpen(cardstore::Scheme::Tmoney));
    // The 220-byte record is counted as one T-money transaction.
    EXPECT_EQ(io->CardStores().TMTransCount(), 1);
}

TEST_F(Iodm, PassThroughCallsFromThePrintingThreadRunOnTheOwner)
{
    // No route at all: the call still comes back, with the component's result.
    std::atomic<int> result{99};
    std::atomic<bool> open{true}, finished{false};
    EventWait done;
    // The printer's calls are served on this thread, so this thread waits in done.until for up to
    // 5000 ms and joins only after finished is set.
    std::thread printer([&, wake = done.waker()] {
        open = io->TerminalPortOpen();
        result = io->PassThrough("$job starting with a dollar");
        io->CloseTerminalPort();
        finished = true;
        wake();
    });
    ASSERT_TRUE(done.until([&] { return finished.load(); }, 5000));
    printer.join();
    // No route is open, so the port reports closed while the job still returns 0.
    EXPECT_FALSE(open);
    EXPECT_EQ(result, 0); // CommType 1: handed to the relays
}

TEST_F(Iodm, APassThroughWaitsWhileACommandWaitsForItsReply)
{
    // The printing thread hands over a job while the main thread waits for a
    // terminal reply: it goes out only once that wait has ended.
    std::atomic<int> result{99};
    EventWait passed;
    const std::function<void()> wake = passed.waker();
    std::unique_ptr<std::thread> printer;
    int duringWait = -1;
    // The zero-delay timer fires during WaitCmd's wait and starts the printer thread while the C5
    // wait is running.
    QTimer::singleShot(0, [&] {
        printer = std::make_unique<std::thread>([&] {
            result = io->PassThrough("receipt");
            wake();
        });
    });
    // At 300 ms, inside the 400 ms wait, the pass-through must not have returned yet.
    QTimer::singleShot(300, [&] { duringWait = result.load(); });
    int cmd = 0xC5, gcd = 0, jcd = 0, rcd = 0;
    std::string error, hexData, data;
    // No C5 reply arrives, so the wait ends with -1 after 400 ms.
    EXPECT_EQ(io->WaitCmd(cmd, gcd, jcd, error, 400, hexData, data, rcd), -1);
    EXPECT_EQ(duringWait, 99);
    // The pass-through finishes, with 0, only after that wait has ended.
    ASSERT_TRUE(passed.until([&] { return result.load() != 99; }, 5000));
    EXPECT_EQ(result, 0);
    printer->join();
}
