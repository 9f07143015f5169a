// The gateway core end to end: terminal-sim plays the reader on a
// pseudo-terminal linked as a COM port, a POS window on the message bus and a
// UDP socket on loopback play the POS side.

#include "TestSupport.h"
#include "platform_testutil.h"

#include "readergate/Gateway.h"
#include "readergate/Receiver.h"
#include "readergate/Settings.h"

#include "common/files.h"
#include "common/ini.h"
#include "platform/comports.h"
#include "platform/registry.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cstdio>

using namespace readergate;
namespace wm = platform::winmsg;

namespace {

std::string frameCmd(const std::string& frame)
{
    return frame.size() > 4 ? frame.substr(4, 1) : std::string();
}

int countLines(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Link : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int next = 20;
        m_com = next++;
        m_home = rgtest::freshHome("gate" + std::to_string(m_com));
        m_simLog = m_home + "/sim.log";
        m_udp.bind(QHostAddress::LocalHost, 0);
        set("S_PORT", std::to_string(m_com));
        set("S_SPEED", "57600");
        set("COMM_TYPE", "RS232");
        set("UDP_YN", "Y");
        set("UDP_SNDPORT", std::to_string(m_udp.localPort()));
        set("UDP_RCVPORT", "0");
    }
    void TearDown() override
    {
        if (m_gate)
            m_gate->shutdown();
        m_gate.reset();
        m_sim.stop();
    }
    void set(const char* key, const std::string& value) { WriteSetting(m_home, key, value); }

    bool startSim(const std::string& scenario, QStringList extra = {})
    {
        return rgtest::startTerminal(m_sim, m_com, scenario, m_simLog, extra);
    }
    // Starts the gateway and waits for the port and the reader's hardware information.
    // Time-outs leave room for a loaded machine; the no-acknowledgement test shortens its own.
    void startGateway(bool waitForInfo = true, int ackTimeoutMs = 1500)
    {
        GatewayOptions o;
        o.home = m_home;
        o.ackTimeoutMs = ackTimeoutMs;
        o.frameTimeoutMs = 1000;
        o.openTickMs = 20;
        o.keepAliveMs = 300;
        o.watchMs = 100;
        m_gate = std::make_unique<Gateway>(o);
        std::string error;
        ASSERT_TRUE(m_gate->start(&error)) << error;
        ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->portOpen(); }));
        if (waitForInfo) {
            ASSERT_TRUE(rgtest::waitFor([&] { return !m_gate->info().model.empty(); }));
        }
    }
    // A POS window registered with the gateway (the answer dwData 10 carries the gateway's window).
    void registerPos(rgtest::PosWindow& pos)
    {
        ASSERT_TRUE(
            wm::postRegistered(m_gate->windowHandle(), pos.handle(), "TAVORMESSAGE", 0, pos.handle()));
        ASSERT_TRUE(pos.waitFor(10, 1));
        EXPECT_EQ(pos.received(10)[0].cbData, m_gate->windowHandle());
        EXPECT_FALSE(pos.received(10)[0].hasData);
    }
    bool sendFrame(rgtest::PosWindow& pos, const std::string& frame, int32_t* result = nullptr)
    {
        int32_t r = -1;
        const bool ok = wm::sendCopyData(m_gate->windowHandle(), pos.handle(), 2, frame, true, &r);
        if (result)
            *result = r;
        return ok;
    }
    std::string log() const { return rgtest::readFile(m_gate->log().todayPath()); }

    int m_com = 0;
    std::string m_home, m_simLog;
    rgtest::Child m_sim;
    std::unique_ptr<Gateway> m_gate;
    QUdpSocket m_udp;
};

} // namespace

TEST_F(Link, WindowMessageFrameIsRelayedAndTheAnswerComesBack)
{
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();

    // The reader's hardware information landed in the registry and the settings.
    EXPECT_EQ(m_gate->info().model, "417R0006");
    const std::string company = "\\SOFTWARE\\VAN_POS_SECURITY\\COMPANY\\";
    EXPECT_EQ(common::RegReadString(2, company, "VERSION"), "417R0006");
    EXPECT_EQ(common::RegReadString(2, company, "SERIALNO"), "SIM000000001");
    EXPECT_EQ(common::RegReadString(2, "\\SOFTWARE\\VAN_POS_SECURITY\\", "VAN_LIST"), "PX01");
    EXPECT_EQ(common::RegReadString(2, "\\SOFTWARE\\VAN_POS_SECURITY\\PX01", "VAN_NAME"), "PEXA");
    EXPECT_EQ(Settings::Load(m_home).saveVer, "417R0006");
    EXPECT_EQ(common::RegReadInt(2, "\\SOFTWARE\\PEXA\\TAVOR\\", "HANDLE"),
              static_cast<int32_t>(m_gate->windowHandle()));

    rgtest::PosWindow pos;
    registerPos(pos);
    int32_t result = 0;
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0), &result));
    EXPECT_EQ(result, 1);
    ASSERT_TRUE(pos.waitFor(11, 1));
    const auto answers = pos.received(11);
    EXPECT_EQ(frameCmd(answers[0].data), "\xF6");
    EXPECT_EQ(answers[0].cbData, answers[0].data.size());
    // Frames the reader does not take are not written at all.
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xFB, 0x10, 0x01, "X"), &result));
    EXPECT_TRUE(rgtest::waitFor([&] { return m_gate->queued() == 0; }));
    EXPECT_EQ(countLines(log(), "[Snd To Reader  ][f6]"), 1);
    EXPECT_EQ(countLines(log(), "[Snd To Reader  ][fb][10]"), 0);

    // A second POS window is refused while the first lives, and so are its frames.
    rgtest::PosWindow other("POS 2");
    ASSERT_TRUE(wm::sendCopyDataNoData(m_gate->windowHandle(), other.handle(), 1, other.handle(), &result));
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(sendFrame(other, ReaderRequest(0xF6, 0, 0), &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_gate->posWindow(), pos.handle());
    // An RS232 cable gets no keep-alive frames.
    EXPECT_EQ(rgtest::readFile(m_simLog).find("04FB1108"), std::string::npos);
}

TEST_F(Link, UdpFrameIsRelayedAndTheAnswerComesBack)
{
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();
    const quint16 port = m_gate->udpReceivePort();
    ASSERT_NE(port, 0);
    const std::string f6 = ReaderRequest(0xF6, 0, 0);
    m_udp.writeDatagram(QByteArray(f6.data(), static_cast<qsizetype>(f6.size())), QHostAddress::LocalHost,
                        port);
    // Every reader frame is copied to the UDP port; the answer to F6 is among them.
    bool answered = false;
    ASSERT_TRUE(rgtest::waitFor([&] {
        while (m_udp.hasPendingDatagrams())
            answered = answered || frameCmd(m_udp.receiveDatagram().data().toStdString()) == "\xF6";
        return answered;
    }));

    // A datagram longer than any frame is dropped with a log line.
    const QByteArray huge(static_cast<qsizetype>(kMaxFrame) + 1, '\x02');
    m_udp.writeDatagram(huge, QHostAddress::LocalHost, port);
    EXPECT_TRUE(rgtest::waitFor([&] { return log().find("[UDP Too Long   ]") != std::string::npos; }));
}

TEST_F(Link, UdpToolPrintsTheReaderAnswer)
{
    // The tool listens on the copy port itself: free the test's socket for it.
    const quint16 copyPort = m_udp.localPort();
    m_udp.close();
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();
    QProcess tool;
    tool.start(QStringLiteral(READERGATE_POS),
               {QStringLiteral("--to"), QString::number(m_gate->udpReceivePort()), QStringLiteral("--listen"),
                QString::number(copyPort), QStringLiteral("--cmd"), QStringLiteral("FB"),
                QStringLiteral("--gcd"), QStringLiteral("11"), QStringLiteral("--jcd"), QStringLiteral("26"),
                QStringLiteral("--count"), QStringLiteral("1")});
    ASSERT_TRUE(rgtest::waitFor([&] { return tool.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(tool.exitCode(), 0);
    const QString out = QString::fromLatin1(tool.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("SENT 02000604FB1126")));
    EXPECT_TRUE(out.contains(QStringLiteral("RECV 02")));
    EXPECT_TRUE(out.contains(QStringLiteral("04FB1126")));
}

TEST_F(Link, ReaderThatNeverAcknowledgesGetsRetriesThenTheFailureGoesToThePos)
{
    const std::string sc = rgtest::scenarioFile(
        "noack.scn", "protocol 0\n"
                     "on cmd=FB gcd=11 jcd=02\n"
                     "  reply cmd=FB gcd=11 jcd=02 rcd=00 data=\"417R0006SIM000000001\"\n"
                     "end\n"
                     "on cmd=F6 ack=no\nend\n");
    ASSERT_TRUE(startSim(sc));
    startGateway(true, 400);
    rgtest::PosWindow pos;
    registerPos(pos);
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0)));
    ASSERT_TRUE(pos.waitFor(Gateway::kCopyFailed, 1, 8000));
    EXPECT_EQ(pos.received(Gateway::kCopyFailed)[0].data, std::string("\xF6\x00\x00", 3));
    EXPECT_GE(countLines(log(), "[Not Rcv ACK !  ]"), 3);
    EXPECT_EQ(countLines(log(), "[Snd To Reader  ][f6]"), 3);
    EXPECT_TRUE(pos.received(11).empty());
}

TEST_F(Link, BadCrcFromTheReaderGetsNakAndTheResentFrameGoesThrough)
{
    const std::string sc = rgtest::scenarioFile("badcrc.scn", "protocol 0\n"
                                                              "on cmd=F6\n"
                                                              "  fault bad-crc\n"
                                                              "  reply cmd=F6 data=hex:000000\n"
                                                              "end\n");
    ASSERT_TRUE(startSim(sc));
    startGateway(false);
    rgtest::PosWindow pos;
    registerPos(pos);
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0)));
    ASSERT_TRUE(pos.waitFor(11, 1));
    EXPECT_TRUE(platform::testutil::waitForFileContaining(m_simLog, "RX NAK", 5000));
    EXPECT_EQ(pos.received(11).size(), 1u);
}

TEST_F(Link, FrameWithBadLengthIsDroppedByTheFrameTimerAndTheNextGoesThrough)
{
    const std::string sc = rgtest::scenarioFile("badlen.scn", "protocol 0\n"
                                                              "on cmd=F6\n"
                                                              "  raw data=hex:02010004FB1126\n"
                                                              "  wait ms=2000\n"
                                                              "  reply cmd=F6 data=hex:000000\n"
                                                              "end\n");
    ASSERT_TRUE(startSim(sc));
    startGateway(false);
    rgtest::PosWindow pos;
    registerPos(pos);
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0)));
    ASSERT_TRUE(pos.waitFor(11, 1));
    EXPECT_EQ(frameCmd(pos.received(11)[0].data), "\xF6");
    EXPECT_NE(log().find("[Frame Dropped  ]"), std::string::npos);
}

TEST_F(Link, UnplugAndPlugKeepTheQueuedFrame)
{
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();
    rgtest::PosWindow pos;
    registerPos(pos);
    const std::string link = platform::com::linkPath(m_com);

    // The cable is pulled: the COM link goes, the port watcher closes the port.
    ASSERT_EQ(std::rename(link.c_str(), (link + ".away").c_str()), 0);
    ASSERT_TRUE(rgtest::waitFor([&] { return !m_gate->portOpen(); }));
    EXPECT_NE(log().find("[USB Remove     ]"), std::string::npos);
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0)));
    ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->queued() == 1; }));
    // Plugged in again: the port reopens and the waiting frame goes out.
    ASSERT_EQ(std::rename((link + ".away").c_str(), link.c_str()), 0);
    ASSERT_TRUE(pos.waitFor(11, 1, 8000)) << log();
    EXPECT_EQ(frameCmd(pos.received(11)[0].data), "\xF6");
    EXPECT_NE(log().find("[Port Open USB  ]"), std::string::npos) << log();

    // The reader's end goes away for good and comes back as a new device,
    // however quickly: a frame queued meanwhile still gets its answer.
    m_sim.stop();
    ASSERT_TRUE(rgtest::waitFor([&] { return !m_gate->portOpen(); }));
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xF6, 0, 0)));
    ASSERT_TRUE(startSim("reader.scn"));
    ASSERT_TRUE(pos.waitFor(11, 2, 8000)) << log();
    EXPECT_EQ(m_gate->queued(), 0u);
}

TEST_F(Link, CardReadStoresTheTerminalIdAndKeepsCardDataOutOfTheLog)
{
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();
    rgtest::PosWindow pos;
    registerPos(pos);
    // FB 11 20 with the terminal id at bytes 32..39 of the frame.
    std::string data = std::string(25, '0') + "A1B2C3D4" + "000000";
    const std::string read = ReaderRequest(0xFB, 0x11, 0x20, data);
    ASSERT_EQ(read.substr(32, 8), "A1B2C3D4");
    ASSERT_TRUE(sendFrame(pos, read));
    ASSERT_TRUE(pos.waitFor(11, 2));
    EXPECT_EQ(Settings::Load(m_home).tid, "A1B2C3D4");
    const std::string text = log();
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(text.find(rgtest::hex("4111111111111111")), std::string::npos);
}

TEST_F(Link, ConnectionCheckKeepAliveAndStop)
{
    set("COMM_TYPE", "USB");
    ASSERT_TRUE(startSim("reader.scn"));
    startGateway();
    QSignalSpy checked(m_gate.get(), &Gateway::connectionChecked);
    m_gate->connectionCheck();
    ASSERT_TRUE(rgtest::waitFor([&] { return checked.count() == 1; }));
    EXPECT_TRUE(checked[0][0].toBool());
    // A USB cable gets keep-alive frames FB 11 08 while nothing else flows.
    EXPECT_TRUE(platform::testutil::waitForFileContaining(m_simLog, "04FB1108", 5000))
        << rgtest::readFile(m_simLog) << log();

    // Without a reader the check fails at once instead of waiting for one.
    m_sim.stop();
    ASSERT_TRUE(rgtest::waitFor([&] { return !m_gate->portOpen(); }));
    m_gate->connectionCheck();
    ASSERT_TRUE(rgtest::waitFor([&] { return checked.count() == 2; }));
    EXPECT_FALSE(checked[1][0].toBool());
    ASSERT_TRUE(startSim("reader.scn"));
    ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->portOpen(); }, 8000));

    // The POS window's stop message closes the port.
    rgtest::PosWindow pos;
    registerPos(pos);
    int32_t result = 0;
    ASSERT_TRUE(wm::sendCopyDataNoData(m_gate->windowHandle(), pos.handle(), 4, 1, &result));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(rgtest::waitFor([&] { return !m_gate->portOpen(); }));
}

TEST_F(Link, IcCardInsertAndRemovalTypeTheirTextsOrSayWhyNot)
{
    set("MERIDEX", "3");
    const std::string sc =
        rgtest::scenarioFile("iccard.scn", "protocol 0\n"
                                           "on cmd=FB gcd=11 jcd=26\n"
                                           "  reply cmd=FB gcd=11 jcd=26 rcd=00 data=\"0\"\n"
                                           "  reply cmd=FB gcd=11 jcd=09 rcd=00\n"
                                           "  reply cmd=FB gcd=11 jcd=28 rcd=00\n"
                                           "end\n");
    ASSERT_TRUE(startSim(sc));
    startGateway(false);
    rgtest::PosWindow pos;
    registerPos(pos);
    ASSERT_TRUE(sendFrame(pos, ReaderRequest(0xFB, 0x11, 0x26)));
    // Insert and removal go on to the POS side as well.
    ASSERT_TRUE(pos.waitFor(11, 3));
    const std::string text = log();
    EXPECT_NE(text.find("[Insert IC CARD ][fb][11][ 9][ 0][/==/]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Eject IC CARD ][fb][11][28][ 0][/--/]"), std::string::npos) << text;
    // No display here: nothing is typed, and the log says so.
    EXPECT_EQ(countLines(text, "[Keyboard       ][not typed: no display]"), 2);
}

TEST_F(Link, QueueWaitsForTheReaderAndDropsTheOldestPastItsCap)
{
    // No reader on the port: POS frames wait, up to the cap.
    GatewayOptions o;
    o.home = m_home;
    o.openTickMs = 20;
    o.queueCap = 4;
    m_gate = std::make_unique<Gateway>(o);
    ASSERT_TRUE(m_gate->start());
    // The opening found no port; the gateway's own hardware request failed at once.
    ASSERT_TRUE(rgtest::waitFor([&] { return log().find("[Port not exist ]") != std::string::npos; }));
    ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->queued() == 0; }));
    for (int i = 0; i < 6; ++i)
        m_gate->enqueue(ReaderRequest(0xFB, 0x11, 0x26, std::to_string(i)), false);
    ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->queued() == 4; }));
    EXPECT_EQ(countLines(log(), "[Queue Full     ]"), 2);
    // The reader comes: the four newest frames go out in order.
    ASSERT_TRUE(startSim("reader.scn"));
    ASSERT_TRUE(rgtest::waitFor([&] { return m_gate->queued() == 0; }, 8000)) << log();
    const std::string text = rgtest::readFile(m_simLog);
    for (int i = 0; i < 6; ++i) {
        const std::string frame = rgtest::hex(ReaderRequest(0xFB, 0x11, 0x26, std::to_string(i)));
        EXPECT_EQ(text.find(frame) != std::string::npos, i >= 2) << i;
    }
}
