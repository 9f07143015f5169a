// ui-screenshots OUTDIR: renders every window of the agent offscreen with
// demonstration data and writes one PNG per window (docs/windows.md).

#include "HistoryWindow.h"
#include "MainWindow.h"
#include "PasswordWindows.h"
#include "PromptWindows.h"
#include "SettingsWindow.h"
#include "SignWindow.h"
#include "config/TGV.h"
#include "platform/cp949.h"
#include "ui/QtCustomerSide.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>

namespace {

std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

QString g_out;

// Shows the widget and lets pending events run so it is laid out and painted. It then grabs it to
// "<g_out>/<name>.png" and hides it, so the next window starts alone. A failed save is only
// reported on stderr: the run goes on, and main still returns 0.
void Shot(QWidget* w, const char* name)
{
    w->show();
    QApplication::processEvents();
    const QString file = g_out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    if (!w->grab().save(file))
        std::fprintf(stderr, "cannot write %s\n", file.toStdString().c_str());
    w->hide();
}

// Builds demonstration record n with today's date and a time of day derived from n. For n=7 that
// is 9+7/6=10 hours, 49 minutes and 91%60=31 seconds, so "104931". Records 0, 4 and 8 get
// installment "03", only record 2 is flagged cancelled, and the approval number is 30012340+n. Tax
// is amount/11 in integer division: 12500 gives 1136.
storage::TranLogRecord Demo(int n, const char* code, const char* result, int64_t amount, const char* card,
                            const char* acquirer)
{
    storage::TranLogRecord r;
    // HostTime below is the concatenation of this date and the time, so both must be set first.
    r.TRYMD = QDate::currentDate().toString(QStringLiteral("yyMMdd")).toStdString();
    char hms[32];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d", 9 + n / 6, (n * 7) % 60, (n * 13) % 60);
    r.TRHMS = hms;
    r.HostTime = r.TRYMD + r.TRHMS;
    r.MakerCode = code;
    r.ResultCode = result;
    r.Tid = "10000001";
    r.TerminalCode = "7001";
    r.Installment = n % 4 == 0 ? "03" : "00";
    r.Amount = amount;
    r.Tax = amount / 11;
    r.AcquirerName = cp(acquirer);
    r.CardNumber = card;
    r.ApprovalNumber = std::to_string(30012340 + n);
    r.CashType = "00";
    r.DisplayMsg = cp("한도초과 카드사 문의");
    r.CancelFlag = n == 2 ? "Y" : "N";
    return r;
}

} // namespace

// The program needs OUTDIR as its single argument and exits with 2 without it. The outcome of each
// window shot is only reported, never returned.
int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ui-screenshots OUTDIR\n");
        return 2;
    }
    // The home folder and registry file point into a temporary folder, so the run writes nothing
    // outside it. The folder and its contents are removed when `home` leaves scope at the end of
    // main.
    QTemporaryDir home;
    setenv("ORVANTIS_HOME", home.path().toUtf8().constData(), 1);
    setenv("PEXA_REGISTRY", (home.path() + QStringLiteral("/registry.db")).toUtf8().constData(), 1);
    // The last argument 0 keeps a QT_QPA_PLATFORM the caller already set; only an unset one
    // becomes "offscreen". It must be set before QApplication is constructed below.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("NanumGothic"), 9));
    // Every Shot builds its path from this; mkpath creates the folder and any missing parents.
    g_out = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(g_out);

    // Log lines of the settings object are discarded. The object is created once here and
    // destroyed just before main returns.
    config::TGV::SetLogSink([](const std::string&) {});
    config::TGV& gv = config::TGV::Create();
    gv.SetSetting("DISP_HISTORY_YN", "Y");
    gv.SetSetting("MULTI_YN", "Y");
    gv.SetSetting("PAD_YN", "Y");
    gv.SetSetting("PAD_PORT", "3");
    gv.SetSetting("PRT_YN", "N");
    gv.SetSetting("DSC_YN", "D");
    {
        // The braces limit how long the write handle returned by Write() lives, before the next
        // access to the settings.
        auto ids = gv.Terminal().Write();
        ids->HwId = {"ORVPAD0000000042", "ORVRDR0000000007", ""};
        ids->IntegrityCheck = {"2026/12/13 09:00:02 : " + cp("무결성 정상  "), "", ""};
    }
    {
        // SHOP_COUNT "2" matches the two rows filled at keys 1 and 2 of the VAN table. The
        // settings window's RM()[0], used further down, relies on them.
        gv.Setup().Write()->SHOP_COUNT = "2";
        auto v = gv.Vans().Write();
        (*v)[1] = {"PEXA",
                   "10000001",
                   "ORVANTIS DEMO SHOP",
                   "1234567890",
                   "HONG GILDONG",
                   "02-123-4567",
                   "1 DEMO-RO JUNG-GU SEOUL",
                   "1",
                   "127.0.0.1",
                   "4120",
                   "N",
                   0};
        (*v)[2] = {"VEL",
                   "20000001",
                   "ORVANTIS DEMO SHOP",
                   "1234567890",
                   "HONG GILDONG",
                   "02-123-4567",
                   "1 DEMO-RO JUNG-GU SEOUL",
                   "1",
                   "127.0.0.1",
                   "4130",
                   "Y",
                   0};
    }

    ui::Modules m;
    m.gv = &gv;
    ui::MainWindow main(m);
    main.SetStatus(QStringLiteral("대기중"));
    Shot(&main, "TFSTART");

    // Each customer-side screen goes through the same sequence: shown, given a countdown value,
    // shot through Current(), then closed before the next one opens.
    ui::QtCustomerSide customer(gv.UI(), gv.ProgramPath, nullptr);
    input::CustomerSide::Handlers h;
    h.code = "D1";
    h.tid = "10000001";
    customer.SetHandlers(h);
    customer.ShowWait({}, cp("IC카드를 삽입하거나 카드를 읽혀 주세요"), cp("15,000 원"),
                      {0xFB, 0x11, 0x20, "00"});
    customer.ShowCounter(27);
    Shot(customer.Current(), "TFGetWait");
    customer.Close();
    customer.ShowKeyIn(cp("현금영수증 인식번호를 입력해주세요"), {});
    customer.KeyIn()->number()->setText(QStringLiteral("01012345678"));
    customer.ShowCounter(24);
    Shot(customer.Current(), "TFGetKeyIn");
    customer.Close();
    customer.ShowPin(cp("15,000 원"));
    customer.ShowCounter(18);
    Shot(customer.Current(), "TFGetPin");
    customer.Close();
    customer.ShowSign(cp("15,000 원"), false, false);
    ui::TFGetSign* sign = customer.SignWindow();
    // The sign window is prepared again directly and shown, so the pad exists and has a size
    // before the strokes are sent to it.
    sign->prepare(QStringLiteral("15,000 원"), true, false, "10000001");
    sign->show();
    ui::SignPad* pad = sign->pad();
    // Draws one stroke: a press at (40,100), then moves every 6 pixels from x=40 to x=260 along
    // y=75+35·sin(x/18), then a release at (260,80). At x=40 the sine is about 0.796, giving y=102
    // after truncation.
    QTest::mousePress(pad, Qt::LeftButton, {}, QPoint(40, 100));
    for (int x = 40; x <= 260; x += 6)
        QTest::mouseMove(pad, QPoint(x, 75 + static_cast<int>(35 * std::sin(x / 18.0))));
    QTest::mouseRelease(pad, Qt::LeftButton, {}, QPoint(260, 80));
    pad->stopIdle();
    customer.ShowCounter(25);
    Shot(sign, "TFGetSign");
    customer.Close();

    ui::TFPass pass;
    pass.edit()->setText(QStringLiteral("907358"));
    Shot(&pass, "TFPass");
    ui::TFChPass change(gv);
    Shot(&change, "TFChPass");

    ui::SettingsServices svc;
    svc.listPorts = [] { return std::vector<std::string>{"1", "3", "4"}; };
    {
        // The settings window has its own scope, so it and the two dialogs built on it are
        // destroyed before the history part. setResult(0) marks it as not accepted.
        ui::TFSET01 set(gv, svc);
        Shot(&set, "TFSET01");
        ui::TFDown down(set, nullptr);
        down.id->setText(QStringLiteral("1234567890"));
        down.pass->setText(QStringLiteral("10000001"));
        down.tel->setText(QStringLiteral("02.123.4567"));
        Shot(&down, "TFDown");
        // RM()[0] exists because two shops were seeded above.
        ui::TFAddVAN add(set, set.RM()[0], nullptr);
        add.van->setCurrentText(QStringLiteral("QUENTR"));
        Shot(&add, "TFAddVAN");
        set.setResult(0);
    }

    // Ten records go into the log: acquirers cycle with i%3, and amounts run from 10000 to 32500
    // in steps of 2500. Only record 5 gets result "8035"; all others get "0000". The insert
    // results are ignored.
    const char* acquirers[] = {"오르카드", "한빛카드", "누리카드"};
    const char* codes[] = {"D1", "D1", "D1", "B1", "D4", "D1", "M1", "D1", "B3", "D1"};
    for (int i = 0; i < 10; ++i)
        (void)gv.DB().InsertTranLog(Demo(i, codes[i], i == 5 ? "8035" : "0000", 10000 + 2500 * i,
                                         "94101234****5678", acquirers[i % 3]));
    ui::TFHistory history(gv, 15700);
    history.showDetail(0);
    Shot(&history, "TFHistory");
    // Detail 5 is the record with the non-"0000" result, hence the shot's name.
    history.showDetail(5);
    Shot(&history, "TFHistory-refused");
    history.showResult(120, "({'SUC':'00','RS04':'0000'})", "000000", "000000");
    Shot(&history, "TFHistory-cancelled");
    config::TGV::Destroy();
    return 0;
}
