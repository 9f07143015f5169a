// The customer's windows in the input steps, on the agent's real device I/O
// module against the terminal simulator, driven offscreen with QTest.

#include "MainWindow.h"
#include "PromptWindows.h"
#include "SignWindow.h"
#include "TerminalSim.h"
#include "UiTestEnv.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "input/TGETDM.h"
#include "input/TiodmLink.h"
#include "intake/TPROCDM.h"
#include "platform/cp949.h"
#include "platform_testutil.h"
#include "signature/SignatureCanvas.h"
#include "ui/QtCustomerSide.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 11;
const std::string kSilent = UI_SCENARIO_DIR "/silent-reader.scn";

std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

class CustomerWindows : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string& line) { logLines().push_back(line); });
        config::TGV::Create();
        auto s = config::GV().Setup().Write();
        s->PAD_YN = "Y";
        s->PAD_PORT = std::to_string(kPort);
        s->PAD_SPEED = "115200";
        s->DISP_YN = "Y";
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }
    static std::vector<std::string>& logLines()
    {
        static std::vector<std::string> lines;
        return lines;
    }

    void start(const std::string& scenario, bool library = false)
    {
        io = std::make_unique<device::TIODM>(nullptr, false, library);
        QStringList extra;
        if (library)
            extra << QStringLiteral("--pexa-dir") << QString::fromStdString(io->PexaPosV().baseFolder());
        ASSERT_TRUE(sim.start(scenario, extra)) << scenario;
        io->PexaPosV().setFrameTimeoutMs(300);
        io->Reset();
        ASSERT_TRUE(io->PexaPosV().Connected());
        link = std::make_unique<input::TiodmLink>(*io);
        customer = std::make_unique<ui::QtCustomerSide>(layout, config::GV().ProgramPath, io.get());
        get = std::make_unique<input::TGETDM>(*link, *waiter, *customer);
        get->setTickMs(40);
        settings = input::SettingsFrom(config::GV().SetupCopy(), 30);
        settings.DISP_YN = "Y";
        tx.S[5] = "SIMTID01";
        tx.S[12] = "15000";
        tx.Req[1] = tx.Code = "D1";
        tx.InputTimeoutSec = 20;
    }
    // Acts as the customer once `window` is on the screen.
    void whenShown(std::function<QWidget*()> window, std::function<void(QWidget*)> act)
    {
        watches.push_back(std::make_unique<uitest::ShowWatch>([window, act] {
            QWidget* w = window();
            if (!w || !w->isVisible())
                return false;
            act(w);
            return true;
        }));
    }
    template <class T> static T* child(QWidget* w, const char* name)
    {
        T* c = w->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(c, nullptr) << name;
        return c;
    }

    config::UiLayout layout; // built-in look unless a test skins it
    devicetest::TerminalSim sim{kPort};
    std::unique_ptr<device::TIODM> io;
    std::unique_ptr<input::TiodmLink> link;
    std::unique_ptr<input::Waiter> waiter = input::MakeAgentWaiter();
    std::unique_ptr<ui::QtCustomerSide> customer;
    std::unique_ptr<input::TGETDM> get;
    input::InputSettings settings;
    transaction::Transaction tx;
    std::string reply;
    std::vector<std::unique_ptr<uitest::ShowWatch>> watches; // ended first
};

// The wait window's title by code, its count-down, and each way of cancelling.
TEST_F(CustomerWindows, WaitWindowTitleCountDownAndCancel)
{
    struct Case
    {
        const char* how;
        const char* code;
        const char* title;
    };
    const Case cases[] = {
        {"button", "D2", "당일 신용 반품"}, {"escape", "B1", "현금 승인"}, {"CC", "U4", "은련 반품"}};
    start(kSilent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        tx.Code = tx.Req[1] = c.code;
        tx.Counter = 0;
        tx.Cancel->Clear();
        QString title;
        std::vector<QString> counts;
        whenShown([this] { return customer->Current(); },
                  [&](QWidget* w) {
                      title = child<QLabel>(w, "Lab_Title")->text();
                      // Let the count-down run a few ticks, then cancel; each tick
                      // paints its number at once.
                      auto* label = child<QLabel>(w, "lb_Timer");
                      ASSERT_TRUE(devicetest::EventWait()
                                      .onEvent(label, QEvent::Paint)
                                      .until(
                                          [&] {
                                              if (counts.empty() || counts.back() != label->text())
                                                  counts.push_back(label->text());
                                              return counts.size() >= 3;
                                          },
                                          3000));
                      if (std::string(c.how) == "button")
                          QTest::mouseClick(child<QWidget>(w, "BT_CLOSE"), Qt::LeftButton);
                      else if (std::string(c.how) == "escape")
                          QTest::keyClick(w, Qt::Key_Escape);
                      else
                          tx.Cancel->Cancel(); // "CC" from the POS
                  });
        EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
        EXPECT_EQ(reply, input::kUserCancel);
        EXPECT_EQ(title, QString::fromUtf8(c.title));
        ASSERT_GE(counts.size(), 3u);
        EXPECT_EQ(counts[0], QStringLiteral("20"));
        EXPECT_LT(counts.back().toInt(), 20);
        EXPECT_EQ(customer->Current(), nullptr) << "closed at the end of the step";
        EXPECT_FALSE(customer->Wait()->isVisible());
    }
}

// The wait window's card button sends the card read again and starts the
// count-down from the wait seconds; closing the window gives the terminal
// back to idle (F6).
TEST_F(CustomerWindows, CardButtonReadsAgainAndRestartsTheCountDown)
{
    start(kSilent);
    QString before, after;
    whenShown(
        [this] { return customer->Current(); },
        [&](QWidget* w) {
            auto* label = child<QLabel>(w, "lb_Timer");
            ASSERT_TRUE(
                devicetest::EventWait()
                    .onEvent(label, QEvent::Paint)
                    .until([&] { return label->text().toInt() > 0 && label->text().toInt() <= 17; }, 3000));
            before = label->text();
            QTest::mouseClick(child<QWidget>(w, "BT_INPUTCARD"), Qt::LeftButton);
            // The next tick counts down from the wait seconds again.
            devicetest::EventWait()
                .onEvent(label, QEvent::Paint)
                .until([&] { return label->text().toInt() > before.toInt(); }, 3000);
            after = label->text();
            ASSERT_TRUE(platform::testutil::waitForFiles(
                {sim.logPath()},
                [&] {
                    const std::string log = sim.log();
                    return log.find("REQ FB 11 20") != log.rfind("REQ FB 11 20");
                },
                3000))
                << sim.log();
            QTest::keyClick(w, Qt::Key_Escape);
        });
    EXPECT_EQ(get->GetCardNo(tx, settings, reply), 0);
    EXPECT_LE(before.toInt(), 17);
    EXPECT_GE(after.toInt(), 18);
    EXPECT_TRUE(platform::testutil::waitForFileContaining(sim.logPath(), "REQ F6", 3000)) << sim.log();
}

// A device command with the wait window ("CR" field 9): the title and the
// message come from the request, split at "|".
TEST_F(CustomerWindows, DeviceCommandWindowShowsTheRequestsTexts)
{
    start(kSilent);
    tx.Code = tx.Req[1] = "CR";
    QString title, message;
    whenShown([this] { return customer->Current(); },
              [&](QWidget* w) {
                  title = child<QLabel>(w, "Lab_Title")->text();
                  message = child<QLabel>(w, "Pan_Mess1")->text();
                  QTest::mouseClick(child<QWidget>(w, "BT_CLOSE"), Qt::LeftButton);
              });
    std::string error, hex, data;
    EXPECT_EQ(get->SndRcvCmd(tx, settings, 0xC3, 0, true, error, hex, data,
                             cp("번호 입력|단말기에 입력해 주세요"), 20, "", 0),
              -1);
    EXPECT_EQ(title, QStringLiteral("번호 입력"));
    EXPECT_EQ(message, QStringLiteral("단말기에 입력해 주세요"));
}

// "D2" has no PIN title: the PIN window keeps the one it had.
TEST_F(CustomerWindows, PinWindowKeepsItsTitleForCodesWithoutOne)
{
    start(kSilent);
    input::CustomerSide::Handlers h;
    h.code = "D1";
    customer->SetHandlers(h);
    customer->ShowPin(input::AmountText("15000"));
    EXPECT_EQ(customer->Pin()->title()->text(), QStringLiteral("신용 승인"));
    EXPECT_EQ(customer->Pin()->findChild<QLabel*>(QStringLiteral("lbAmount"))->text(),
              QStringLiteral("15,000 원"));
    customer->Close();
    h.code = "D2";
    customer->SetHandlers(h);
    customer->ShowPin({});
    EXPECT_EQ(customer->Pin()->title()->text(), QStringLiteral("신용 승인"));
    EXPECT_FALSE(customer->Pin()->findChild<QLabel*>(QStringLiteral("lbAmount"))->isVisible());
    customer->Close();
}

// The number pad: five digits are not a number, six are delivered; the pad
// closes; "010" may carry the text to 15 characters and then nothing is added.
TEST_F(CustomerWindows, NumberPadDeliversOnlyNumbersLongerThanFive)
{
    start(kSilent);
    settings.CASH_PAD_YN = "N";
    bool stillOpenAfterFive = false;
    whenShown([this] { return customer->Current(); },
              [&](QWidget* w) {
                  auto* edit = child<QLineEdit>(w, "EDT_NUM");
                  for (const char* key : {"BT_4", "BT_8", "BT_2", "BT_1", "BT_3"})
                      QTest::mouseClick(child<QWidget>(w, key), Qt::LeftButton);
                  QTest::keyClick(edit, Qt::Key_A); // not a digit: ignored
                  QTest::keyClick(edit, Qt::Key_Return);
                  QCoreApplication::processEvents();
                  stillOpenAfterFive = w->isVisible() && edit->text() == QStringLiteral("48213");
                  QTest::keyClick(edit, Qt::Key_0);
                  QTest::keyClick(edit, Qt::Key_Return);
              });
    ASSERT_EQ(get->GetCashNo(tx, settings, reply), 1) << reply;
    EXPECT_TRUE(stillOpenAfterFive);
    EXPECT_EQ(tx.S[transaction::send::InputData], "482130");
    EXPECT_EQ(tx.S[transaction::send::InputType], "@");
    EXPECT_FALSE(customer->KeyIn()->isVisible());

    ui::TFGetKeyIn* pad = customer->KeyIn();
    pad->number()->setText(QStringLiteral("123456789012"));
    pad->pressKey(QStringLiteral("010"));
    EXPECT_EQ(pad->number()->text().size(), 15);
    pad->pressKey(QStringLiteral("7"));
    EXPECT_EQ(pad->number()->text(), QStringLiteral("123456789012010"));
    pad->backspace();
    EXPECT_EQ(pad->number()->text().size(), 14);
}

// Esc on the number pad cancels the step.
TEST_F(CustomerWindows, NumberPadEscapeCancels)
{
    start(kSilent);
    whenShown([this] { return customer->Current(); },
              [&](QWidget* w) { QTest::keyClick(child<QLineEdit>(w, "EDT_NUM"), Qt::Key_Escape); });
    EXPECT_EQ(get->GetCashNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kUserCancel);
}

// A skin whose background cannot be read: the window is placed as the skin
// says, keeps its built-in background, and the file is logged once.
TEST_F(CustomerWindows, SkinWithAMissingPictureKeepsTheBuiltInLook)
{
    const std::string folder = devicetest::tempRoot() + "/skin";
    QDir().mkpath(QString::fromStdString(folder));
    QImage close(20, 20, QImage::Format_RGB32);
    close.fill(Qt::red);
    ASSERT_TRUE(close.save(QString::fromStdString(folder + "/close.png")));
    layout.MAIN.use = true;
    layout.MAIN.images = {{"IMAGE_INSERTIC_FILE", "missing.png"}, {"IMAGE_CLOSE_FILE", "close.png"}};
    layout.MAIN.numbers = {{"TOP", 30},
                           {"LEFT", 40},
                           {"WIDTH", 500},
                           {"HEIGHT", 420},
                           {"EXIT_BUTTON_TOP", 5},
                           {"EXIT_BUTTON_LEFT", 470},
                           {"EXIT_BUTTON_WIDTH", 20},
                           {"EXIT_BUTTON_HEIGHT", 20}};
    ui::QtCustomerSide side(layout, folder, nullptr);
    logLines().clear();
    for (int i = 0; i < 2; ++i) {
        side.ShowWait({}, cp("카드를 삽입해 주세요"), {}, {});
        side.Close();
    }
    ui::TFGetWait* w = side.Wait();
    EXPECT_EQ(w->pos(), QPoint(40, 30));
    EXPECT_EQ(w->size(), QSize(500, 420));
    EXPECT_EQ(w->findChild<QWidget*>(QStringLiteral("BT_CLOSE"))->geometry(), QRect(470, 5, 20, 20));
    EXPECT_TRUE(w->findChild<QLabel*>(QStringLiteral("Img_main"))->pixmap().isNull());
    int told = 0;
    for (const auto& line : logLines())
        told += line.find("missing.png") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1);
    // A second window of the same skin does not log the file again.
    ui::QtCustomerSide again(layout, folder, nullptr);
    again.Wait();
    told = 0;
    for (const auto& line : logLines())
        told += line.find("missing.png") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1);
}

// A signature drawn on the screen with the mouse: protected by the Pexa
// library, answered to the step, stored in the signature table, and opened
// again by the library under its own key.
TEST_F(CustomerWindows, OnScreenSignatureIsStoredAndOpensWithTheLibrary)
{
    start(kSilent, true);
    ASSERT_TRUE(io->PexaPosV().pexaApi().EncryptDSC) << "the Pexa library is next to the test";
    settings.DSC_YN = "D";
    whenShown([this] { return customer->Current(); },
              [&](QWidget* w) {
                  QWidget* pad = child<QWidget>(w, "PexaDSC");
                  QTest::mousePress(pad, Qt::LeftButton, {}, QPoint(30, 30));
                  for (int x = 30; x <= 270; x += 20)
                      QTest::mouseMove(pad, QPoint(x, 30 + (x % 80)));
                  QTest::mouseRelease(pad, Qt::LeftButton, {}, QPoint(270, 100));
                  QTest::mouseClick(child<QWidget>(w, "BT_OK"), Qt::LeftButton);
              });
    ASSERT_EQ(get->GetSign(tx, settings, {}, {}, "SIGN", reply), 1) << reply;
    const std::string record = tx.S[transaction::send::SignData];
    ASSERT_EQ(record.rfind("$1D4750", 0), 0u) << record.substr(0, 20);
    EXPECT_EQ(tx.S[transaction::send::SignYn], "Y");
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'" + record + "'})");
    const std::string key = common::HexToBytes(std::string_view(record).substr(7, 64));
    EXPECT_EQ(key.substr(0, 8), "SIMTID01");

    // Stored as the pad's signatures are: the data under the key.
    auto stored = config::GV().SelectDB_Sign(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, record.substr(115));

    // The library opens it: a bitmap with ink in it.
    const std::string data = common::HexToBytes(std::string_view(record).substr(115));
    std::string bmp;
    ASSERT_GE(io->PexaPosV().pexaApi().DecryptDSC(key, data, bmp, io->PexaPosV().baseFolder()), 0);
    auto pixels = signature::DecodeBmp(bmp);
    ASSERT_TRUE(pixels.has_value());
    int black = 0;
    for (int y = 0; y < signature::kBitmapHeight; ++y)
        for (int x = 0; x < signature::kBitmapWidth; ++x)
            black += ((*pixels)[static_cast<size_t>(y * 16 + x / 8)] & (0x80 >> (x % 8))) == 0 ? 1 : 0;
    EXPECT_GT(black, 40);
}

// Pen up and nothing more: the signature completes by itself after the idle time.
TEST_F(CustomerWindows, OnScreenSignatureCompletesAfterThePenRests)
{
    start(kSilent, true);
    settings.DSC_YN = "D";
    tx.InputTimeoutSec = 200; // 8 s of 40 ms ticks: longer than the idle second
    whenShown([this] { return customer->Current(); },
              [&](QWidget* w) {
                  QWidget* pad = child<QWidget>(w, "PexaDSC");
                  QTest::mousePress(pad, Qt::LeftButton, {}, QPoint(50, 50));
                  QTest::mouseMove(pad, QPoint(200, 120));
                  QTest::mouseRelease(pad, Qt::LeftButton, {}, QPoint(200, 120));
              });
    ASSERT_EQ(get->GetSign(tx, settings, {}, {}, "SIGN", reply), 1) << reply;
    EXPECT_EQ(tx.S[transaction::send::SignYn], "Y");
}

// Signing on the pad: what the terminal draws shows on the window as well,
// and still reaches the device component's own drawing; closing the window
// gives the component its drawing back.
TEST_F(CustomerWindows, PadSignatureIsMirroredOnTheWindow)
{
    start(kSilent);
    signature::SignatureCanvas canvas;
    io->PexaPosV().setSignatureSink(&canvas);
    input::CustomerSide::Handlers h;
    h.code = "D1";
    customer->SetHandlers(h);
    ASSERT_TRUE(customer->ShowSign(input::AmountText("60000"), false, false));
    device::SignatureSink* sink = io->PexaPosV().signatureSink();
    ASSERT_NE(sink, &canvas);
    sink->WorkData("P0010001000400020");
    sink->WorkData("P0040002000800030");
    EXPECT_EQ(canvas.SignAD().substr(0, 4), "0004");
    const QImage& screen = customer->SignWindow()->pad()->screen();
    int black = 0;
    for (int x = 0; x < screen.width(); ++x)
        for (int y = 0; y < screen.height(); ++y)
            black += qGray(screen.pixel(x, y)) < 128 ? 1 : 0;
    EXPECT_GT(black, 40);
    customer->Close();
    EXPECT_EQ(io->PexaPosV().signatureSink(), &canvas);
    io->PexaPosV().setSignatureSink(nullptr);
}

// Without the device module there is nothing to protect a signature with:
// the step answers that signing on the screen is not available.
TEST_F(CustomerWindows, OnScreenSigningNeedsTheDeviceModule)
{
    ui::QtCustomerSide side(layout, config::GV().ProgramPath, nullptr);
    EXPECT_FALSE(side.ShowSign("1,000", true, false));
    EXPECT_TRUE(side.ShowSign("1,000", false, true));
    EXPECT_TRUE(side.SignWindow()->findChild<QWidget*>(QStringLiteral("BT_NOSIGN"))->isVisible());
    EXPECT_FALSE(side.SignWindow()->findChild<QWidget*>(QStringLiteral("BT_OK"))->isVisible());
    side.Close();
}

// While a sale waits for the card, the main window's identification timer
// sends nothing (its reply would replace the one the step waits for); once
// the dispatcher is idle again it asks the terminal.
TEST_F(CustomerWindows, TimersAreQuietWhileASaleWaitsForTheCard)
{
    start(kSilent);
    config::TGV& gv = config::GV();
    gv.Setup().Write()->SHOP_COUNT = "1";
    {
        auto rows = gv.Vans().Write();
        (*rows)[1].VAN = "PEXA";
        (*rows)[1].TID = "SIMTID01";
        (*rows)[1].VAN_RATE = "1";
    }
    gv.Terminal().Write()->HwId = {};
    intake::TPROCDM proc;
    ui::Modules m;
    m.gv = &gv;
    m.io = io.get();
    m.busy = [&proc] { return proc.Busy(); };
    ui::MainWindow main(m);
    main.hwTimer().setInterval(20);
    int ticksWhileWaiting = 0;
    proc.SetTransactionFlow([&](transaction::Transaction& sale, const std::string&, std::string& out) {
        main.hwTimer().start();
        whenShown([this] { return customer->Current(); },
                  [&](QWidget* w) {
                      // Let the timer tick a good number of times, then cancel.
                      QObject::connect(&main.hwTimer(), &QTimer::timeout, w, [&] { ++ticksWhileWaiting; });
                      devicetest::EventWait()
                          .on(&main.hwTimer(), &QTimer::timeout)
                          .until([&] { return ticksWhileWaiting >= 10; }, 5000);
                      QTest::mouseClick(child<QWidget>(w, "BT_CLOSE"), Qt::LeftButton);
                  });
        get->GetCardNo(sale, settings, out);
        return true;
    });
    proc.Process("REQ=D1^00^15000^0^^^^^^^^20", reply);
    EXPECT_EQ(reply, input::kUserCancel);
    EXPECT_GE(ticksWhileWaiting, 10);
    EXPECT_EQ(sim.log().find("REQ FB 11 02"), std::string::npos) << sim.log();
    // Idle again: the next tick asks the terminal for its identification.
    ASSERT_TRUE(platform::testutil::waitForFileContaining(sim.logPath(), "REQ FB 11 02", 5000)) << sim.log();
    main.hwTimer().stop();
}

} // namespace
