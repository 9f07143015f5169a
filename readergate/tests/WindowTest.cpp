// The windows offscreen: the main window's buttons, keys and tray menu over a
// live gateway, the settings window (read back with Python's configparser)
// and the upgrade started from the window.

#include "TestSupport.h"

#include "TFMain.h"
#include "TFSET01.h"
#include "TFUpgrade.h"

#include "readergate/Gateway.h"
#include "readergate/Settings.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

using namespace readergate;

namespace {

// Shorthand for the UTF-8 literals of the gateway's status texts.
QString u(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Every key of section SET as Python's configparser reads the file.
std::map<std::string, std::string> readWithConfigParser(const std::string& file)
{
    // Parses the file in a python3 child with the path as argv[1]. strict=True rejects duplicate
    // keys and sections, optionxform=str keeps key case, and latin-1 decodes any byte. Each
    // printed "key=value" line becomes a map entry, and .at() on a missing key throws, which fails
    // the test.
    std::map<std::string, std::string> out;
    const std::string cmd = "python3 -c \"import configparser,sys\n"
                            "p=configparser.ConfigParser(interpolation=None,strict=True)\n"
                            "p.optionxform=str\n"
                            "p.read_file(open(sys.argv[1],encoding='latin-1'))\n"
                            "[print(k+'='+v) for k,v in p.items('SET')]\" '" +
                            file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        // Removes both line-ending characters so values compare exactly.
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        // Splits at the first '=' only, so a value that contains '=' stays whole.
        const size_t eq = l.find('=');
        if (eq != std::string::npos)
            out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    // A non-zero exit status means Python could not parse the file, for example when the SET
    // section is missing or strict mode finds a duplicate.
    EXPECT_EQ(pclose(p), 0) << "configparser could not read " << file;
    return out;
}

template <typename T> T* child(QWidget* w, const char* name)
{
    // Finds a descendant by object name and records a failure naming it when there is none.
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(c, nullptr) << name;
    return c;
}

class Windows : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // COM numbers start at 80 here, away from the Loader tests' 60 upward. The port and cable
        // are stored before the gateway reads its settings in start().
        static int next = 80;
        m_com = next++;
        m_home = rgtest::freshHome("win" + std::to_string(m_com));
        WriteSetting(m_home, "S_PORT", std::to_string(m_com));
        WriteSetting(m_home, "COMM_TYPE", "RS232");
    }
    void TearDown() override
    {
        // The window was built on a reference to the gateway, so it goes first. Then the gateway
        // shuts down, and the simulator stops last.
        m_main.reset();
        if (m_gate)
            m_gate->shutdown();
        m_gate.reset();
        m_sim.stop();
    }
    void start(const std::string& scenario = "reader.scn", QStringList extra = {})
    {
        ASSERT_TRUE(rgtest::startTerminal(m_sim, m_com, scenario, m_home + "/sim.log", extra));
        GatewayOptions o;
        o.home = m_home;
        o.ackTimeoutMs = 1500;
        // Short ACK, open and watch intervals keep the waits below brief.
        o.openTickMs = 20;
        o.watchMs = 100;
        m_gate = std::make_unique<Gateway>(o);
        m_main = std::make_unique<TFMain>(*m_gate);
        ASSERT_TRUE(m_gate->start());
        // The reader's own answer, not what the registry remembered from before.
        ASSERT_TRUE(rgtest::waitFor([&] {
            // Waits until today's log holds the reader's hardware information line.
            return rgtest::readFile(m_gate->log().todayPath()).find("[H/W INFO") != std::string::npos;
        }));
    }
    QString label(const char* name) { return child<QLabel>(m_main.get(), name)->text(); }
    QPushButton* button(const char* name) { return child<QPushButton>(m_main.get(), name); }
    void ctrlF12() { QTest::keyClick(m_main.get(), Qt::Key_F12, Qt::ControlModifier); }

    int m_com = 0;
    std::string m_home;
    rgtest::Child m_sim;
    std::unique_ptr<Gateway> m_gate;
    std::unique_ptr<TFMain> m_main;
};

} // namespace

TEST_F(Windows, MainWindowShowsTheReaderAndItsButtonsWork)
{
    start();
    EXPECT_FALSE(m_main->isVisible()); // created hidden
    // Triggers the same show action the tray menu uses.
    m_main->showAction()->trigger();
    EXPECT_TRUE(m_main->isVisible());
    EXPECT_EQ(label("Lab_Version"), QStringLiteral("417R0006"));
    EXPECT_EQ(label("Lab_Serial"), QStringLiteral("SIM000000001"));
    EXPECT_EQ(label("Lab_VanName"), QStringLiteral("PEXA"));
    EXPECT_EQ(label("Lab_Com"), QStringLiteral("COM:%1").arg(m_com));
    EXPECT_EQ(label("Lab_Baud"), QStringLiteral("Baud:57600"));
    EXPECT_EQ(label("Lab_Cable"), QStringLiteral("CABLE:RS232"));
    EXPECT_TRUE(label("Lab_Caption").startsWith(QStringLiteral("Ver ")));
    EXPECT_EQ(m_gate->udpReceivePort(), 0); // "UDP_YN" is "N": no UDP socket

    // "연결확인": F6 to the reader, its ACK gives "  연결 정상  " (before the
    // reader's own F6 frame passes to the POS side and the status moves on).
    QSignalSpy status(m_gate.get(), &Gateway::statusText);
    QTest::mouseClick(button("BT_CHECK1"), Qt::LeftButton);
    // Searches every emitted text, not only the latest one.
    EXPECT_TRUE(rgtest::waitFor([&] {
        for (const auto& args : status)
            if (args[0].toString() == u("  연결 정상  "))
                return true;
        return false;
    }));

    // Ctrl+F12 shows the upgrade button for model 417R0006 and hides it again.
    EXPECT_FALSE(button("BT_UPGRADE")->isVisible());
    ctrlF12();
    EXPECT_TRUE(button("BT_UPGRADE")->isVisible());
    ctrlF12();
    EXPECT_FALSE(button("BT_UPGRADE")->isVisible());

    // "닫  기" only hides the window; "초기화" reopens the port.
    QTest::mouseClick(button("BT_EXIT"), Qt::LeftButton);
    EXPECT_FALSE(m_main->isVisible());
    QTest::mouseClick(button("BT_INIT"), Qt::LeftButton);
    // The port reopens asynchronously, so the test waits for it.
    EXPECT_TRUE(rgtest::waitFor([&] { return m_gate->portOpen(); }));
}

TEST_F(Windows, UpgradeButtonStaysHiddenForOtherModels)
{
    // This scenario answers the hardware information request with a data string whose first eight
    // characters, the model, are 417R0008 instead of 417R0006.
    const std::string sc = rgtest::scenarioFile("model8.scn", "protocol 0\n"
                                                              "on cmd=FB gcd=11 jcd=02\n"
                                                              "  reply cmd=FB gcd=11 jcd=02 rcd=00 "
                                                              "data=\"417R0008SIM00000000101\"\n"
                                                              "end\n");
    start(sc);
    EXPECT_EQ(m_gate->info().model, "417R0008");
    m_main->show();
    ctrlF12();
    // For this model, Ctrl+F12 must leave the upgrade button hidden.
    EXPECT_FALSE(button("BT_UPGRADE")->isVisible());
}

TEST_F(Windows, SetupSavesTheSettingsAndTheGatewayStartsAgain)
{
    // The UDP ports are stored without UDP_YN, so the checkbox starts unchecked and the port
    // fields start hidden.
    WriteSetting(m_home, "UDP_SNDPORT", "5101");
    WriteSetting(m_home, "UDP_RCVPORT", "5100");
    start();
    bool shown = false;
    // This hook runs in place of the modal settings dialog when BT_PROCESS is clicked. It gets the
    // dialog and returns its result code.
    m_main->runSettings = [&](TFSET01& w) {
        w.show();
        shown = true;
        EXPECT_FALSE(m_gate->portOpen()); // closed while the settings are edited
        // The UDP fields show the stored ports, each in its own field.
        EXPECT_EQ(child<QLineEdit>(&w, "EDT_UDP_SNDPORT")->text(), QStringLiteral("5101"));
        EXPECT_EQ(child<QLineEdit>(&w, "EDT_UDP_RCVPORT")->text(), QStringLiteral("5100"));
        EXPECT_FALSE(child<QLineEdit>(&w, "EDT_UDP_SNDPORT")->isVisible());
        // Showing the UDP fields grows the dialog from 277 to 329 pixels, 52 more.
        EXPECT_EQ(w.height(), 277);
        QTest::keyClick(child<QCheckBox>(&w, "CB_UDPYN"), Qt::Key_Space);
        EXPECT_TRUE(child<QLineEdit>(&w, "EDT_UDP_SNDPORT")->isVisible());
        EXPECT_EQ(w.height(), 329);
        // A receive port of 0 is stored as is, yet after the restart the gateway reports a
        // non-zero receive port.
        child<QLineEdit>(&w, "EDT_UDP_RCVPORT")->setText(QStringLiteral("0"));
        child<QComboBox>(&w, "CB_COMM_TYPE")->setCurrentIndex(1);
        // Index 1 of the speed list is expected to be stored as 115200.
        child<QComboBox>(&w, "CB_S_SPEED")->setCurrentIndex(1);
        QTest::mouseClick(child<QPushButton>(&w, "BT_SAVE"), Qt::LeftButton);
        EXPECT_EQ(w.result(), QDialog::Accepted);
        return w.result();
    };
    QTest::mouseClick(button("BT_PROCESS"), Qt::LeftButton);
    EXPECT_TRUE(shown);

    // Reading the file back with configparser shows that it parses strictly, not only through the
    // gateway's own reader.
    const auto ini = readWithConfigParser(OptionIniPath(m_home));
    EXPECT_EQ(ini.at("S_PORT"), std::to_string(m_com));
    EXPECT_EQ(ini.at("S_SPEED"), "115200");
    EXPECT_EQ(ini.at("COMM_TYPE"), "RS232");
    EXPECT_EQ(ini.at("UDP_YN"), "Y");
    EXPECT_EQ(ini.at("UDP_SNDPORT"), "5101");
    EXPECT_EQ(ini.at("UDP_RCVPORT"), "0");
    // Keys the dialog did not show are written too: the open delay, auto mode and the reader's
    // model under SAVEVER.
    EXPECT_EQ(ini.at("S_OPENDELAY"), "1");
    EXPECT_EQ(ini.at("S_AUTO"), "N");
    EXPECT_EQ(ini.at("SAVEVER"), "417R0006");
    // The gateway took the new settings: the port is open again and UDP listens.
    EXPECT_TRUE(rgtest::waitFor([&] { return m_gate->portOpen(); }));
    EXPECT_NE(m_gate->udpReceivePort(), 0);
    // The label follows the new speed once the gateway has restarted.
    EXPECT_EQ(label("Lab_Baud"), QStringLiteral("Baud:115200"));
}

TEST(SettingsWindow, KeysAndTheDelayGroup)
{
    // No gateway is needed here; the dialog is built straight on the folder with "USB" stored.
    const std::string home = rgtest::freshHome("settings-keys");
    WriteSetting(home, "COMM_TYPE", "USB");
    TFSET01 w(home);
    w.show();
    // The window must be exposed before focus and key events reach its widgets.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto* speed = child<QComboBox>(&w, "CB_S_SPEED");
    speed->setFocus();
    // The arrow keys are swallowed; Enter moves to the next control.
    QTest::keyClick(speed, Qt::Key_Down);
    EXPECT_EQ(speed->currentIndex(), 0);
    QTest::keyClick(speed, Qt::Key_Return);
    EXPECT_NE(QApplication::focusWidget(), speed);
    // Ctrl+F12 shows the delay group; Escape hides it first, then closes with Cancel.
    auto* group = child<QGroupBox>(&w, "GB_OPENDELAY");
    EXPECT_FALSE(group->isVisible());
    // Ctrl+F12 on the dialog reveals the hidden open-delay group.
    QTest::keyClick(&w, Qt::Key_F12, Qt::ControlModifier);
    EXPECT_TRUE(group->isVisible());
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(group->isVisible());
    EXPECT_TRUE(w.isVisible());
    QTest::keyClick(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    // Closing by Escape gives Rejected.
    EXPECT_EQ(w.result(), QDialog::Rejected);
    // Nothing was written: the stored cable stays "USB".
    EXPECT_EQ(readWithConfigParser(OptionIniPath(home)).at("COMM_TYPE"), "USB");
}

// Adds an fwserver child to the window fixture and collects the messages that the upgrade would
// show.
class WindowUpgrade : public Windows
{
protected:
    void startServer(const std::string& image, QStringList extra = {})
    {
        rgtest::writeFile(m_home + "/image.bin", image);
        // With 700-byte blocks, the 1500-byte image gives 3 blocks (700, 700 and 100). The
        // 3000-byte image gives 5, so early-close stops before block 2.
        QStringList args = {QStringLiteral("--image"),       QString::fromStdString(m_home + "/image.bin"),
                            QStringLiteral("--block-size"),  QStringLiteral("700"),
                            QStringLiteral("--max-seconds"), QStringLiteral("60")};
        args << extra;
        ASSERT_TRUE(m_server.start(QStringLiteral(FWSERVER), args));
        WriteSetting(m_home, "UPGRADEIP", "127.0.0.1");
        // Points the gateway's upgrade settings at this server; the READY word is its port.
        WriteSetting(m_home, "UPGRADEPORT", m_server.readyWord());
    }
    std::pair<bool, QString> runUpgrade()
    {
        // These hooks answer the confirmation with yes and collect each message text instead of
        // showing a box.
        m_main->confirmUpgrade = [] { return true; };
        m_main->downloadTemplate.blockTimeoutMs = 1500;
        m_main->upgradeOptions.answerTimeoutMs = 2000;
        TFUpgrade::showMessage = [this](QWidget*, const QString& text) { m_messages << text; };
        QSignalSpy done(m_main.get(), &TFMain::upgradeDone);
        m_main->show();
        // The button is hidden until Ctrl+F12, so it must be revealed before the click.
        ctrlF12();
        QTest::mouseClick(button("BT_UPGRADE"), Qt::LeftButton);
        EXPECT_TRUE(rgtest::waitFor([&] { return done.count() == 1; }, 20000));
        if (done.isEmpty())
            return {false, {}};
        return {done[0][0].toBool(), done[0][1].toString()};
    }
    rgtest::Child m_server;
    QStringList m_messages;
};

TEST_F(WindowUpgrade, FromTheButtonToTheReader)
{
    const std::string image(1500, '\x5A');
    // An old date is stored first, so the check below shows it was rewritten to today's date after
    // the success.
    WriteSetting(m_home, "UPGRADEYMD", "20000101");
    start("reader.scn", {QStringLiteral("--loader"), QString::fromStdString(m_home + "/saved.bin")});
    startServer(image);
    const auto [ok, text] = runUpgrade();
    EXPECT_TRUE(ok) << text.toStdString();
    EXPECT_EQ(m_messages, QStringList{QStringLiteral("FIRMWARE UPGRADE SUCCESS")});
    EXPECT_EQ(rgtest::readFile(m_home + "/UPGRADE.BIN"), image);
    // Only the first 1500 bytes are compared, because the loader fills up to whole 256-byte
    // packets, here 1536 bytes.
    EXPECT_EQ(rgtest::readFile(m_home + "/saved.bin").substr(0, image.size()), image);
    EXPECT_EQ(Settings::Load(m_home).upgradeYmd,
              QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString());
    // After the upgrade, the button is hidden again.
    EXPECT_FALSE(button("BT_UPGRADE")->isVisible());
    // The gateway owns the port again and the reader answers as before.
    EXPECT_TRUE(rgtest::waitFor([&] { return m_gate->portOpen(); }));
    QSignalSpy checked(m_gate.get(), &Gateway::connectionChecked);
    QTest::mouseClick(button("BT_CHECK1"), Qt::LeftButton);
    // An assertion, because checked[0] is read on the next line.
    ASSERT_TRUE(rgtest::waitFor([&] { return checked.count() == 1; }));
    EXPECT_TRUE(checked[0][0].toBool());
}

TEST_F(WindowUpgrade, ServerFaultKeepsTheOldFileAndTheReaderUntouched)
{
    // A file with other content that the failed download must leave unchanged.
    rgtest::writeFile(m_home + "/UPGRADE.BIN", "OLD");
    start("reader.scn", {QStringLiteral("--loader"), QString::fromStdString(m_home + "/saved.bin")});
    startServer(std::string(3000, '\x11'), {QStringLiteral("--fault"), QStringLiteral("early-close")});
    const auto [ok, text] = runUpgrade();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(text.isEmpty());
    // The window's status shows the same text that the upgrade ended with.
    EXPECT_EQ(m_main->status(), text);
    EXPECT_EQ(rgtest::readFile(m_home + "/UPGRADE.BIN"), "OLD");
    // A failure shows no message through the hook.
    EXPECT_TRUE(m_messages.isEmpty());
    EXPECT_FALSE(button("BT_UPGRADE")->isVisible());
    EXPECT_TRUE(m_gate->portOpen()); // the port was never given up
}
