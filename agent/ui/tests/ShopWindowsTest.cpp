// The shop's windows offscreen against the real settings module, the Pexa
// library and the PEXA host simulator: the password prompt and change, every
// setting saved and read back by Python's configparser, the reload on close,
// the VAN table, the merchant download, VAN registration and the main window.

#include "MainWindow.h"
#include "PasswordWindows.h"
#include "PexaHostProcess.h"
#include "SettingsWindow.h"
#include "TestEnv.h"
#include "common/ini.h"
#include "config/TGV.h"
#include "device/PexaLibrary.h"
#include "pexa/pexa.h"
#include "platform/cp949.h"
#include "transaction/TAPPRODM.h"
#include "ui/Windows.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>

namespace {

// OPTION.ini or SHOP.ini as Python's configparser reads it (CP949).
std::map<std::string, std::string> ReadIni(const std::string& file, const std::string& section)
{
    // Runs python3 to read the file. Keys keep their case, since optionxform=str. `%` is taken
    // literally, since there is no interpolation. Duplicates are tolerated, since strict=False. A
    // missing section prints nothing, so the map comes back empty. If python3 has not finished
    // within 20 s, the test fails, but whatever was printed is still parsed.
    QProcess py;
    py.start(QStringLiteral("python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import configparser,sys\n"
                             "c=configparser.ConfigParser(interpolation=None,strict=False)\n"
                             "c.optionxform=str\n"
                             "c.read(sys.argv[1],encoding='cp949')\n"
                             "s=sys.argv[2]\n"
                             "[print(k+'='+v) for k,v in (c[s].items() if s in c else [])]\n"),
              QString::fromStdString(file), QString::fromStdString(section)});
    EXPECT_TRUE(py.waitForFinished(20000));
    std::map<std::string, std::string> out;
    // Each line is split at its first '=', so values containing '=' stay whole. Lines without '=',
    // or starting with one (eq 0), are skipped.
    for (const QString& line : QString::fromUtf8(py.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            out[line.left(eq).toStdString()] = line.mid(eq + 1).toStdString();
    }
    return out;
}

// One settings object serves the whole suite. Each test starts from defaults because SetUp deletes
// both ini files and reloads. The services record every message and question, and `ask` answers
// with `answer`, which tests switch between calls.
class ShopWindows : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::SetPSHA256(&PSHA256);
        config::TGV::Create();
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }
    void SetUp() override
    {
        config::TGV& gv = config::GV();
        // Deleting the files before ReloadSetup keeps values saved by an earlier test from
        // reaching this one.
        QFile::remove(QString::fromStdString(gv.OptionIni));
        QFile::remove(QString::fromStdString(gv.ShopIni));
        gv.ReloadSetup();
        // Only ports "3" and "5" exist for the windows. A stored port such as "9" then counts as
        // missing.
        services.listPorts = [] { return std::vector<std::string>{"3", "5"}; };
        services.message = [this](char kind, const QString& text) { messages.emplace_back(kind, text); };
        services.ask = [this](const QString& text) {
            questions.push_back(text);
            return answer;
        };
        services.restartHttp = [this] { ++httpRestarts; };
    }
    config::VanRow row(const char* van, const char* tid, const char* name)
    {
        config::VanRow r;
        r.VAN = van;
        r.TID = tid;
        r.NAME = name;
        r.VAN_IP = "127.0.0.1";
        r.VAN_PORT = "4120";
        r.TCP_YN = "N";
        r.VAN_RATE = "1";
        return r;
    }
    // Clears the shops, sets SHOP_COUNT to the number of rows, and stores the rows under keys
    // 1..n. It then writes both files, so a later reload or ReadIni sees them.
    void seedShops(std::vector<config::VanRow> rows)
    {
        config::TGV& gv = config::GV();
        gv.CLEAR_SHOP();
        gv.Setup().Write()->SHOP_COUNT = std::to_string(rows.size());
        {
            // The braces end the write handle before SAVE_SHOP and SaveSetup run.
            auto v = gv.Vans().Write();
            for (size_t i = 0; i < rows.size(); ++i)
                (*v)[i + 1] = rows[i];
        }
        gv.SAVE_SHOP();
        gv.SaveSetup();
    }

    ui::SettingsServices services;
    // Each entry is a message kind (for example 'w') and its text, in the order they were shown.
    std::vector<std::pair<char, QString>> messages;
    std::vector<QString> questions;
    // Returned by `ask`. A test sets it to false to decline a question, such as the confirmation
    // asked before a row is deleted.
    bool answer = true;
    // Counted by restartHttp. Only a save that changes the HTTP port increases it.
    int httpRestarts = 0;
};

// The main window's settings button: the password prompt, right and wrong.
TEST_F(ShopWindows, PasswordPromptOpensTheSettingsOnlyWithTheRightPassword)
{
    ui::Modules m;
    m.gv = &config::GV();
    ui::MainWindow main(m);
    std::vector<QString> warned;
    int opened = 0;
    main.warn = [&](const QString& t) { warned.push_back(t); };
    main.runModal = [&](QWidget* w) {
        EXPECT_EQ(w->objectName(), QStringLiteral("TFSET01"));
        ++opened;
    };
    // The first value is wrong and the second is the one the prompt's lb_Init label quotes. The
    // singleShot(0) fires inside the modal loop that OpenSettings starts, so the prompt is the
    // active modal widget by then. An ASSERT inside the lambda leaves only the lambda.
    for (const char* typed : {"123456", "907358"}) {
        QTimer::singleShot(0, [typed] {
            auto* pass = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(pass, nullptr);
            EXPECT_EQ(pass->windowTitle(), QStringLiteral("설정 비밀번호 "));
            EXPECT_EQ(pass->findChild<QLabel*>(QStringLiteral("lb_Init"))->text(),
                      QStringLiteral("최초 비밀번호 : \"907358\""));
            auto* edit = pass->findChild<QLineEdit*>(QStringLiteral("EDT_PASS"));
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            QTest::keyClicks(edit, QString::fromLatin1(typed));
            QTest::keyClick(edit, Qt::Key_Return);
        });
        main.OpenSettings();
    }
    // Only the wrong value warned, and only the right one reached runModal, once.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], QStringLiteral("비밀번호가 다릅니다"));
    EXPECT_EQ(opened, 1);
}

// The change: two different texts are refused; a 20-character password is
// written at once and its first 16 characters open the settings.
TEST_F(ShopWindows, PasswordChange)
{
    config::TGV& gv = config::GV();
    ui::TFChPass ch(gv);
    std::vector<QString> warned, told;
    ch.warn = [&](const QString& t) { warned.push_back(t); };
    ch.inform = [&](const QString& t) { told.push_back(t); };
    // Differing texts give one warning, and the dialog's result stays 0 (not accepted).
    ch.first()->setText(QStringLiteral("abc"));
    ch.second()->setText(QStringLiteral("abd"));
    ch.change();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0], QStringLiteral("비밀번호가 서로 다릅니다\r\n다시 입력 해 주세요"));
    EXPECT_EQ(ch.result(), 0);

    // The maximum length is raised so the full 20 characters reach change(). Only the first 16,
    // "ABCDEFGHIJKLMNOP", are hashed and stored.
    ch.first()->setMaxLength(32); // typed past the field, as a paste would
    ch.second()->setMaxLength(32);
    ch.first()->setText(QStringLiteral("ABCDEFGHIJKLMNOPQRST"));
    ch.second()->setText(QStringLiteral("ABCDEFGHIJKLMNOPQRST"));
    ch.change();
    EXPECT_EQ(told, std::vector<QString>{QStringLiteral("비밀번호를 변경 하였습니다 !")});
    const std::string stored = ReadIni(gv.OptionIni, "SETUP")["PASS_WD"];
    // 64 hexadecimal characters, the length of a SHA-256 digest in hex.
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored, gv.SHA256("ABCDEFGHIJKLMNOP"));
    EXPECT_TRUE(gv.CheckPassword("ABCDEFGHIJKLMNOP"));
    EXPECT_FALSE(gv.CheckPassword("907358"));
}

// Every control, set to a value other than its default, saved, and read back
// from OPTION.ini by Python's configparser.
TEST_F(ShopWindows, EverySettingIsSavedAndReadBack)
{
    config::TGV& gv = config::GV();
    // "9" is not among the listed ports "3" and "5".
    gv.Setup().Write()->PAD_PORT = "9"; // no longer present on this machine
    gv.SaveSetup();
    ui::TFSET01 set(gv, services);
    auto combo = [&](const char* name) { return set.control<ui::TMyComboBox>(name); };
    auto check = [&](const char* name) { return set.control<QCheckBox>(name); };
    // The missing port stays selected, marked as missing.
    EXPECT_EQ(combo("CB_PAD_PORT")->currentText(), QStringLiteral("9 (없음)"));
    EXPECT_EQ(combo("CB_PAD_PORT")->value(), QStringLiteral("9"));
    combo("CB_PRT_PORT")->SelectValue(QStringLiteral("5"));
    check("CB_PAD_YN")->setChecked(true);
    combo("CB_PAD_SPEED")->SelectValue(QStringLiteral("57600"));
    combo("CB_MULTI")->SelectValue(QStringLiteral("Y"));
    combo("CB_DSCYN")->SelectValue(QStringLiteral("D"));
    combo("CB_RECEIVE")->SelectValue(QStringLiteral("Orvantis2"));
    combo("CB_PRINT")->SelectValue(QStringLiteral("Y"));
    check("CB_PRT_YN")->setChecked(true);
    combo("CB_PRT_SPEED")->SelectValue(QStringLiteral("9600"));
    combo("CB_CHARSET")->SelectValue(QStringLiteral("UTF-8"));
    combo("CB_NOCVM")->SelectValue(QStringLiteral("서명"));
    combo("CB_QUICKPASS")->SelectValue(QStringLiteral("Y"));
    set.control<QLineEdit>("EDT_SCMC")->setText(QStringLiteral("SC123"));
    check("CB_MOTOR_YN")->setChecked(true);
    check("CB_TIT_YN")->setChecked(true); // unchecks the motor reader
    check("CB_TIT_WAIT_UNLOCK_YN")->setChecked(true);
    check("CB_TIT_READ_UNLOCK_YN")->setChecked(true);
    check("CB_CARDOUT")->setChecked(true);
    set.control<QLineEdit>("ET_HTTP")->setText(QStringLiteral("8091"));
    combo("CB_DISP_YN")->SelectValue(QStringLiteral("N"));
    combo("CB_FALLBACK")->SelectValue(QStringLiteral("N"));
    combo("CB_BLE")->SelectValue(QStringLiteral("Y"));
    EXPECT_FALSE(check("CB_MOTOR_YN")->isChecked());
    // Only ET_HTTP changed the HTTP port, so the save restarts the server once.
    set.save();
    EXPECT_EQ(httpRestarts, 1);
    auto ini = ReadIni(gv.OptionIni, "SETUP");
    const std::map<std::string, std::string> expected = {{"PAD_PORT", "9"},
                                                         {"PRT_PORT", "5"},
                                                         {"PAD_YN", "N"},
                                                         {"PAD_SPEED", "57600"},
                                                         {"MULTI_YN", "Y"},
                                                         {"DSC_YN", "D"},
                                                         {"RECEIVE_TYPE", "Orvantis2"},
                                                         {"SLIP_YN", "Y"},
                                                         {"PRT_YN", "N"},
                                                         {"PRT_SPEED", "9600"},
                                                         {"CHARSET", "UTF-8"},
                                                         {"NOCVM_YN", "서명"},
                                                         {"QUICKPASS_YN", "Y"},
                                                         {"SCMC_CD", "SC123"},
                                                         {"TIT_YN", "Y"},
                                                         {"TIT_MOTOR_YN", "N"},
                                                         {"TIT_WAIT_UNLOCK_YN", "Y"},
                                                         {"TIT_READ_UNLOCK_YN", "Y"},
                                                         {"TIT_MOUT_YN", "Y"},
                                                         {"ED907_YN", "N"},
                                                         {"HTTP_PORT", "8091"},
                                                         {"DISP_YN", "N"},
                                                         {"FALLBACK", "N"},
                                                         {"BLE_YN", "Y"},
                                                         {"SHOP_COUNT", "0"}};
    for (const auto& [key, value] : expected)
        EXPECT_EQ(ini[key], value) << key;
    EXPECT_EQ(messages.back().second, QStringLiteral("저장 하였습니다 ! "));

    // Saved again unchanged: the HTTP server is left alone.
    set.save();
    // An unchanged port after the second save leaves the counter at 1.
    EXPECT_EQ(httpRestarts, 1);
    // Checking the ED-907 reader unchecks the other models.
    check("CB_907_YN")->setChecked(true);
    EXPECT_FALSE(check("CB_TIT_YN")->isChecked());
    EXPECT_FALSE(check("CB_TIT_WAIT_UNLOCK_YN")->isChecked());
}

// Closing without saving: both files are read again; the mode switch and a
// host typed into the VAN table are gone.
TEST_F(ShopWindows, CloseReloadsAndDropsUnsavedChanges)
{
    config::TGV& gv = config::GV();
    seedShops({row("PEXA", "10000001", "SHOP ONE")});
    {
        ui::TFSET01 set(gv, services);
        // In single-VAN mode the window is 456 high and the rate field is hidden. Switching to
        // multi-VAN makes it 636 high.
        EXPECT_EQ(set.height(), 456);
        EXPECT_FALSE(set.findChild<QLineEdit*>(QStringLiteral("EDT_VANRATE"))->isVisibleTo(&set));
        auto* multi = set.control<ui::TMyComboBox>("CB_MULTI");
        multi->setCurrentIndex(1);
        // setCurrentIndex does not emit activated, so the signal is emitted here to run the
        // window's handler.
        emit multi->activated(1);
        EXPECT_EQ(set.height(), 636);
        // The mode switch reaches the settings object at once, before any save.
        EXPECT_EQ(gv.SettingValue("MULTI_YN"), "Y");
        set.control<QLineEdit>("EDT_VAN_IP")->setText(QStringLiteral("10.9.9.9"));
        // Typing into the host field writes straight into the row held in RM().
        EXPECT_EQ(set.RM()[0].VAN_IP, "10.9.9.9");
        set.reject();
    }
    // reject() reloads both files, so the unsaved mode and host are gone from memory as well.
    EXPECT_EQ(gv.SettingValue("MULTI_YN"), "N");
    EXPECT_EQ(ReadIni(gv.OptionIni, "SETUP")["MULTI_YN"], "N");
    EXPECT_EQ(gv.ShopRowCopy(1).VAN_IP, "127.0.0.1");
}

// The VAN table: a host edited and saved reaches SHOP.ini; a deleted row is
// gone after the save; an eleventh row is refused with a message.
TEST_F(ShopWindows, VanTableEditDeleteAndTheEleventhRow)
{
    config::TGV& gv = config::GV();
    seedShops({row("PEXA", "10000001", "SHOP ONE"), row("VEL", "20000001", "SHOP TWO")});
    ui::TFSET01 set(gv, services);
    ASSERT_EQ(set.RM().size(), 2u);
    // The second row is saved to section "002": sections are the three-digit row number.
    set.setCurrent(1);
    set.control<QLineEdit>("EDT_VAN_IP")->setText(QStringLiteral("10.0.0.7"));
    set.save();
    EXPECT_EQ(ReadIni(gv.ShopIni, "002")["VAN_IP"], "10.0.0.7");

    // With `answer` false the delete question is declined and the row stays. The question text
    // names the shop of the current row.
    answer = false;
    set.setCurrent(0);
    set.deleteCurrent();
    EXPECT_EQ(set.RM().size(), 2u) << "No keeps the row";
    ASSERT_FALSE(questions.empty());
    EXPECT_TRUE(questions.back().startsWith(QStringLiteral("= 가맹점 정보 삭제 =\n\r")));
    EXPECT_TRUE(questions.back().contains(QStringLiteral("[SHOP ONE - ")));
    answer = true;
    set.deleteCurrent();
    ASSERT_EQ(set.RM().size(), 1u);
    set.save();
    EXPECT_EQ(ReadIni(gv.OptionIni, "SETUP")["SHOP_COUNT"], "1");
    // After the first row is deleted, the remaining row is renumbered "001" on save, and section
    // "002" no longer exists.
    EXPECT_EQ(ReadIni(gv.ShopIni, "001")["TID"], "20000001");
    EXPECT_TRUE(ReadIni(gv.ShopIni, "002").empty());

    // Adding 10 rows to the 1 already there makes 11. The save is refused with one 'w' message and
    // writes nothing, so the file still counts 1.
    for (int i = 0; i < 10; ++i)
        set.RM().push_back(row("KSNET", "3000000", "MORE"));
    messages.clear();
    set.save();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, 'w');
    EXPECT_EQ(ReadIni(gv.OptionIni, "SETUP")["SHOP_COUNT"], "1") << "nothing written";
}

// Registering a further VAN: the same terminal id under another VAN is
// accepted, under the same VAN refused with the four-line warning.
TEST_F(ShopWindows, VanRegistration)
{
    config::TGV& gv = config::GV();
    seedShops({row("PEXA", "10000001", "SHOP ONE"), row("VEL", "55555", "SHOP TWO")});
    ui::TFSET01 set(gv, services);
    {
        ui::TFAddVAN add(set, set.RM()[0], nullptr);
        add.van->setCurrentText(QStringLiteral("QUENTR"));
        // The surrounding spaces are trimmed, giving "55555". That number already exists under
        // VEL, but under another VAN it is accepted. The new row copies the shop name from
        // RM()[0], and the checked TCP box becomes "Y".
        add.tid->setText(QStringLiteral(" 55555 "));
        add.tcp->setChecked(true);
        add.save();
        EXPECT_EQ(add.result(), QDialog::Accepted);
    }
    ASSERT_EQ(set.RM().size(), 3u);
    const config::VanRow& added = set.RM().back();
    EXPECT_EQ(added.VAN, "QUENTR");
    EXPECT_EQ(added.TID, "55555");
    EXPECT_EQ(added.NAME, "SHOP ONE");
    EXPECT_EQ(added.TCP_YN, "Y");
    EXPECT_EQ(added.VAN_RATE, "1");
    {
        // "QUENTR" with "55555" now exists, so the same registration is refused, the dialog is not
        // accepted and the table stays at 3 rows.
        ui::TFAddVAN again(set, set.RM()[0], nullptr);
        again.van->setCurrentText(QStringLiteral("QUENTR"));
        again.tid->setText(QStringLiteral("55555"));
        again.save();
        EXPECT_NE(again.result(), QDialog::Accepted);
    }
    EXPECT_EQ(set.RM().size(), 3u);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().second, QStringLiteral("= 가맹점 정보 오류 =\n\r") +
                                          QString(20, QLatin1Char(' ')) +
                                          QStringLiteral("\n\r  이미 다운로드 된  \n\r 단말기 번호입니다. "));
}

// The main window: the history button only with DISP_HISTORY_YN "Y"; no
// answer to an integrity check puts the time and " : 무결성 미수신" first.
TEST_F(ShopWindows, MainWindowHistoryButtonAndSilentIntegrityCheck)
{
    config::TGV& gv = config::GV();
    ui::Modules m;
    m.gv = &gv;
    // With "N" the history button is hidden and with "Y" it shows. Each MainWindow reads the
    // setting when it is constructed.
    for (const char* yn : {"N", "Y"}) {
        gv.SetSetting("DISP_HISTORY_YN", yn);
        ui::MainWindow main(m);
        EXPECT_EQ(!main.control<QPushButton>("BT_HISTORY")->isHidden(), std::string(yn) == "Y");
    }
    gv.Terminal().Write()->IntegrityCheck = {"2026/12/13 10:00:00 : ok", "", ""};
    ui::MainWindow main(m);
    // A short interval lets the unanswered check resolve well within the 3000 ms wait, which wakes
    // on each timeout of that timer.
    main.integrityTimer().setInterval(20);
    main.IntegrityCheck();
    ASSERT_TRUE(devicetest::EventWait()
                    .on(&main.integrityTimer(), &QTimer::timeout)
                    .until(
                        [&] {
                            return main.control<QLabel>("lb_Integrity1")
                                ->text()
                                .endsWith(QStringLiteral(" : 무결성 미수신"));
                        },
                        3000));
    // The unanswered check writes a new, time-stamped line into slot 1, and the earlier entry
    // moves down to slot 2.
    EXPECT_TRUE(main.control<QLabel>("lb_Integrity1")->text().startsWith(QStringLiteral("무결성 1 : 20")));
    EXPECT_EQ(main.control<QLabel>("lb_Integrity2")->text(),
              QStringLiteral("무결성 2 : 2026/12/13 10:00:00 : ok"));
    // Closing only hides.
    main.show();
    main.close();
    EXPECT_FALSE(main.isVisible());
    // The status line reads "대기중" a second after a text.
    // The window's status timer is its own: any timer of the program wakes the look.
    main.SetStatus(QStringLiteral("초기화 합니다..."));
    EXPECT_TRUE(
        devicetest::EventWait()
            .onEvent(QCoreApplication::instance(), QEvent::Timer)
            .until([&] { return main.control<QLabel>("lb_Status")->text() == QStringLiteral("대기중"); },
                   3000));
}

// The merchant download through the approval module and the Pexa library:
// the registry values the library wrote become the row; a second download of
// the same terminal number is refused; single- and multi-VAN behaviour; a
// missing host setting refuses to start.
TEST_F(ShopWindows, MerchantDownloadAgainstTheHostSimulator)
{
    // The host simulator runs from a folder under the shared temporary root. The library is loaded
    // from a path relative to the working folder.
    const std::string dir = devicetest::tempRoot() + "/pexahost";
    uitest::PexaHost host;
    ASSERT_TRUE(host.start(dir, dir + "/lib"));
    device::PexaLibrary library;
    ASSERT_TRUE(library.load("./Pexa.Dll"));
    transaction::ApprovalContext ctx;
    ctx.pexa = &library.api();
    transaction::TAPPRODM appro(ctx);
    // The settings window's download goes through the approval module, which uses the loaded
    // library.
    services.downShop = [&appro](const std::string& b, const std::string& t, const std::string& v,
                                 const std::string& p, const std::string& h,
                                 int port) { return appro.DownShop(b, t, v, p, h, port); };
    config::TGV& gv = config::GV();
    seedShops({row("PEXA", "99999999", "OLD SHOP")});
    // With both stored host values empty, the first download has no host and must be refused.
    gv.SetSetting("DOWNIP", "");
    gv.SetSetting("DOWNPORT", "");
    ui::TFSET01 set(gv, services);

    // Fills the download form and runs it. The result is true only if the dialog was accepted.
    auto download = [&](const char* tid) {
        ui::TFDown down(set, nullptr);
        down.id->setText(QStringLiteral("1234567890"));
        down.pass->setText(QString::fromLatin1(tid));
        down.tel->setText(QStringLiteral("02.123.4567"));
        down.download();
        return down.result() == QDialog::Accepted;
    };
    // No host set: the download does not start.
    EXPECT_FALSE(download("10000001"));
    EXPECT_EQ(messages.back().first, 'w');
    EXPECT_TRUE(messages.back().second.startsWith(QStringLiteral("다운로드 서버가 설정되지 않았습니다.")));

    // The live host is written to the file directly. A newly opened download form shows it while
    // DOWNIP is empty.
    common::IniWriteString("SETUP", "DOWN_LIVE_IP", "127.0.0.1", gv.OptionIni);
    common::IniWriteString("SETUP", "DOWN_LIVE_PORT", std::to_string(host.downloadPort), gv.OptionIni);
    {
        ui::TFDown opened(set, nullptr);
        EXPECT_EQ(opened.downIp->text(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(opened.downPort->text(), QString::number(host.downloadPort));
    }
    // A stored host is shown as it is, not replaced by the mode's.
    gv.SetSetting("DOWNIP", "10.7.7.7");
    gv.SetSetting("DOWNPORT", "4111");
    {
        ui::TFDown opened(set, nullptr);
        EXPECT_EQ(opened.downIp->text(), QStringLiteral("10.7.7.7"));
        EXPECT_EQ(opened.downPort->text(), QStringLiteral("4111"));
    }
    gv.SetSetting("DOWNIP", "");
    // Single-VAN mode: the row is replaced.
    ASSERT_TRUE(download("10000001"))
        << (messages.empty() ? std::string() : messages.back().second.toStdString());
    ASSERT_EQ(set.RM().size(), 1u);
    const config::VanRow& r = set.RM()[0];
    EXPECT_EQ(r.TID, "10000001");
    EXPECT_EQ(r.NAME, "ORVANTIS DEMO SHOP");
    EXPECT_EQ(r.BUSID, "1234567890");
    EXPECT_EQ(r.OWNER, "HONG GILDONG");
    EXPECT_EQ(r.VAN, "PEXA");
    EXPECT_EQ(r.TCP_YN, "N");
    EXPECT_EQ(r.VAN_RATE, "1");
    EXPECT_EQ(r.VAN_IP, "127.0.0.1");
    EXPECT_FALSE(r.VAN_PORT.empty());
    // What the library left in the registry, as regedit's stand-in shows it.
    if (!std::string(PEXA_REG_PROGRAM).empty()) {
        QProcess reg;
        reg.start(QStringLiteral(PEXA_REG_PROGRAM),
                  {QStringLiteral("get"), QStringLiteral("HKCU"),
                   QStringLiteral("SOFTWARE\\PEXA\\ShopInfo\\10000001"), QStringLiteral("1301")});
        ASSERT_TRUE(reg.waitForFinished(10000));
        EXPECT_EQ(QString::fromUtf8(reg.readAllStandardOutput()).trimmed(),
                  QStringLiteral("ORVANTIS DEMO SHOP"));
    }
    // The same terminal number again: refused, nothing changes.
    messages.clear();
    // The same terminal number is refused with one message, and the table is unchanged.
    EXPECT_FALSE(download("10000001"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].second.startsWith(QStringLiteral("= 가맹점 정보 오류 =")));
    // Multi-VAN mode: a new last row; a "3210" without "/" is all host.
    gv.SetSetting("MULTI_YN", "Y");
    ASSERT_TRUE(download("10000002"));
    ASSERT_EQ(set.RM().size(), 2u);
    EXPECT_EQ(set.RM()[1].NAME, "ORVANTIS SECOND SHOP");
    EXPECT_EQ(set.RM()[1].VAN_IP, "10.1.2.3");
    EXPECT_EQ(set.RM()[1].VAN_PORT, "");
    // Restoring "N" keeps the mode from reaching later tests through the shared settings object.
    gv.SetSetting("MULTI_YN", "N");
}

// At start a downloaded starter replaces the old one.
TEST_F(ShopWindows, DownloadedStarterReplacesTheOldOne)
{
    config::TGV& gv = config::GV();
    const QString dir = QString::fromStdString(gv.ProgramPath);
    // An ASSERT inside the lambda leaves only the lambda, so a failed open skips just that write.
    auto write = [&](const char* name, const char* text) {
        QFile f(dir + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    write("Vostart.exe", "old");
    write("VostartUp.exe", "new");
    ui::Modules m;
    m.gv = &gv;
    // Constructing Windows performs the swap: Vostart.exe gets the contents of VostartUp.exe, and
    // VostartUp.exe is removed.
    ui::Windows windows(m);
    QFile starter(dir + QStringLiteral("Vostart.exe"));
    ASSERT_TRUE(starter.open(QIODevice::ReadOnly));
    EXPECT_EQ(starter.readAll(), QByteArray("new"));
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("VostartUp.exe")));
}

} // namespace
