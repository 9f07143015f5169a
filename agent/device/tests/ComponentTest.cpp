// The component without a terminal: replies fed straight into the receive
// path, relays played by windows of this process.

#include "TestEnv.h"

#include "common/files.h"
#include "common/frames.h"
#include "common/text.h"
#include "device/TPexaPosV.h"
#include "platform/registry.h"
#include "platform/winmsg.h"
#include "platform_testutil.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

using namespace device;
using devicetest::EventWait;

namespace {

struct Event
{
    int cmd, gcd, jcd, rcd;
    std::string data, hex;
};

struct Recorder
{
    std::vector<Event> events;
    std::vector<std::string> messages;
    std::vector<std::string> debug;
    std::function<void()> onEvent; // called after each event, when set
    void attach(TPexaPosV& v)
    {
        v.OnRcvData = [this](TPexaPosV*, int c, int g, int j, int r, const std::string& d,
                             const std::string& h) {
            events.push_back({c, g, j, r, d, h});
            if (onEvent)
                onEvent();
        };
        v.OnMessage = [this](TPexaPosV*, const std::string& m) { messages.push_back(m); };
        v.OnDebug = [this](TPexaPosV*, const std::string& m) { debug.push_back(m); };
    }
};

std::string p0(int cmd, std::string_view body)
{
    return BuildRequestFrame(0, cmd, 0, 0, body);
}
std::string fb(int protocol, int gcd, int jcd, int rcd, std::string_view data)
{
    std::string body(1, static_cast<char>(rcd));
    body.append(data);
    return BuildRequestFrame(protocol, 0xFB, gcd, jcd, body);
}

std::string bcd2(size_t n)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04zu", n);
    return common::DigitsToBcd(digits);
}

// A card-data record: version, card field and an optional security entry.
std::string cardRecord(const std::string& field, const std::string& version, const std::string& entry)
{
    std::string block;
    if (!entry.empty()) {
        char len[24];
        std::snprintf(len, sizeof len, "%04zu", entry.size());
        block = std::string("\x01") + len + entry;
    }
    const size_t a = 2 + field.size() + 22 + block.size();
    return "IC0001" + bcd2(a) + bcd2(field.size()) + field + "MODEL-01SERIAL000001" + version + block +
           bcd2(4) + "EMV!" + std::string(1, '\0') + bcd2(0);
}

// The clock the events are spaced by; it moves only when the test moves it.
struct FakeClock
{
    int64_t t = 1000000;
    TPexaPosV::Clock clock()
    {
        return {[this] { return t; }};
    }
};

// Reply events raised at once, however close together (the spacing has its own test).
void unspaced(TPexaPosV& v)
{
    v.setEventSpacingMs(0);
}

} // namespace

TEST(Component, RepliesAreCheckedSplitAndRaised)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);

    v.ReceiveBytes(p0(0xF5, "1234"));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].cmd, 0xF5);
    EXPECT_EQ(rec.events[0].data, "1234");
    EXPECT_EQ(rec.events[0].hex, "31323334");
    EXPECT_EQ(v.PIN(), "1234");
    EXPECT_EQ(v.RcvHexData(), "$31323334");
    EXPECT_EQ(rec.messages.back(), "Receive Debit Password ");

    // A flipped CRC drops the reply, except for the codes sent unchecked.
    std::string bad = p0(0xC5, "0101234567");
    bad[bad.size() - 1] ^= 0x55;
    v.ReceiveBytes(bad);
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.messages.back(), "CRC Not Match !");
    std::string exempt = p0(0xFD, "MS0000TID00001 9410999999990001");
    exempt[exempt.size() - 1] ^= 0x55;
    v.ReceiveBytes(exempt);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(v.TID(), "TID00001");
    EXPECT_EQ(v.CardNo(), "9410999999990001");

    // Reply C7 of exactly three bytes carries its RCD in the first byte.
    v.ReceiveBytes(p0(0xC7, std::string("\x01"
                                        "AB")));
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[2].rcd, 1);
    EXPECT_EQ(rec.events[2].data, "AB");

    // FB 11 20 with RCD 3 is raised with its data as it came.
    v.ReceiveBytes(fb(0, 0x11, 0x20, 3, "raw"));
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[3].rcd, 3);
    EXPECT_EQ(rec.events[3].data, "raw");

    // A debug line.
    v.ReceiveBytes("reader boot\n");
    ASSERT_EQ(rec.debug.size(), 1u);
    EXPECT_EQ(rec.debug[0], "Debug:reader boot\n");
}

TEST(Component, ProtocolOneRepliesNeedTheirResultCode)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    v.setProtocol(1);
    Recorder rec;
    rec.attach(v);
    v.ReceiveBytes(BuildRequestFrame(1, 0xF5, 0, 0,
                                     std::string("\x00"
                                                 "12",
                                                 3)));
    v.ReceiveBytes(BuildRequestFrame(1, 0xF5, 0, 0, "")); // CMD alone: no event
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].data, "12");
    std::string bad = BuildRequestFrame(1, 0xF9, 0, 0,
                                        std::string("\x00"
                                                    "12",
                                                    3));
    bad[9] ^= 1;
    v.ReceiveBytes(bad);
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.messages.back(), "CRC Not Match !");
}

TEST(Component, EventsAreSpacedByAHundredMillisecondsWithoutSleeping)
{
    TPexaPosV v(nullptr, false);
    FakeClock clock;
    v.setClock(clock.clock());
    std::vector<std::string> fired;
    EventWait raised; // woken by each event
    v.OnRcvData = [&fired, wake = raised.waker()](TPexaPosV*, int, int, int, int, const std::string& d,
                                                  const std::string&) {
        fired.push_back(d);
        wake();
    };
    // Far apart: raised at once, inside the receive path.
    v.FireRcvData(0xF5, 0, 0, 0, "a");
    clock.t += 500;
    v.FireRcvData(0xF5, 0, 0, 0, "b");
    EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
    // 30 ms later: the caller goes on at once, the event follows by a timer
    // 70 ms on, and the ones behind it keep their order.
    clock.t += 30;
    v.FireRcvData(0xF5, 0, 0, 0, "c");
    v.FireRcvData(0xF5, 0, 0, 0, "d");
    EXPECT_EQ(fired.size(), 2u);
    clock.t += 70; // due when its timer fires
    ASSERT_TRUE(raised.until([&] { return fired.size() == 3; }, 3000));
    EXPECT_EQ(fired.back(), "c");
    clock.t += 100; // the clock says the next one is due
    ASSERT_TRUE(raised.until([&] { return fired.size() == 4; }, 3000));
    EXPECT_EQ(fired.back(), "d");

    // On the real clock the second of two events comes a full spacing after the first.
    TPexaPosV real(nullptr, false);
    QElapsedTimer t;
    std::vector<qint64> at;
    real.OnRcvData = [&at, &t, wake = raised.waker()](TPexaPosV*, int, int, int, int, const std::string&,
                                                      const std::string&) {
        at.push_back(t.elapsed());
        wake();
    };
    t.start();
    real.FireRcvData(0xF5, 0, 0, 0, "1");
    real.FireRcvData(0xF5, 0, 0, 0, "2");
    ASSERT_EQ(at.size(), 1u);
    ASSERT_TRUE(raised.until([&] { return at.size() == 2; }, 3000));
    EXPECT_GE(at[1] - at[0], 99);
}

TEST(Component, AnEventStillWaitingWhenTheNextCommandGoesOutIsDropped)
{
    // The reply to one command, raised late because of the spacing, must not
    // become the answer to the command sent meanwhile.
    TPexaPosV v(nullptr, false);
    FakeClock clock;
    v.setClock(clock.clock());
    Recorder rec;
    rec.attach(v);
    v.ReceiveBytes(p0(0xF5, "1234"));
    v.ReceiveBytes(p0(0xC5, "0101234567")); // 0 ms later: waits for its turn
    ASSERT_EQ(rec.events.size(), 1u);
    std::string error;
    v.ReqCmdA(0xC3, 0, 100, 1, error, "", 0); // no route: only the command's start
    clock.t += 200;
    ASSERT_TRUE(platform::testutil::waitForFileContaining(v.mainLogPath(), "[Stale Reply Dropped]", 3000));
    EXPECT_EQ(rec.events.size(), 1u);
}

TEST(Component, WaitResultsForEveryOutcome)
{
    TPexaPosV v(nullptr, false);
    unspaced(v); // real time for the waits
    int cmd = 0xC5, gcd = 0, jcd = 0, rcd = -1;
    std::string error, hex, data;

    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 0, hex, data, rcd), -1);
    EXPECT_EQ(error, "Wait Time Too Short ");
    cmd = 0xC5;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 100, hex, data, rcd, 200), -2);
    EXPECT_EQ(error, "Wrong Time Request ");
    cmd = 0xC5;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 120, hex, data, rcd), -1);
    EXPECT_EQ(error, "Time Over");
    EXPECT_EQ(v.ErrMsg(), "Time Over");

    // The awaited reply arrives while the caller waits.
    QTimer::singleShot(50, &v, [&] { v.ReceiveBytes(p0(0xC5, "0101234567")); });
    cmd = 0xC5;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 3000, hex, data, rcd), 0);
    EXPECT_EQ(data, "0101234567");
    EXPECT_EQ(hex, "$30313031323334353637");
    EXPECT_EQ(cmd, 0xC5);

    // Another reply ends the wait with its codes packed into one number.
    v.ClearLastReply();
    QTimer::singleShot(50, &v, [&] { v.ReceiveBytes(fb(0, 0x11, 0x20, 0, "")); });
    cmd = 0xC5;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 3000, hex, data, rcd), 16453920);
    EXPECT_EQ(error, "another Packet Received");
    EXPECT_EQ(cmd, 0xFB);
    EXPECT_EQ(gcd, 0x11);
    EXPECT_EQ(jcd, 0x20);

    // With GCD/JCD given only the same three codes end it.
    v.ClearLastReply();
    QTimer::singleShot(30, &v, [&] { v.ReceiveBytes(fb(0, 0x11, 0x34, 0, "01")); });
    cmd = 0xFB;
    gcd = 0x11;
    jcd = 0x34;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 3000, hex, data, rcd), 0);

    // A cancel reply does not end a wait; Close does.
    v.ClearLastReply();
    QTimer::singleShot(30, &v, [&] { v.ReceiveBytes(p0(0xF6, "")); });
    QTimer::singleShot(120, &v, [&] { v.Close(); });
    cmd = 0xC5;
    gcd = jcd = 0;
    EXPECT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 3000, hex, data, rcd), -2);
    EXPECT_EQ(error, "User Break");
}

TEST(Component, AReplyOwedToAnEndedCommandIsDroppedWhenItComesLate)
{
    struct Case
    {
        const char* what;
        bool waitFirst;   // the first command's wait ran out
        int secondCmd;    // the command that goes out next
        bool lateIsTaken; // the late C5 counts for it
    } cases[] = {
        {"its wait timed out, another command runs", true, 0xF3, false},
        {"nobody waited for it, another command runs", false, 0xF8, false},
        {"the same command was sent again", true, 0xC3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPexaPosV v(nullptr, false);
        unspaced(v);
        Recorder rec;
        rec.attach(v);
        std::string error, hex, data;
        v.ReqCmdA(0xC3, 0, 100, 1, error, "", 0); // no route: only the command's start
        if (c.waitFirst) {
            int cmd = 0xC5, gcd = 0, jcd = 0, rcd = 0;
            ASSERT_EQ(v.WaitCmdNA(cmd, gcd, jcd, error, 30, hex, data, rcd), -1);
        }
        v.ReqCmdA(c.secondCmd, 0, 100, 1, error, "", 0);
        v.ReceiveBytes(p0(0xC5, "0101234567"));
        EXPECT_EQ(rec.events.size(), c.lateIsTaken ? 1u : 0u);
        EXPECT_EQ(v.lastReply().cmd, c.lateIsTaken ? 0xC5 : 0);
        // The reply the running command awaits still comes through.
        v.ReceiveBytes(p0(0xF5, "1234"));
        ASSERT_FALSE(rec.events.empty());
        EXPECT_EQ(rec.events.back().cmd, 0xF5);
    }
}

TEST(Component, SendingWithoutAnyRoute)
{
    TPexaPosV v(nullptr, false);
    std::string error;
    v.setCommType(0);
    EXPECT_EQ(v.ReqCmdA(0xC3, 0, 100, 1, error, "", 0), -1);
    EXPECT_EQ(error, "Port Not Opened");
    v.setCommType(1);
    EXPECT_EQ(v.ReqSendRS232("$1B40", error), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(v.Open(0, 9600, error), 0);
    EXPECT_EQ(error, "Check COM Port Num");
    EXPECT_EQ(v.CommType(), 1);
    EXPECT_EQ(v.Open(9, 9600, error), -1); // no COM9 link
    EXPECT_EQ(error, "Check COM Port Num");
}

TEST(Component, CardRecordFillsPropertiesAndMaskedSecurityValues)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    const std::string entry = "KICC0000"
                              "01"
                              "00" +
                              std::string(20, 'c');
    const std::string track = "2:9410999999990001=9805123456789\x1C";
    v.ReceiveBytes(fb(0, 0x11, 0x20, 2, cardRecord(track, "31", entry)));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(v.CardNo(), "9410999999990001=9805123456789");
    EXPECT_EQ(v.RfFlag(), "IC0001");
    EXPECT_EQ(v.Emv(), "$19454D" + common::BytesToHex(bcd2(4) + "EMV!"));
    EXPECT_EQ(v.EmvLen(), 4);
    EXPECT_EQ(rec.messages.back(), "Receive RF/EMV Data ");

    const std::string key = "\\SOFTWARE\\VAN_POS_SECURITY\\KICC\\DATA\\05";
    EXPECT_EQ(platform::regReadString(platform::RegRoot::CurrentUser, key, "CARD_NO"),
              "941099************************");
    EXPECT_EQ(platform::regReadInt(platform::RegRoot::CurrentUser, key, "RCD"), 2);
    auto emv = platform::Registry().read(platform::RegRoot::CurrentUser, key, "EMV_DATA");
    ASSERT_TRUE(emv.has_value());
    EXPECT_TRUE(emv->data.empty());
    EXPECT_EQ(platform::regReadString(platform::RegRoot::CurrentUser,
                                      "\\SOFTWARE\\VAN_POS_SECURITY\\COMPANY\\", "SERIALNO"),
              "SERIAL000001");

    // The newer layout fills EncCardData with the reply data and writes no registry values.
    v.ReceiveBytes(
        fb(0, 0x11, 0x20, 2, cardRecord("2:9410999999990002#" + std::string(32, 'H') + "#APP", "32", entry)));
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(v.EncCardData(), rec.events[1].data);
    EXPECT_EQ(v.EncCardData().size(), 56u + 90u);
    EXPECT_EQ(v.CardHash(), "$" + common::BytesToHex(std::string(32, 'H')));
    EXPECT_EQ(v.AppName(), "APP");

    // No card number reaches the component's log.
    const std::string logText = devicetest::readFile(v.mainLogPath());
    EXPECT_NE(logText.find("[DataProc       ]"), std::string::npos);
    EXPECT_EQ(logText.find("9999999"), std::string::npos);
}

TEST(Component, QrPaymentsGoThroughTheLibrary)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    std::string seenQr, seenRequest;
    PexaApi api;
    api.GetQRChipData = [&](std::string_view qr, std::string_view request, std::string& out) {
        seenQr = qr;
        seenRequest = request;
        std::string head = "QR0001" + std::string("9410999999990003");
        head.resize(46, ' ');
        out = head + bcd2(3) + "CHP";
        return static_cast<int>(out.size());
    };
    v.setPexaApi(api);
    std::string error;
    v.ReqCmdA(0xFB, 0x11, 100, 1, error, "00REQUEST", 0x20); // no route: only remembered
    const std::string qr = "hQVDUFYwMWEaTwegAAAAAwEBYQ1hBgQBAQEhAgMF";
    v.ReceiveBytes(fb(0, 0x11, 0x20, 2, cardRecord("2:" + qr, "31", "")));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(seenQr, qr);
    EXPECT_EQ(seenRequest, "00REQUEST");
    EXPECT_EQ(v.RfFlag(), "QR0001");
    EXPECT_EQ(v.CardNo(), "9410999999990003");
    EXPECT_EQ(v.EmvLen(), 3);

    // A failing library keeps the QR text as the card number.
    api.GetQRChipData = [](std::string_view, std::string_view, std::string&) { return -1; };
    v.setPexaApi(api);
    v.ReceiveBytes(fb(0, 0x11, 0x20, 2, cardRecord("2:" + qr, "31", "")));
    EXPECT_EQ(v.CardNo(), qr);
}

namespace {
// A relay program: a window on the bus announced in the registry. Its
// messages come on the window's own thread; `onMessage` is called there after
// each one.
struct FakeRelay
{
    std::mutex lock;
    std::vector<platform::winmsg::Message> got;
    const std::function<void()> onMessage;
    std::unique_ptr<platform::winmsg::Window> window;
    FakeRelay(std::string_view key, std::function<void()> wake) : onMessage(std::move(wake))
    {
        window = platform::winmsg::Window::create("relay", [this](const platform::winmsg::Message& m) {
            {
                std::lock_guard l(lock);
                if (m.kind == platform::winmsg::Message::Kind::CopyData)
                    got.push_back(m);
            }
            onMessage();
            return 1;
        });
        platform::regWriteString(platform::RegRoot::CurrentUser, key, "VERSION", "1.0");
        platform::regWriteInt(platform::RegRoot::CurrentUser, key, "HANDLE",
                              static_cast<int32_t>(window->handle()));
    }
    size_t count()
    {
        std::lock_guard l(lock);
        return got.size();
    }
};
} // namespace

TEST(Component, GatewayRelayCarriesFramesBothWays)
{
    TPexaPosV v;
    ASSERT_NE(v.VCLHandle(), 0u);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    EventWait relayed; // woken by the gateway's messages and the component's events
    rec.onEvent = relayed.waker();
    FakeRelay gateway(TPexaPosV::kGatewayKey, relayed.waker());
    v.setUseDevice(TPexaPosV::kRouteGateway);
    std::string error;
    ASSERT_EQ(v.ReqCmdA(0xC3, 0, 1000, 1, error, "", 0), 0);
    ASSERT_TRUE(relayed.until([&] { return gateway.count() >= 2; }, 3000));
    {
        std::lock_guard l(gateway.lock);
        // Registration first (dwData 1: the component's window in cbData, no
        // data block), then the frame (dwData 2).
        EXPECT_EQ(gateway.got[0].dwData, 1u);
        EXPECT_FALSE(gateway.got[0].hasData);
        EXPECT_EQ(gateway.got[0].cbData, v.VCLHandle());
        EXPECT_EQ(gateway.got[1].dwData, 2u);
        EXPECT_EQ(gateway.got[1].data, p0(0xC3, ""));
    }
    // The gateway answers with its handle in cbData, then relays the terminal's reply.
    ASSERT_TRUE(platform::winmsg::sendCopyDataNoData(v.VCLHandle(), gateway.window->handle(), 10,
                                                     gateway.window->handle()));
    ASSERT_TRUE(
        platform::winmsg::sendCopyData(v.VCLHandle(), gateway.window->handle(), 2, p0(0xC5, "0101234567")));
    ASSERT_TRUE(relayed.until([&] { return !rec.events.empty(); }, 3000));
    EXPECT_EQ(rec.events[0].data, "0101234567");
    // Oversized relayed data is ignored: the next reply is the next event.
    ASSERT_TRUE(
        platform::winmsg::sendCopyData(v.VCLHandle(), gateway.window->handle(), 2, std::string(9217, 'x')));
    ASSERT_TRUE(platform::winmsg::sendCopyData(v.VCLHandle(), gateway.window->handle(), 2, p0(0xC5, "next")));
    ASSERT_TRUE(relayed.until([&] { return rec.events.size() >= 2; }, 3000));
    EXPECT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[1].data, "next");
}

TEST(Component, MonitorWindowGetsACopyOfProtocolZeroFramesAndPenPackets)
{
    TPexaPosV v;
    unspaced(v);
    EventWait copied;
    FakeRelay monitor("\\SOFTWARE\\Orvantis\\Test\\Monitor\\", copied.waker());
    v.setSubHwnd(monitor.window->handle());
    const std::string frame = p0(0xF5, "1234");
    const std::string pen = std::string(1, kSyn) + "P0001000200030004";
    v.ReceiveBytes(frame + pen);
    ASSERT_TRUE(copied.until([&] { return monitor.count() >= 2; }, 3000));
    {
        std::lock_guard l(monitor.lock);
        EXPECT_EQ(monitor.got[0].dwData, 2u);
        EXPECT_EQ(monitor.got[0].data, frame);
        EXPECT_EQ(monitor.got[1].data, pen);
    }
    // Protocol-1 frames are not copied: the pen packet after it is the next copy.
    v.setProtocol(1);
    v.ReceiveBytes(BuildRequestFrame(1, 0xF5, 0, 0,
                                     std::string("\0"
                                                 "1",
                                                 2)));
    v.ReceiveBytes(pen);
    ASSERT_TRUE(copied.until([&] { return monitor.count() >= 3; }, 3000));
    std::lock_guard l(monitor.lock);
    EXPECT_EQ(monitor.got.size(), 3u);
    EXPECT_EQ(monitor.got[2].data, pen);
}

TEST(Component, IncompleteFrameIsDroppedByTheFrameTimer)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    v.setFrameTimeoutMs(50);
    const std::string frame = p0(0xC5, "0101234567");
    v.ReceiveBytes(frame.substr(0, 6));
    EXPECT_TRUE(v.frameTimerActive());
    EXPECT_EQ(v.receiver().state(), RxState::Body0);
    // The frame timer's expiry is a timer event of this thread.
    ASSERT_TRUE(EventWait()
                    .onEvent(QCoreApplication::instance(), QEvent::Timer)
                    .until([&] { return v.receiver().state() == RxState::Idle; }, 2000));
    // The rest of the cut frame is stray bytes; the next whole frame is taken.
    v.ReceiveBytes(frame.substr(6));
    v.ReceiveBytes(frame);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].data, "0101234567");
}

TEST(Component, TcpServiceTakesOneFramePerReadAndAnswersAckOrNak)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    v.setTCPSVCPort(0);
    v.setTCPSVCActive(true);
    ASSERT_TRUE(v.TCPSVCActive());
    const quint16 port = v.tcpServicePort();
    ASSERT_NE(port, 0);
    auto exchange = [&](const std::string& bytes) {
        QTcpSocket s;
        EventWait socketEvents;
        socketEvents.on(&s, &QAbstractSocket::stateChanged).on(&s, &QIODevice::readyRead);
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!socketEvents.until([&] { return s.state() == QAbstractSocket::ConnectedState; }, 3000))
            return std::string("no connection");
        s.write(bytes.data(), static_cast<qint64>(bytes.size()));
        std::string answer;
        socketEvents.until(
            [&] {
                answer += s.readAll().toStdString();
                return answer.size() >= 3 || s.state() != QAbstractSocket::ConnectedState;
            },
            3000);
        return answer;
    };
    EXPECT_EQ(exchange(p0(0xC5, "0101234567")), std::string(kAck));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].data, "0101234567");
    EXPECT_EQ(exchange(p0(0xC5, "0101234567") + "extra"), std::string(kNak));
    EXPECT_EQ(exchange("short"), "");
    v.setTCPSVCActive(false);
    EXPECT_FALSE(v.TCPSVCActive());
}

TEST(Component, PropertiesLibraryAndLifecycle)
{
    bool destroyed = false;
    {
        TPexaPosV v(nullptr, false);
        v.OnDestroy = [&](TPexaPosV*) { destroyed = true; };
        EXPECT_FALSE(v.LoadDll("./Missing.Dll"));
        EXPECT_EQ(v.DCCTextVer(), "00");
        platform::regWriteString(platform::RegRoot::CurrentUser, "\\SOFTWARE\\PEXA\\DCC\\", "VVER", "CTV012");
        EXPECT_EQ(v.DCCTextVer(), "12");
        platform::regWriteString(platform::RegRoot::CurrentUser, "\\SOFTWARE\\PEXA\\DCC\\", "MOFFER",
                                 "offer");
        EXPECT_EQ(v.MasterOfferText(), "offer");
        EXPECT_FALSE(
            platform::regReadString(platform::RegRoot::CurrentUser, "\\SOFTWARE\\PEXA\\PosInfo\\", "POSSEQ")
                .empty());
        v.setDebugYn("Y");
        EXPECT_EQ(v.DebugYn(), "N");
        v.ReceiveBytes(p0(0xF5, "1234"));
        EXPECT_EQ(v.PIN(), "1234");
        v.ResetMem();
        EXPECT_EQ(v.PIN(), "");
        EXPECT_EQ(v.CMD(), 0);
        EXPECT_EQ(v.RcvData(), "");
    }
    EXPECT_TRUE(destroyed);
}

TEST(Component, PadSignatureThatDoesNotDecryptIsDroppedWithAFailureEvent)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    Recorder rec;
    rec.attach(v);
    PexaApi api;
    api.DecryptDSC = [](std::string_view, std::string_view, std::string&, const std::string&) { return -9; };
    v.setPexaApi(api);
    const std::string key(32, 'K'), seq = "SIMPAD00000000000001";
    v.ReceiveBytes(p0(0xAA, "00" + key + seq + bcd2(24) + std::string(24, 'x')));
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[0].cmd, 0xD2);
    EXPECT_EQ(rec.events[0].data, "MAC Error");
    EXPECT_EQ(rec.events[1].cmd, 0xA7);
    EXPECT_EQ(rec.events[1].rcd, 255);
    EXPECT_EQ(rec.events[1].data, "GP" + std::string(32, ' ') + seq);
    EXPECT_EQ(v.SignData(), "");
    EXPECT_EQ(v.lastReply().rcd, 255);
    EXPECT_EQ(rec.messages.back(), "Receive Error SignData [DK]");
}

TEST(Component, CompanyCodeFromTheTerminalNamesOnlyOneRegistryKey)
{
    TPexaPosV v(nullptr, false);
    unspaced(v);
    const std::string entry = "K\\..0000"
                              "01"
                              "00" +
                              std::string(20, 'c');
    v.ReceiveBytes(fb(0, 0x11, 0x20, 2, cardRecord("2:9410999999990001=9801123456789\x1C", "31", entry)));
    platform::Registry reg;
    EXPECT_TRUE(
        reg.keyExists(platform::RegRoot::CurrentUser, "\\SOFTWARE\\VAN_POS_SECURITY\\K_..\\DATA\\01"));
    EXPECT_FALSE(
        reg.keyExists(platform::RegRoot::CurrentUser, "\\SOFTWARE\\VAN_POS_SECURITY\\K\\..\\DATA\\01"));
}
