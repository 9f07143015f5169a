// The component against the terminal simulator over a pseudo-terminal (and
// over the reader-gateway relay): real frames, real ACKs, real faults.

#include "TerminalSim.h"
#include "TestEnv.h"

#include "common/text.h"
#include "device/TPexaPosV.h"
#include "platform/registry.h"
#include "platform_testutil.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace device;

namespace {

// Every Open in this file uses this port number.
constexpr int kPort = 7;

using Sim = devicetest::TerminalSim;

struct Link
{
    // Holds one component and what its callbacks report: messages, debug lines and the command
    // code of each event.
    TPexaPosV v{nullptr, true};
    std::vector<std::string> messages, debug;
    std::vector<int> events;
    explicit Link(int protocol = 0)
    {
        // Short tests need no 100 ms spacing between events.
        v.setEventSpacingMs(0);
        // A 300 ms frame timeout lets the cut-frame case recover inside its 800 ms wait.
        v.setFrameTimeoutMs(300);
        v.OnMessage = [this](TPexaPosV*, const std::string& m) { messages.push_back(m); };
        v.OnDebug = [this](TPexaPosV*, const std::string& m) { debug.push_back(m); };
        v.OnRcvData = [this](TPexaPosV*, int c, int, int, int, const std::string&, const std::string&) {
            events.push_back(c);
        };
        // Protocol 0 needs no call here; only other protocols are set.
        if (protocol != 0)
            v.setProtocol(protocol);
    }
    bool open()
    {
        std::string error;
        // Open returns 0 on success; the error text is dropped.
        return v.Open(kPort, 115200, error) == 0;
    }
    int request(int cmd, int gcd = 0, int jcd = 0, std::string_view data = {})
    {
        std::string error;
        // jcd is the last argument of ReqCmdA. The call returns 0 on success, or -1 with error
        // set, as the fault test shows.
        return v.ReqCmdA(cmd, gcd, 1000, 1, error, data, jcd);
    }
    struct Result
    {
        int ret, cmd, gcd, jcd, rcd;
        std::string data, error;
    };
    Result wait(int cmd, int gcd = 0, int jcd = 0, int ms = 3000)
    {
        // WaitCmdNA updates cmd, gcd, jcd and rcd in place, so Result starts with the expected
        // codes and ends with those received. ret is 0 on the matching reply, -1 on time-out, -2
        // on a break, or the packed codes of a different reply.
        Result r{0, cmd, gcd, jcd, 0, {}, {}};
        std::string hex;
        r.ret = v.WaitCmdNA(r.cmd, r.gcd, r.jcd, r.error, ms, hex, r.data, r.rcd);
        return r;
    }
    bool saw(const std::string& message) const
    {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
};

std::string card40(const std::string& card)
{
    // The string is padded with spaces or cut so it is exactly 40 characters, the width of the
    // card field in the reply data.
    std::string c = card;
    c.resize(40, ' ');
    return c;
}

} // namespace

TEST(TerminalLink, CardReadsOfEveryKind)
{
    struct Case
    {
        const char* scenario;
        int rcd;
        const char* rfFlag;
        const char* cardNo;
    } cases[] = {
        {"card-ic-31.scn", 2, "IC0001", "4111111111111111=4912101"},
        {"card-ic-32.scn", 2, "IC0001", "411111******1111"},
        {"card-msr.scn", 2, "MS0001", "4111111111111111=49121015432112345678"},
        {"card-rf.scn", 2, "RF0001", "4111111111111111=4912"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Sim sim;
        ASSERT_TRUE(sim.start(c.scenario));
        Link link;
        ASSERT_TRUE(link.open());
        ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
        auto r = link.wait(0xFB, 0x11, 0x20);
        ASSERT_EQ(r.ret, 0) << r.error;
        if (r.rcd == 0) { // "reading" first, the card data after it
            // Clearing makes the second wait look for a new reply instead of the rcd-0 reply
            // already stored.
            link.v.ClearLastReply();
            r = link.wait(0xFB, 0x11, 0x20);
            ASSERT_EQ(r.ret, 0) << r.error;
        }
        EXPECT_EQ(r.rcd, c.rcd);
        EXPECT_EQ(link.v.RfFlag(), c.rfFlag);
        EXPECT_EQ(link.v.CardNo(), c.cardNo);
        // The data starts with the 6-character RF flag and the 40-character card field, 46 bytes
        // in all.
        EXPECT_EQ(r.data.substr(0, 46), std::string(c.rfFlag) + card40(c.cardNo));
        EXPECT_TRUE(link.saw("Receive RF/EMV Data "));
        // The card number never reaches the component's log.
        EXPECT_EQ(devicetest::readFile(link.v.mainLogPath()).find("41111111"), std::string::npos);
    }
}

TEST(TerminalLink, NewerRecordLayoutWithSecurityBlock)
{
    Sim sim;
    ASSERT_TRUE(sim.start("card-ic-32.scn"));
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
    const auto r = link.wait(0xFB, 0x11, 0x20);
    ASSERT_EQ(r.ret, 0);
    // The newer layout has 56 leading bytes followed by 180 bytes of security block, and bytes 54
    // and 55 read "02".
    ASSERT_EQ(r.data.size(), 56u + 2 * 90u);
    EXPECT_EQ(r.data.substr(54, 2), "02");
    EXPECT_EQ(r.data.substr(56, 6), "KICC01");
    EXPECT_EQ(link.v.EncCardData(), r.data);
    EXPECT_EQ(link.v.AppName(), "SIMAPP");
    EXPECT_EQ(link.v.KeyInfo(), "KEY01");
    // CardHash is '$' followed by the hex of the 32 hash bytes.
    EXPECT_EQ(link.v.CardHash(), "$" + common::BytesToHex("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
}

TEST(TerminalLink, SecurityRecordOfTheOlderVersionGoesToTheRegistryMasked)
{
    Sim sim;
    ASSERT_TRUE(sim.start("card-security-31.scn"));
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
    ASSERT_EQ(link.wait(0xFB, 0x11, 0x20).ret, 0);
    const std::string key = "\\SOFTWARE\\VAN_POS_SECURITY\\KICC\\DATA\\03";
    // The older record is written under the current user's registry. The card number keeps its
    // first six digits and is filled to 30 characters with asterisks.
    EXPECT_EQ(platform::regReadString(platform::RegRoot::CurrentUser, key, "CARD_NO"),
              "411111" + std::string(24, '*'));
    EXPECT_EQ(platform::regReadString(platform::RegRoot::CurrentUser, key, "RF_FLAG"), "IC0001");
    EXPECT_EQ(platform::regReadString(platform::RegRoot::CurrentUser,
                                      "\\SOFTWARE\\VAN_POS_SECURITY\\COMPANY\\", "VERSION"),
              "SIMTRM01");
}

TEST(TerminalLink, FallbackErrorsAndCardRemoval)
{
    {
        Sim sim;
        ASSERT_TRUE(sim.start("card-fallback.scn"));
        Link link;
        ASSERT_TRUE(link.open());
        // Two reads in a row answer with rcd F3 first and F4 second.
        for (int want : {0xF3, 0xF4}) {
            link.v.ClearLastReply();
            ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
            const auto r = link.wait(0xFB, 0x11, 0x20);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.rcd, want);
        }
    }
    {
        Sim sim;
        ASSERT_TRUE(sim.start("card-error.scn"));
        Link link;
        ASSERT_TRUE(link.open());
        ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
        const auto r = link.wait(0xFB, 0x11, 0x20);
        ASSERT_EQ(r.ret, 0);
        // rcd 0xFF marks an error reply whose data is a CP949 message.
        EXPECT_EQ(r.rcd, 0xFF);
        EXPECT_EQ(r.data, "\xC4\xAB\xB5\xE5 \xBE\xF8\xC0\xBD"); // 카드 없음
    }
    {
        Sim sim;
        ASSERT_TRUE(sim.start("card-removed.scn"));
        Link link;
        ASSERT_TRUE(link.open());
        ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
        ASSERT_EQ(link.wait(0xFB, 0x11, 0x20).rcd, 0);
        link.v.ClearLastReply();
        // Waiting for the card data, the pulled card ends the wait as another packet.
        const auto r = link.wait(0xFB, 0x11, 0x21);
        // The 11 28 reply ends the 11 21 wait early, so ret is PackCodes(0xFB, 0x11, 0x28) =
        // 16449536 + 4352 + 40 = 16453928.
        EXPECT_EQ(r.ret, PackCodes(0xFB, 0x11, 0x28));
        EXPECT_EQ(r.error, "another Packet Received");
    }
}

TEST(TerminalLink, KeypadIdentificationAndIntegrity)
{
    Sim sim;
    ASSERT_TRUE(sim.start("keypad.scn"));
    Link link;
    ASSERT_TRUE(link.open());
    struct Case
    {
        // Each row holds the request codes, the reply codes to wait for, and the expected reply
        // data.
        int cmd, gcd, jcd, reply, rgcd, rjcd;
        std::string data;
    } cases[] = {
        {0xC3, 0, 0, 0xC5, 0, 0, "01012345678"},
        {0xF3, 0, 0, 0xF5, 0, 0, "SIMPINBLOCK0000000000000000000000"},
        {0xF8, 0, 0, 0xF9, 0, 0, "00"},
        {0xFB, 0x11, 0x02, 0xFB, 0x11, 0x02, "SIMTRM01 SIM000000001 V1.00   #SIMCERT000000001"},
        {0xFB, 0x11, 0x30, 0xFB, 0x11, 0x30, "G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        link.v.ClearLastReply();
        ASSERT_EQ(link.request(c.cmd, c.gcd, c.jcd), 0);
        const auto r = link.wait(c.reply, c.rgcd, c.rjcd);
        ASSERT_EQ(r.ret, 0) << r.error;
        EXPECT_EQ(r.data, c.data);
    }
    // After the F8/F9 exchange, PIN() holds that reply's "00".
    EXPECT_EQ(link.v.PIN(), "00");
    // The drawer command gets only an ACK.
    std::string error;
    EXPECT_EQ(link.v.ReqCmdA(0xFD, 0, 1000, 1, error, "CD", 0), 0);
}

TEST(TerminalLink, FaultsGiveTheirResultsAndNeverHang)
{
    Sim sim;
    ASSERT_TRUE(sim.start("faults.scn"));
    Link link;
    ASSERT_TRUE(link.open());

    // Bad CRC: NAK, the terminal sends again, the good copy is taken.
    ASSERT_EQ(link.request(0xC3), 0);
    auto r = link.wait(0xC5);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, "01012345678");
    EXPECT_TRUE(link.saw("CRC Not Match !"));

    // Lost ACK and NAK: the request fails.
    std::string error;
    EXPECT_EQ(link.v.ReqCmdA(0xF3, 0, 300, 1, error, "", 0), -1);
    EXPECT_EQ(error, "Not Recv Ack or Nak ! ");
    EXPECT_EQ(link.v.ReqCmdA(0xF8, 0, 300, 2, error, "", 0), -1);
    EXPECT_EQ(error, "Not Recv Ack or Nak ! ");

    // A frame cut in the middle: the wait times out, the frame timer resets the
    // receiver and reopens the port, and the link keeps working.
    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xFB, 0x11, 0x02), 0);
    // 800 ms is longer than the 300 ms frame timeout, so the receiver has been reset by the time
    // the wait gives up.
    r = link.wait(0xFB, 0x11, 0x02, 800);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.error, "Time Over");
    EXPECT_EQ(link.v.receiver().state(), RxState::Idle);
    EXPECT_TRUE(link.v.Connected());

    // A debug line before the answer.
    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xFB, 0x11, 0x30), 0);
    r = link.wait(0xFB, 0x11, 0x30);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.data, "B");
    ASSERT_FALSE(link.debug.empty());
    // Debug lines reach OnDebug with a "Debug:" prefix and keep their line feed.
    EXPECT_EQ(link.debug.back(), "Debug:SIM DEBUG: integrity start\n");

    // A terminal that never answers: time over, and the cancel goes out.
    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xE2), 0);
    r = link.wait(0xA0, 0, 0, 400);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.error, "Time Over");
    // After the time-out the F6 cancel frame is sent, and the simulator's log shows it within 3000
    // ms.
    EXPECT_TRUE(platform::testutil::waitForFileContaining(sim.logPath(), "REQ F6", 3000)) << sim.log();
    EXPECT_NE(sim.log().find("RX NAK"), std::string::npos);
}

TEST(TerminalLink, ProtocolOneHasNoAcknowledgements)
{
    Sim sim;
    ASSERT_TRUE(sim.start("protocol1.scn"));
    Link link(1);
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xC3), 0);
    auto r = link.wait(0xC5);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(r.data, "01012345678");
    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
    r = link.wait(0xFB, 0x11, 0x20);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(link.v.CardNo(), "411111******1111");
    // Protocol 1 sends no ACKs, so the simulator never logs one.
    EXPECT_EQ(sim.log().find("RX ACK"), std::string::npos);
}

namespace {
// Counts image clears and records commands. Any command starting with B is stored as "B", so its
// variable content does not matter.
struct Pad final : SignatureSink
{
    int clears = 0;
    std::vector<std::string> commands;
    void ClearImage() override { ++clears; }
    void WorkData(std::string_view command) override
    {
        commands.emplace_back(command.substr(0, 1) == "B" ? "B" : command);
    }
};
} // namespace

TEST(TerminalLink, SignaturePadSession)
{
    Sim sim;
    ASSERT_TRUE(sim.start("signature.scn"));
    Link link;
    Pad pad;
    link.v.setSignatureSink(&pad);
    PexaApi api;
    // The decrypt stub succeeds for any data of at least 20 bytes and fakes a 1086-byte bitmap.
    api.DecryptDSC = [](std::string_view, std::string_view data, std::string& out, const std::string&) {
        out = "BM" + std::string(1084, '\0');
        return data.size() >= 20 ? 1086 : -1;
    };
    link.v.setPexaApi(api);
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xAA, 0, 0, "21"), 0);
    const auto r = link.wait(0xA7);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(r.rcd, 0);
    // RcvData is "GP", the 32-character sign key and the 20-character pad serial. SeqNo is that
    // serial.
    EXPECT_EQ(link.v.RcvData(),
              "GP" + std::string("SIMTID01261213000000261213000000") + "SIMPAD00000000000001");
    EXPECT_EQ(link.v.SeqNo(), "SIMPAD00000000000001");
    EXPECT_GE(pad.clears, 1);
    // The three pen packets arrive in order, followed by the closing B command.
    const std::vector<std::string> want = {"P0010001000400020", "P0040002000800030", "P0100001001200050",
                                           "B"};
    EXPECT_EQ(pad.commands, want);
    EXPECT_TRUE(link.saw("Receive SignData [DK]"));
}

TEST(TerminalLink, PassThroughPrintingIsCaptured)
{
    Sim sim;
    ASSERT_TRUE(sim.start("printing.scn"));
    Link link;
    // Comm type 0 is set before Open so the job reaches the simulator over this port, unlike type
    // 1, which hands jobs to the relays.
    link.v.setCommType(0);
    ASSERT_TRUE(link.open());
    std::string error;
    const std::string job = "\x1B@SIM RECEIPT\n\x1DV\x01";
    // A job starting with '$' is sent as hex, and the simulator must capture exactly the decoded
    // bytes.
    ASSERT_EQ(link.v.ReqSendRS232("$" + common::BytesToHex(job), error), 0);
    ASSERT_TRUE(platform::testutil::waitForFiles(
        {sim.capturePath("print-001.bin")}, [&] { return sim.capture("print-001.bin") == job; }, 3000));
}

TEST(TerminalLink, ReaderGatewayRoute)
{
    Sim sim;
    // The simulator runs as the gateway relay and no port is opened, so only the gateway route
    // carries the request.
    ASSERT_TRUE(sim.start("keypad.scn", {QStringLiteral("--gateway")}, false));
    Link link;
    link.v.setUseDevice(TPexaPosV::kRouteGateway);
    ASSERT_EQ(link.request(0xC3), 0);
    const auto r = link.wait(0xC5);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(r.data, "01012345678");
}

TEST(TerminalLink, QrPaymentThroughTheLibrarySeam)
{
    Sim sim;
    ASSERT_TRUE(sim.start("card-qr.scn"));
    Link link;
    PexaApi api;
    // The stub accepts only this QR prefix with the 00READ request. It returns a 46-byte head
    // (flag and padded card number) followed by the four bytes 00 02 9F 27.
    api.GetQRChipData = [](std::string_view qr, std::string_view request, std::string& out) {
        if (!qr.starts_with("hQVDUFYw") || request != "00READ")
            return -1;
        std::string head = "QR0001" + std::string("4111111111111111");
        head.resize(46, ' ');
        out = head + std::string("\x00\x02\x9F\x27", 4);
        return static_cast<int>(out.size());
    };
    link.v.setPexaApi(api);
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
    const auto r = link.wait(0xFB, 0x11, 0x20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(link.v.RfFlag(), "QR0001");
    EXPECT_EQ(link.v.CardNo(), "4111111111111111");
    // Emv() is '$' followed by hex that ends with the stub's 00 02 9F 27.
    EXPECT_EQ(link.v.Emv(), "$19454D00029F27");
}

#ifdef HAVE_LIBPEXA
TEST(TerminalLink, QrPaymentDecodedByTheLibrary)
{
    Sim sim;
    ASSERT_TRUE(sim.start("card-qr.scn"));
    Link link;
    // These tests load the real library from the working directory instead of using stubs.
    ASSERT_TRUE(link.v.LoadDll("./Pexa.Dll"));
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xFB, 0x11, 0x20, "00READ"), 0);
    const auto r = link.wait(0xFB, 0x11, 0x20);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(link.v.RfFlag(), "QR0001");
    EXPECT_EQ(link.v.CardNo().substr(0, 16), "4111111111111111");
    EXPECT_GT(link.v.EmvLen(), 0);
}

TEST(TerminalLink, PadSignatureEncryptedWithTheLibraryOpensInTheComponent)
{
    Link link;
    Pad pad;
    link.v.setSignatureSink(&pad);
    // The library is loaded before the simulator starts, because the simulator is given the
    // component's base folder.
    ASSERT_TRUE(link.v.LoadDll("./Pexa.Dll"));
    Sim sim;
    ASSERT_TRUE(sim.start("signature-encrypted.scn",
                          {QStringLiteral("--pexa-dir"), QString::fromStdString(link.v.baseFolder())}));
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xAA, 0, 0, "21"), 0);
    const auto r = link.wait(0xA7);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(r.rcd, 0) << sim.log();
    ASSERT_FALSE(pad.commands.empty());
    EXPECT_EQ(pad.commands.back(), "B");
    EXPECT_EQ(link.v.BmpData().substr(0, 2), "BM");
    EXPECT_EQ(link.v.BmpData().size(), 1086u);
    EXPECT_GT(link.v.SignData().size(), 22u);
}
#endif

TEST(TerminalLink, TransitRecordsAreHandedToTheCardStores)
{
    Sim sim;
    ASSERT_TRUE(sim.start("transit.scn"));
    Link link;
    std::vector<std::string> saved;
    bool accept = true;
    // Records each store name with the size of its data and returns accept, so the refusal case
    // below can flip it.
    link.v.SaveCardStore = [&](std::string_view store, std::string_view, std::string_view data) {
        saved.push_back(std::string(store) + ":" + std::to_string(data.size()));
        return accept;
    };
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xC6), 0);
    auto r = link.wait(0xC7);
    ASSERT_EQ(r.ret, 0) << r.error;
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].substr(0, 7), "TMONEY:");
    EXPECT_TRUE(link.saw("Receive TMoney Trans "));

    // A store that refuses the record: no event, the failure is told.
    accept = false;
    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xC6), 0);
    // A refused record raises no C7 event, so the 600 ms wait times out.
    r = link.wait(0xC7, 0, 0, 600);
    EXPECT_EQ(r.ret, -1);
    EXPECT_TRUE(link.saw("SaveTMoney Data Save Fail !"));

    link.v.ClearLastReply();
    ASSERT_EQ(link.request(0xC9), 0);
    r = link.wait(0xC8);
    ASSERT_EQ(r.ret, 0);
    // C9 is answered by C8 with rcd 1 and data "AB".
    EXPECT_EQ(r.rcd, 1);
    EXPECT_EQ(r.data, "AB");
}

TEST(TerminalLink, APortWhoseTerminalWentAwayIsClosedAndAWaitOnItEnds)
{
    // Held by pointer so the simulator can be destroyed in the middle of the wait.
    auto sim = std::make_unique<Sim>();
    ASSERT_TRUE(sim->start("faults.scn"));
    Link link;
    ASSERT_TRUE(link.open());
    // Waiting for an answer that never comes when the terminal is unplugged:
    // the wait ends as a break, not at its time-out, and the port is closed.
    ASSERT_EQ(link.request(0xE2), 0);
    // The zero-delay timer fires inside the wait and removes the terminal while the E2 request is
    // still pending.
    QTimer::singleShot(0, [&] { sim.reset(); });
    const auto r = link.wait(0xA0, 0, 0, 20000);
    EXPECT_EQ(r.ret, -2);
    EXPECT_EQ(r.error, "User Break");
    EXPECT_FALSE(link.v.Connected());
    EXPECT_NE(devicetest::readFile(link.v.mainLogPath()).find("[Port Lost]"), std::string::npos);
    // Nothing is written to a closed port; the next open finds the new terminal.
    std::string error;
    // With the port closed, the request fails with "Port Not Opened" instead of being written.
    EXPECT_EQ(link.v.ReqCmdA(0xC3, 0, 300, 1, error, "", 0), -1);
    EXPECT_EQ(error, "Port Not Opened");
    Sim again;
    ASSERT_TRUE(again.start("keypad.scn"));
    // Open works again on the same port once a new simulator is running.
    ASSERT_TRUE(link.open());
    ASSERT_EQ(link.request(0xC3), 0);
    EXPECT_EQ(link.wait(0xC5).data, "01012345678");
}
