// A whole sale through the dispatcher and the payment flow with the customer
// windows: the wait window while the terminal reads the card, the customer
// signs on the screen with the mouse, the PEXA host simulator approves, and
// the signature is stored and opens with the Pexa library. Then the history
// window shows the row and cancels it through the request socket: the same
// flow, the same windows, the host's answer, the row marked.

#include "HistoryWindow.h"
#include "PexaHostProcess.h"
#include "PromptWindows.h"
#include "TerminalSim.h"
#include "UiTestEnv.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "input/TGETDM.h"
#include "input/TiodmLink.h"
#include "intake/ApprovalReply.h"
#include "intake/TPROCDM.h"
#include "intake/TTCPDM.h"
#include "transaction/ApprovalFlows.h"
#include "transaction/PaymentFlow.h"
#include "transaction/VanLibraries.h"
#include "ui/QtCustomerSide.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 12;

TEST(SaleWithWindows, SignedOnTheScreenAndApproved)
{
    config::TGV::SetLogSink([](const std::string&) {});
    config::TGV& gv = config::TGV::Create();
    const std::string root = devicetest::tempRoot();
    uitest::PexaHost host;
    ASSERT_TRUE(host.start(root + "/sale-host", gv.VanPexaPath)) << host.output;
    {
        auto s = gv.Setup().Write();
        s->PAD_YN = "Y";
        s->PAD_PORT = std::to_string(kPort);
        s->PAD_SPEED = "115200";
        s->DSC_YN = "D";
        s->SHOP_COUNT = "1";
    }
    {
        auto rows = gv.Vans().Write();
        (*rows)[1].VAN = "PEXA";
        (*rows)[1].TID = "1000000002";
        (*rows)[1].BUSID = "1234567890";
        (*rows)[1].VAN_RATE = "1";
        (*rows)[1].VAN_IP = "127.0.0.1";
        (*rows)[1].VAN_PORT = std::to_string(host.approvalPort);
        (*rows)[1].TCP_YN = "N";
    }

    device::TIODM io(nullptr, false, true);
    devicetest::TerminalSim sim(kPort);
    ASSERT_TRUE(sim.start(UI_SCENARIO_DIR "/sale-screen.scn"));
    io.PexaPosV().setFrameTimeoutMs(300);
    io.Reset();
    ASSERT_TRUE(io.PexaPosV().Connected());
    input::TiodmLink link(io);
    auto waiter = input::MakeAgentWaiter();
    ui::QtCustomerSide customer(gv.UI(), gv.ProgramPath, &io);
    input::TGETDM get(link, *waiter, customer);

    transaction::VanLibraries vans;
    transaction::PaymentContext ctx;
    ctx.gv = &gv;
    ctx.pexa = &io.PexaPosV().pexaApi();
    ctx.vans = &vans;
    ctx.libraryFolder = io.PexaPosV().baseFolder();
    ctx.runStep = [&](uint8_t step, transaction::Transaction& tx, std::string& reply) {
        const input::InputSettings s = input::SettingsFrom(gv.SetupCopy(), 60);
        switch (step) {
        case transaction::kReadCard:
            return get.GetCardNo(tx, s, reply) == 1;
        case transaction::kSignature:
            return get.GetSign(tx, s, "", "", "", reply) == 1;
        case transaction::kPin:
            return get.GetPIN(tx, s, reply) == 1;
        default:
            return true;
        }
    };
    ctx.release = [](transaction::Transaction&, const transaction::Release&) {};
    ctx.buildReply = [&gv](transaction::Transaction& tx) {
        intake::ReplySettings rs;
        rs.businessNumber = gv.ShopRowCopy(tx.VanIdx).BUSID;
        return intake::BuildApprovalReply(tx, rs);
    };
    ctx.printReceipt = [](const transaction::Transaction&) { return 0; };
    intake::TPROCDM proc;
    proc.SetTransactionFlow([&ctx](transaction::Transaction& tx, const std::string&, std::string& reply) {
        transaction::RunPayment(tx, ctx, reply);
        return true;
    });

    // The customer: sees the wait window's title, then signs on the screen.
    QString waitTitle;
    int signatures = 0;
    auto watch = std::make_unique<uitest::ShowWatch>([&] {
        QWidget* w = customer.Current();
        if (!w || !w->isVisible())
            return false;
        if (w->objectName() == QStringLiteral("TFGetWait") && waitTitle.isEmpty())
            waitTitle = w->findChild<QLabel*>(QStringLiteral("Lab_Title"))->text();
        if (w->objectName() == QStringLiteral("TFGetSign") &&
            w->findChild<QWidget*>(QStringLiteral("BT_OK"))->isVisible()) {
            ++signatures;
            QWidget* pad = w->findChild<QWidget*>(QStringLiteral("PexaDSC"));
            QTest::mousePress(pad, Qt::LeftButton, {}, QPoint(20, 120));
            for (int x = 20; x <= 280; x += 10)
                QTest::mouseMove(pad, QPoint(x, 120 - x / 3));
            QTest::mouseRelease(pad, Qt::LeftButton, {}, QPoint(280, 30));
            QTest::mouseClick(w->findChild<QWidget*>(QStringLiteral("BT_OK")), Qt::LeftButton);
        }
        return false; // the customer stays for the whole sale
    });

    std::string reply;
    proc.Process("REQ=D1^00^60000^0^^^^^^^^30", reply);
    EXPECT_NE(reply.find("'SUC':'00'"), std::string::npos) << reply;
    EXPECT_NE(reply.find("'RS04':'0000'"), std::string::npos) << reply;
    EXPECT_EQ(waitTitle, QStringLiteral("신용 승인"));
    EXPECT_EQ(signatures, 1);

    // The signature the window made is in the table under its key, as a pad
    // signature is, and the library opens it.
    const std::string key = io.LastSignKey();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.substr(0, 8), "10000000");
    auto stored = gv.SelectDB_Sign(key);
    ASSERT_TRUE(stored.has_value());
    ASSERT_FALSE(stored->empty());
    std::string bmp;
    EXPECT_GE(
        io.PexaPosV().pexaApi().DecryptDSC(key, common::HexToBytes(*stored), bmp, io.PexaPosV().baseFolder()),
        0);
    EXPECT_EQ(bmp.size(), 1086u);

    // The history: today's row, cancelled through the agent's request socket.
    intake::TTCPDM tcp;
    tcp.SetDispatcher(&proc);
    intake::TTCPDM::Options options;
    options.port = 0;
    ASSERT_TRUE(tcp.Start(options));
    ui::TFHistory history(gv, tcp.Port());
    ASSERT_EQ(history.rows().size(), 1u);
    EXPECT_EQ(history.control<QTableWidget>("DBGrid1")->item(0, 1)->text(), QStringLiteral("신용 승인"));
    EXPECT_EQ(history.rows()[0].Amount, 60000);
    bool shown = false;
    devicetest::EventWait result;
    history.ask = [](const QString&) { return true; };
    history.onResult = [&shown, wake = result.waker()] {
        shown = true;
        wake();
    };
    waitTitle.clear();
    history.doubleClick(0);
    ASSERT_TRUE(result.until([&] { return shown; }, 30000));
    EXPECT_EQ(history.control<QLabel>("lb_ApprovalTitle")->text(),
              QStringLiteral("해당 거래가 취소되었습니다."))
        << history.control<QLabel>("lb_ApprovalDetail")->text().toStdString();
    EXPECT_EQ(waitTitle, QStringLiteral("신용 반품")) << "the cancellation ran through the customer windows";
    auto rows = gv.DB().SelectTranLogPage(history.rows()[0].TRYMD, history.rows()[0].TRYMD, 0, 25);
    ASSERT_TRUE(rows.has_value());
    int cancelled = 0;
    for (const auto& r : *rows)
        if (r.MakerCode == "D1")
            cancelled += r.CancelFlag == "Y" ? 1 : 0;
    EXPECT_EQ(cancelled, 1);
    tcp.Stop();
    watch.reset();
    config::TGV::Destroy();
}

} // namespace
