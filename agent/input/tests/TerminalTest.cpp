// The input steps on the agent's real device I/O module, against the
// terminal simulator on the other end of a pseudo-terminal.

#include "TerminalSim.h"
#include "TestEnv.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "input/TGETDM.h"
#include "input/TiodmLink.h"
#include "platform/cp949.h"
#include "signature/BitmapWriter.h"
#include "signature/SignatureCanvas.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 9;

std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

class OnTerminal : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::Create();
        auto setup = config::GV().Setup().Write();
        setup->PAD_YN = "Y";
        setup->PAD_PORT = std::to_string(kPort);
        setup->PAD_SPEED = "115200";
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }

    // The simulator on `scenario`, then the agent's modules on its port.
    void start(const std::string& scenario, bool library = false)
    {
        io = std::make_unique<device::TIODM>(nullptr, false, library);
        QStringList extra;
        if (library) // the pad encrypts in the folder the agent's library decrypts in
            extra << QStringLiteral("--pexa-dir") << QString::fromStdString(io->PexaPosV().baseFolder());
        ASSERT_TRUE(sim.start(scenario, extra)) << scenario;
        io->PexaPosV().setFrameTimeoutMs(300);
        io->PostMessage = [this](int code, const std::string& text) { posted.emplace_back(code, text); };
        io->Reset();
        ASSERT_TRUE(io->PexaPosV().Connected());
        link = std::make_unique<input::TiodmLink>(*io);
        get = std::make_unique<input::TGETDM>(
            *link, waiter, customer,
            [this](int code, const std::string& text) { posted.emplace_back(code, text); });
        settings = input::SettingsFrom(config::GV().SetupCopy(), 30);
        tx.S[5] = "SIMTID01";
        tx.S[12] = "15000";
        tx.Req[1] = tx.Code = "D1";
        tx.InputTimeoutSec = tx.Counter = 20; // a stuck step fails the test instead of hanging it
    }
    // Acts as the customer once the step shows its window.
    void whenShown(const std::string& window, std::function<void()> act)
    {
        auto* timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, window, act] {
            if (customer.window == window) {
                act();
                timer->deleteLater();
                timer->stop();
            }
        });
        timer->start(5);
    }
    bool posted_(int code) const
    {
        for (const auto& p : posted)
            if (p.first == code)
                return true;
        return false;
    }

    devicetest::TerminalSim sim{kPort};
    std::unique_ptr<device::TIODM> io;
    std::unique_ptr<input::TiodmLink> link;
    std::unique_ptr<input::Waiter> waiterOwned = input::MakeAgentWaiter();
    input::Waiter& waiter = *waiterOwned;
    input::HeadlessCustomerSide customer;
    std::unique_ptr<input::TGETDM> get;
    std::vector<std::pair<int, std::string>> posted;
    input::InputSettings settings;
    transaction::Transaction tx;
    std::string reply;
};

TEST_F(OnTerminal, FallbackThenStripe)
{
    start(SIM_SCENARIO_DIR "/input-card-fallback.scn");
    ASSERT_EQ(get->GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[6], "MS0");
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[9].substr(0, 16), "4111111111111111");
    EXPECT_EQ(tx.CardBin, "411111");
    EXPECT_TRUE(posted_(1015));
    EXPECT_TRUE(posted_(1013));
}

TEST_F(OnTerminal, UnattendedFallbackGivesTheCardBack)
{
    start(SIM_SCENARIO_DIR "/input-card-unattended.scn");
    settings.TIT_YN = "Y";
    settings.DISP_YN = "Y";
    ASSERT_EQ(get->GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_TRUE(posted_(1016));
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_NE(std::find(customer.texts.begin(), customer.texts.end(),
                        cp("카드를 뽑아주십시오") + "\r\n\r\n" + cp("(MS카드 거래로 진행됩니다)")),
              customer.texts.end());
}

TEST_F(OnTerminal, NoCardOnTheUnattendedReaderThenIcCard)
{
    start(SIM_SCENARIO_DIR "/input-card-nocard.scn");
    settings.ED907_YN = "Y";
    ASSERT_EQ(get->GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_TRUE(posted_(1019));
    EXPECT_FALSE(posted_(1012));
    EXPECT_EQ(tx.S[6], "IC0");
    EXPECT_GT(tx.S[31].size(), 20u);
}

TEST_F(OnTerminal, ReaderErrorEndsTheStep)
{
    start(SIM_SCENARIO_DIR "/input-reader-error.scn");
    EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
    // The terminal's quote cannot break the reply.
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'" + cp("카드 오류 \\'E12\\'") + "'})");
    EXPECT_TRUE(posted_(1012));
}

TEST_F(OnTerminal, CardPulledOutAndInsertedAgain)
{
    start(SIM_SCENARIO_DIR "/input-card-removed.scn");
    ASSERT_EQ(get->GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_TRUE(posted_(1018));
    EXPECT_EQ(tx.S[6], "IC0");
}

TEST_F(OnTerminal, KeyedNumbersPinAndPassword)
{
    start(SIM_SCENARIO_DIR "/input-keypad.scn");
    settings.CASH_PAD_YN = "Y";
    ASSERT_EQ(get->GetCashNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[8], "@");
    EXPECT_EQ(tx.S[9], "01012345678");
    ASSERT_EQ(get->GetPIN(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[16], "SIMPINBLOCK0000000000000000000000");
    ASSERT_EQ(get->GetPASS(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[16], "4321");
}

TEST_F(OnTerminal, CashNumberKeyedOnTheScreen)
{
    start(SIM_SCENARIO_DIR "/input-keypad.scn");
    settings.DISP_YN = "Y";
    settings.CASH_PAD_YN = "N";
    whenShown("keyin", [this] { customer.KeyIn("7001234567"); });
    ASSERT_EQ(get->GetCashNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[9], "7001234567");
}

TEST_F(OnTerminal, PointCard)
{
    start(SIM_SCENARIO_DIR "/input-point-card.scn");
    ASSERT_EQ(get->GetPointCardNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[20], "A");
    EXPECT_EQ(tx.S[21].substr(0, 16), "9410000000000001");
}

TEST_F(OnTerminal, CashIcCard)
{
    start(SIM_SCENARIO_DIR "/input-cash-ic.scn");
    tx.Req[4] = "CASHICREQ";
    ASSERT_EQ(get->GetCashIC(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[19], "ISSUER0000000001");
    EXPECT_EQ(tx.S[11].substr(0, 13), "ACCOUNT-TEXT-");
    EXPECT_EQ(tx.S[9].substr(0, 14), "SIMACCOUNTDATA");
    EXPECT_EQ(io->PexaPosV().UseDevice(), 0);
}

TEST_F(OnTerminal, CancelAndTimeOutWhileWaitingForACard)
{
    start(SIM_SCENARIO_DIR "/input-sign-noack.scn"); // no rule for the card read: silence
    get->setTickMs(10);
    tx.InputTimeoutSec = tx.Counter = 3;
    EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kTimeOut);

    tx.InputTimeoutSec = tx.Counter = 0;
    QTimer::singleShot(30, QCoreApplication::instance(), [this] { tx.Cancel->Cancel(); });
    EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kUserCancel);

    tx.Cancel->Clear();
    tx.Counter = 0;
    settings.DISP_YN = "Y";
    whenShown("wait", [this] { EXPECT_TRUE(customer.PressCancel()); });
    EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kUserCancel);
}

TEST_F(OnTerminal, SignatureWithPenPackets)
{
    start(SIM_SCENARIO_DIR "/input-signature.scn");
    signature::SignatureCanvas canvas(300, 150);
    io->PexaPosV().setSignatureSink(&canvas);
    device::PexaApi api;
    std::string seenKey;
    api.DecryptDSC = [&](std::string_view key, std::string_view, std::string& out, const std::string&) {
        seenKey = std::string(key);
        out = canvas.BmpImage(); // what the pad drew
        return static_cast<int>(out.size());
    };
    io->PexaPosV().setPexaApi(api);
    settings.DISP_YN = "Y";
    ASSERT_EQ(get->GetSign(tx, settings, "", "", "", reply), 1) << reply;
    EXPECT_EQ(seenKey, "SIMTID01261213000000261213000000");
    EXPECT_EQ(tx.S[19], "Y");
    EXPECT_EQ(tx.S[30].substr(0, 7), "$1D4750");
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'" + tx.S[30] + "'})");
    // Two joined segments, a jump, and the pen-up when the signature came back.
    EXPECT_EQ(canvas.SignAD(),
              "0008T00040004T00170009T00170009T00340013F00340013T00430004T00510021F00510021");
    EXPECT_TRUE(canvas.Black(17, 9));
    EXPECT_EQ(io->LastSignKey(), "SIMTID01261213000000261213000000");
    io->PexaPosV().setSignatureSink(nullptr);
}

#ifdef HAVE_LIBPEXA
// The pad encrypts the strokes with the Pexa library; the agent decrypts the
// signature, answers with its bitmap, and "BM" writes that bitmap again from
// the record alone.
TEST_F(OnTerminal, EncryptedSignatureToBitmapFile)
{
    start(SIM_SCENARIO_DIR "/signature-encrypted.scn", true);
    signature::SignatureCanvas canvas(300, 150);
    io->PexaPosV().setSignatureSink(&canvas);
    ASSERT_EQ(get->GetSign(tx, settings, "", "", "BMP", reply), 1) << reply;
    const std::string bmp = io->PexaPosV().BmpData();
    ASSERT_EQ(bmp.size(), 1086u);
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'$" + common::BytesToHex(bmp) + "'})");
    EXPECT_EQ(canvas.BitmapData(), bmp);
    EXPECT_EQ(canvas.SignAD().substr(0, 4), "0007"); // three joined segments, then the pen-up

    auto write = signature::MakeBitmapWriter(signature::DecryptThrough(io->PexaPosV()));
    const std::string file = devicetest::tempRoot() + "/SIGN.BMP";
    ASSERT_TRUE(write(file, "0", tx.S[30]));
    auto written = signature::DecodeBmp(devicetest::readFile(file));
    auto shown = signature::DecodeBmp(bmp);
    ASSERT_TRUE(written && shown);
    EXPECT_EQ(*written, *shown);
    // Another key cannot open it.
    std::string forged = tx.S[30];
    forged[10] = forged[10] == '0' ? '1' : '0';
    EXPECT_FALSE(write(devicetest::tempRoot() + "/forged.bmp", "0", forged));
    io->PexaPosV().setSignatureSink(nullptr);
}
#endif

TEST_F(OnTerminal, PadThatNeverAcknowledges)
{
    start(SIM_SCENARIO_DIR "/input-sign-noack.scn");
    EXPECT_EQ(get->GetSign(tx, settings, "", "", "", reply), 0);
    EXPECT_EQ(reply.substr(0, 20), "({'SUC':'01','MSG':'");
    EXPECT_NE(reply, input::kUserCancel);
    EXPECT_EQ(tx.S[19], "N");
}

// The cash IC card with two devices on different routes: the card reader
// behind the reader gateway, the PIN pad behind the POS program's relay, and
// no serial port. The step carries each request of the reader to the pad and
// each answer of the pad back to the reader.
class OnTwoRelays : public OnTerminal
{
protected:
    void startRelays(const std::string& readerScenario, const std::string& padScenario)
    {
        ASSERT_TRUE(reader.start(readerScenario, {QStringLiteral("--gateway")}, false));
        ASSERT_TRUE(pad.start(padScenario, {QStringLiteral("--pos-relay")}, false));
        io = std::make_unique<device::TIODM>(nullptr, true, false); // a window for the relays
        ASSERT_EQ(io->PexaPosV().CommType(), 1);
        link = std::make_unique<input::TiodmLink>(*io);
        get = std::make_unique<input::TGETDM>(*link, waiter, customer, [](int, const std::string&) {});
        settings = input::SettingsFrom(config::GV().SetupCopy(), 30);
        tx.S[12] = "15000";
        tx.InputTimeoutSec = tx.Counter = 20;
        m_logFrom = devicetest::readFile(io->PexaPosV().mainLogPath()).size();
    }
    // A simulator's log of this run (a log file is appended to).
    static std::string thisRun(const devicetest::TerminalSim& sim)
    {
        const std::string log = sim.log();
        const size_t start = log.rfind(" START ");
        return start == std::string::npos ? log : log.substr(start);
    }
    // The requests a simulator was given, in order ("FB 06 09", ...).
    static std::vector<std::string> requests(const std::string& log)
    {
        std::vector<std::string> out;
        for (size_t at = log.find(" REQ "); at != std::string::npos; at = log.find(" REQ ", at + 1))
            out.push_back(log.substr(at + 5, 8));
        return out;
    }
    // The routes the device link was switched to, in order.
    std::vector<int> routes() const
    {
        const std::string log = devicetest::readFile(io->PexaPosV().mainLogPath()).substr(m_logFrom);
        const std::string tag = "[Set_UseDevice  ][";
        std::vector<int> out;
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1))
            out.push_back(std::atoi(log.c_str() + at + tag.size()));
        return out;
    }

    devicetest::TerminalSim reader{0}, pad{0};
    size_t m_logFrom = 0; // the component's log before this test
};

TEST_F(OnTwoRelays, CashIcCardReaderAndPinPadOnTheirOwnRoutes)
{
    startRelays(SIM_SCENARIO_DIR "/input-cash-ic-reader.scn", SIM_SCENARIO_DIR "/input-cash-ic-pad.scn");
    tx.Req[4] = "CASHICREQ";
    ASSERT_EQ(get->GetCashIC(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[19], "ISSUER0000000002");
    EXPECT_EQ(tx.S[11], "RELAYED-ACCOUNT-TEXT-000000000XYZ");
    EXPECT_EQ(tx.S[9].size(), 132u);
    EXPECT_EQ(tx.S[9].substr(0, 14), "SIMRELAYEDDATA");

    // All routes for the reader's request, the serial port and the POS
    // program's relay for each request going to the pad, the gateway for
    // each answer going back to the reader, all routes again at the end.
    EXPECT_EQ(routes(), (std::vector<int>{0, 5, 2, 0, 5, 2, 0, 0}));
    const std::string readerLog = thisRun(reader), padLog = thisRun(pad);
    EXPECT_EQ(requests(readerLog), (std::vector<std::string>{"FB 06 09", "FB 06 03", "FB 06 04"}));
    // The pad sees the first request too (it goes out on every route).
    EXPECT_EQ(requests(padLog), (std::vector<std::string>{"FB 06 09", "FB 06 03", "FB 06 04"}));
    EXPECT_NE(padLog.find("REQ FB 06 09 no rule"), std::string::npos);
    // What one device said reached the other.
    EXPECT_NE(padLog.find(common::BytesToHex("PINREQ")), std::string::npos);
    EXPECT_NE(padLog.find(common::BytesToHex("ACCOUNT-MENU")), std::string::npos);
    EXPECT_NE(readerLog.find(common::BytesToHex("SIMPINBLOCK-0001")), std::string::npos);
    EXPECT_NE(readerLog.find(common::BytesToHex("SIMACCOUNT-2")), std::string::npos);
    EXPECT_EQ(io->PexaPosV().UseDevice(), 0);
}

} // namespace
