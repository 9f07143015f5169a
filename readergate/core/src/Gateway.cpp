/*
 * Connects a POS program to a card reader on a serial link. POS frames arrive as window messages
 * on the bus's thread or as loopback UDP datagrams, and they are handled on the gateway's own
 * thread. They share one queue with the gateway's own reader commands. pump writes only the front
 * record, then waits for the reader's ACK or NAK or for the ACK timer. POS frames are resent up to
 * the configured number of tries and their final failure is reported back, while the gateway's own
 * commands fail at once. Frames from the reader are checked, acknowledged, logged and, when
 * allowed, passed to every POS channel.
 */
#include "readergate/Gateway.h"

#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "device/CardRecords.h"
#include "platform/comports.h"
#include "platform/keyboard.h"
#include "platform/version.h"
#include "platform/winmsg.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>

namespace readergate {

namespace wm = platform::winmsg;

namespace {

// Root selector passed to every registry call in this file.
constexpr int kCurrentUser = 2;
constexpr const char* kTavorKey = "\\SOFTWARE\\PEXA\\TAVOR\\";
constexpr const char* kSecurityKey = "\\SOFTWARE\\VAN_POS_SECURITY\\";
constexpr const char* kCompanyKey = "\\SOFTWARE\\VAN_POS_SECURITY\\COMPANY\\";

std::string T()
{
    return TimeOfDay();
}

std::string fileVersion()
{
    platform::VersionInfo v;
    return platform::versionInfo("readergate", &v) ? v.values[2] : std::string("1.0.0.0");
}

int byteAt(std::string_view s, size_t i)
{
    // An index past the end reads as 0, so a short frame gives zero command codes instead of
    // reading out of range.
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

Gateway::Gateway(GatewayOptions options, QObject* parent)
    : QObject(parent), m_opt(std::move(options)), m_log(m_opt.home), m_link(m_log, m_opt.frameTimeoutMs, this)
{
    connect(&m_link, &ReaderLink::frameReceived, this, &Gateway::onReaderFrame);
    connect(&m_link, &ReaderLink::acknowledged, this, &Gateway::onAcknowledged);
    connect(&m_link, &ReaderLink::status, this, &Gateway::status);
    connect(&m_link, &ReaderLink::opened, this, [this] {
        m_lostTimer.stop();
        m_runFlag = true;
        if (m_settings.usb)
            m_keepAlive.start();
        // Queued instead of called directly, so pump runs after the opened signal has returned.
        QTimer::singleShot(0, this, &Gateway::pump);
    });
    connect(&m_link, &ReaderLink::lost, this, [this] {
        m_runFlag = false;
        m_log.f("[%s][Port Close     ]", T().c_str());
        // Losing the port keeps the queue; the lost timer looks for the device again.
        m_lostTimer.start();
    });
    // A port lost under the gateway is looked for again every second: a
    // device that came back between two looks of the watcher sends no arrival.
    m_lostTimer.setInterval(1000);
    connect(&m_lostTimer, &QTimer::timeout, this, [this] {
        // The timer stops itself once the link is open or the gateway has been shut down.
        if (m_link.isOpen() || !m_started) {
            m_lostTimer.stop();
            return;
        }
        // A reopen is tried only while the configured port has a device path.
        if (m_settings.port > 0 && !platform::com::devicePath(m_settings.port).empty() && m_link.reopen())
            m_log.f("[%s][Port Open USB  ]", T().c_str());
    });

    m_ackTimer.setSingleShot(true);
    // Single-shot: pump starts it on each write, and the acknowledgement stops it.
    m_ackTimer.setInterval(m_opt.ackTimeoutMs);
    connect(&m_ackTimer, &QTimer::timeout, this, &Gateway::onAckTimeout);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(1000);
    connect(&m_retryTimer, &QTimer::timeout, this, &Gateway::pump);
    // Each tick counts m_countdown down before the first open. Example: S_OPENDELAY 3 opens on the
    // third tick.
    m_openTimer.setInterval(m_opt.openTickMs);
    connect(&m_openTimer, &QTimer::timeout, this, &Gateway::onOpenTick);
    // Single-shot, started again by each write and by onKeepAlive itself, so a keep-alive follows
    // only a quiet interval.
    m_keepAlive.setSingleShot(true);
    m_keepAlive.setInterval(m_opt.keepAliveMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &Gateway::onKeepAlive);
}

Gateway::~Gateway()
{
    // The watcher goes first, so no port event can be queued while the window is torn down.
    m_watcher.reset();
    m_window.reset();
}

uint32_t Gateway::windowHandle() const
{
    return m_window ? m_window->handle() : 0;
}

uint16_t Gateway::udpReceivePort() const
{
    return m_udp ? m_udp->localPort() : 0;
}

void Gateway::status(const QString& text)
{
    emit statusText(text);
}

// Writes only a changed value and returns whether it wrote, so repeated hardware-info answers
// leave the registry alone.
bool Gateway::regSet(const char* key, const char* name, const std::string& value)
{
    if (common::RegReadString(kCurrentUser, key, name) == value)
        return false;
    common::RegWriteString(kCurrentUser, key, name, value);
    return true;
}

// --------------------------------------------------------------------------
// Start, initialisation, exit

bool Gateway::start(std::string* error)
{
    common::ForceDirectories(m_opt.home + "/Log");
    // Watcher callbacks run on another thread; the QPointer lets a queued call see that the
    // gateway is gone.
    QPointer<Gateway> self(this);
    std::string why;
    m_window = wm::Window::create(
        "Tavor", [this](const wm::Message& m) { return onWindowMessage(m); }, &why);
    if (!m_window) {
        if (error)
            *error = "no window on the message bus: " + why;
        return false;
    }
    const std::string version = fileVersion();
    // The version and the window handle are published in the registry, where the POS side can find
    // the gateway.
    common::RegWriteString(kCurrentUser, kTavorKey, "VERSION", version);
    common::RegWriteString(kCurrentUser, kTavorKey, "HANDLE_REG_TIME", NowText("yyyyMMddhhmmss"));
    common::RegWriteInt(kCurrentUser, kTavorKey, "HANDLE", static_cast<int32_t>(m_window->handle()));
    common::RegWriteString(kCurrentUser, kCompanyKey, "COMPANY CODE", "PX");
    common::RegWriteString(kCurrentUser, kCompanyKey, "COMPANY NAME", "PEXA");
    common::RegWriteString(kCurrentUser, kCompanyKey, "MSR GW VERSION", version);
    m_log.f("[%s][Program Start  ][Ver:%s]", T().c_str(), version.c_str());

    // Plug and unplug arrive on the watcher's thread.
    m_watcher = std::make_unique<platform::com::PortWatcher>(
        [self](int port, bool arrived) {
            QMetaObject::invokeMethod(
                self.data(),
                [self, port, arrived] {
                    if (self)
                        self->onPortEvent(port, arrived);
                },
                Qt::QueuedConnection);
        },
        m_opt.watchMs);

    // m_countdown starts at the open delay; initialise reads the settings again and starts the
    // open timer.
    m_settings = Settings::Load(m_opt.home);
    m_countdown = m_settings.openDelay;
    m_started = true;
    initialise();
    return true;
}

void Gateway::initialise()
{
    status(QStringLiteral("Initialize ."));
    // Model and serial come from the registry until a hardware-info answer replaces them.
    m_info.model = common::RegReadString(kCurrentUser, kCompanyKey, "VERSION");
    m_info.serial = common::RegReadString(kCurrentUser, kCompanyKey, "SERIALNO");
    m_settings = Settings::Load(m_opt.home);
    // The keys initialisation writes back as it read them.
    WriteSetting(m_opt.home, "S_PORT", std::to_string(m_settings.port));
    WriteSetting(m_opt.home, "S_SPEED", std::to_string(m_settings.speed));
    WriteSetting(m_opt.home, "COMM_TYPE", m_settings.usb ? "USB" : "RS232");
    WriteSetting(m_opt.home, "MERIDEX", m_settings.meridex);
    m_log.f("[%s][initialize     ][%s]", T().c_str(), fileVersion().c_str());
    // The link gets the port number and speed before the open timer can open it.
    m_link.setPort(m_settings.port, m_settings.speed);
    emit portLabels(QStringLiteral("COM:%1").arg(m_settings.port),
                    QStringLiteral("Baud:%1").arg(m_settings.speed),
                    m_settings.usb ? QStringLiteral("CABLE:USB to Serial") : QStringLiteral("CABLE:RS232"));
    emit infoChanged();
    // The port opens after the countdown; the queue is kept and waits for it.
    m_openTimer.start();
    startUdp();
}

void Gateway::stopLink()
{
    // The timers stop and the in-flight flag clears, but the queue stays, so the front record is
    // written again when the link is back.
    m_lostTimer.stop();
    m_runFlag = false;
    m_keepAlive.stop();
    m_ackTimer.stop();
    m_retryTimer.stop();
    m_openTimer.stop();
    m_inFlight = false;
    m_link.close();
}

void Gateway::shutdown()
{
    // Only the first call after start does anything.
    if (!m_started)
        return;
    m_started = false;
    m_runFlag = false;
    m_keepAlive.stop();
    m_log.f("[%s][Program End    ]", T().c_str());
    WriteSetting(m_opt.home, "S_SPEED", std::to_string(m_settings.speed));
    if (!common::Trim(m_info.model).empty())
        WriteSetting(m_opt.home, "SAVEVER", m_info.model);
    common::RegWriteString(kCurrentUser, kTavorKey, "HANDLE_REG_TIME", "");
    common::RegWriteInt(kCurrentUser, kTavorKey, "HANDLE", 0);
    stopLink();
    m_watcher.reset();
    if (m_udp)
        m_udp->close();
    // Queued frames are wiped before they are dropped.
    for (Item& item : m_queue)
        common::WipeString(item.frame);
    m_queue.clear();
    m_window.reset();
}

void Gateway::onOpenTick()
{
    // The first opening waits "S_OPENDELAY" seconds; later ones follow at once.
    if (--m_countdown > 0)
        return;
    // After the first open the timer ticks every 20 ms with a countdown of 1, so any later start
    // opens on its next tick.
    m_openTimer.stop();
    m_openTimer.setInterval(20);
    m_countdown = 1;
    m_link.reopen();
    // The model stays empty until the reader answers the FB 11 02 hardware-info request queued
    // below, which onHardwareInfo handles.
    m_info.model.clear();
    emit infoChanged();
    // Fields in order: frame, pos, udp, tries, done callback.
    push({ReaderRequest(0xFB, 0x11, 0x02), false, false, 0, {}});
}

// --------------------------------------------------------------------------
// POS link: window messages

int32_t Gateway::onWindowMessage(const wm::Message& m)
{
    // On the bus's thread: decide at once, do the work on the gateway's thread.
    QPointer<Gateway> self(this);
    // Runs fn with the gateway on the gateway's thread, and skips it if the gateway was destroyed
    // first.
    auto later = [self](auto fn) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, fn = std::move(fn)]() mutable {
                if (self)
                    fn(*self);
            },
            Qt::QueuedConnection);
    };
    if (m.kind == wm::Message::Kind::Registered) {
        // Only the registered message of that name, with a handle from 1 to INT32_MAX, registers a
        // POS window.
        if (m.name != "TAVORMESSAGE" || m.lParam <= 0 || m.lParam > INT32_MAX)
            return 0;
        const auto pos = static_cast<uint32_t>(m.lParam);
        const uint32_t current = m_pos.load();
        // A different POS window is refused while the current one still exists; the same window,
        // or one that has gone, is taken over. Returning 1 accepts, 0 refuses.
        if (current != 0 && current != pos && wm::isWindow(current)) {
            later([pos](Gateway& g) { g.m_log.f("[%s][POS Refused    ][%u]", T().c_str(), pos); });
            return 0;
        }
        m_pos = pos;
        later([pos](Gateway& g) { g.registerPos(pos); });
        return 1;
    }
    switch (m.dwData) {
    case 1: {
        uint32_t pos = m.cbData;
        // Four data bytes give the handle little-endian, so bytes 10 20 00 00 give 0x2010;
        // otherwise cbData is the handle.
        if (m.hasData && m.data.size() == 4)
            pos = static_cast<uint32_t>(byteAt(m.data, 0) | byteAt(m.data, 1) << 8 | byteAt(m.data, 2) << 16 |
                                        byteAt(m.data, 3) << 24);
        const uint32_t current = m_pos.load();
        if (pos == 0 || pos > INT32_MAX || (current != 0 && current != pos && wm::isWindow(current))) {
            later([pos](Gateway& g) { g.m_log.f("[%s][POS Refused    ][%u]", T().c_str(), pos); });
            return 0;
        }
        m_pos = pos;
        return 1;
    }
    case 2:
    case 3:
        // Frames are taken from the registered POS window only.
        if (!m.hasData || m.data.empty() || m.data.size() > kMaxFrame || m.sender == 0 ||
            m.sender != m_pos.load())
            return 0;
        // The data is moved into the queued call, so the bus thread keeps no copy.
        later([data = m.data](Gateway& g) mutable {
            g.m_log.f("[%s][Rcv From POS   ][%zu]", T().c_str(), data.size());
            g.status(QStringLiteral("Receive From POS "));
            g.enqueue(std::move(data), false);
        });
        return 1;
    case 4:
        // Only the registered POS can stop the link, and only with cbData 1.
        if (m.cbData != 1 || m.sender == 0 || m.sender != m_pos.load())
            return 0;
        later([](Gateway& g) { g.stopLink(); });
        return 1;
    default:
        return 0;
    }
}

void Gateway::registerPos(uint32_t hwnd)
{
    status(QStringLiteral("Receive Pos Handle "));
    // The answer carries the gateway's window in cbData and no data block.
    if (m_window)
        wm::postCopyDataNoData(hwnd, m_window->handle(), 10, m_window->handle());
}

// --------------------------------------------------------------------------
// POS link: UDP (loopback only)

void Gateway::startUdp()
{
    // Any old socket is closed and deleted later, so this can be called again.
    if (m_udp) {
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    if (!m_settings.udp)
        return;
    m_udp = new QUdpSocket(this);
    // Bound to the loopback address only.
    if (!m_udp->bind(QHostAddress::LocalHost, static_cast<quint16>(m_settings.udpRecvPort))) {
        m_log.f("[%s][UDP Except     ][%s]", T().c_str(), m_udp->errorString().toStdString().c_str());
        status(m_udp->errorString());
        return;
    }
    m_log.f("[%s][UDP Listen     ][%d]", T().c_str(), static_cast<int>(m_udp->localPort()));
    connect(m_udp, &QUdpSocket::readyRead, this, &Gateway::onUdp);
}

void Gateway::onUdp()
{
    while (m_udp && m_udp->hasPendingDatagrams()) {
        // Reading up to kMaxFrame + 1 bytes lets an oversized datagram show as longer than
        // kMaxFrame.
        QNetworkDatagram d = m_udp->receiveDatagram(static_cast<qint64>(kMaxFrame) + 1);
        QByteArray bytes = d.data();
        if (!d.senderAddress().isLoopback()) {
            m_log.f("[%s][UDP Refused    ][%s]", T().c_str(),
                    d.senderAddress().toString().toStdString().c_str());
        } else if (bytes.size() > static_cast<qsizetype>(kMaxFrame)) {
            m_log.f("[%s][UDP Too Long   ][%lld]", T().c_str(), static_cast<long long>(bytes.size()));
        } else if (!bytes.isEmpty()) {
            m_log.f("[%s][Rcv From POS UD][%lld]", T().c_str(), static_cast<long long>(bytes.size()));
            status(QStringLiteral("Receive From POS "));
            enqueue(bytes.toStdString(), true);
        }
        // Each datagram's buffer is wiped, whether it was queued or not.
        common::WipeBuffer(bytes.data(), static_cast<size_t>(bytes.size()));
    }
}

// --------------------------------------------------------------------------
// The message queue

void Gateway::enqueue(std::string frame, bool fromUdp)
{
    // Oversize frames are dropped without a log line.
    if (frame.size() > kMaxFrame)
        return;
    push({std::move(frame), true, fromUdp, 0, {}});
}

void Gateway::push(Item item)
{
    // When full, the oldest record that is not being written is dropped. If the in-flight record
    // is the only one, nothing is dropped and the queue grows past the cap.
    if (m_queue.size() >= m_opt.queueCap) {
        // The oldest record that is not on the line goes.
        auto victim = m_inFlight ? m_queue.begin() + 1 : m_queue.begin();
        if (victim != m_queue.end()) {
            m_log.f("[%s][Queue Full     ][%zu][drop oldest]", T().c_str(), m_queue.size());
            common::WipeString(victim->frame);
            m_queue.erase(victim);
        }
    }
    m_queue.push_back(std::move(item));
    // pump runs from the event loop after the caller returns.
    QTimer::singleShot(0, this, &Gateway::pump);
}

void Gateway::connectionCheck()
{
    // Queues reader command F6 00 00; the callback reports whether the reader ACKed it.
    push({ReaderRequest(0xF6, 0, 0), false, false, 0, [this](bool ok) {
              status(ok ? q("  연결 정상  ") : q("  연결 실패  "));
              emit connectionChecked(ok);
          }});
}

void Gateway::pump()
{
    // Only one record is on the line at a time. Records that fail at once are finished, and the
    // loop moves on to the next.
    while (!m_inFlight && !m_queue.empty()) {
        // The port opens after its countdown; until then the records wait.
        if (m_openTimer.isActive())
            return;
        Item& item = m_queue.front();
        // An unplugged port comes back with its arrival event; a quick replug
        // the watcher did not see is found by looking again every second.
        // POS frames wait for it; the gateway's own commands fail at once.
        if (!m_link.isOpen() &&
            (m_settings.port <= 0 || platform::com::devicePath(m_settings.port).empty())) {
            if (!item.pos) {
                m_runFlag = false;
                finishFront(false);
                continue;
            }
            // With port 0 or below no retry timer starts, so POS frames wait until some other
            // event calls pump.
            if (m_settings.port > 0)
                m_retryTimer.start();
            return;
        }
        // Frames that ForwardsToReader rejects fail without being written.
        if (!ForwardsToReader(item.frame)) {
            finishFront(false);
            continue;
        }
        // CMD, GCD and JCD are bytes 4, 5 and 6 of the frame.
        const int cmd = byteAt(item.frame, 4), gcd = byteAt(item.frame, 5), jcd = byteAt(item.frame, 6);
        m_runFlag = true;
        // For FB 11 20, runFlag is cleared so keep-alives stop. In a frame of 40 bytes or more,
        // the 8 bytes at offset 32 are the TID, which is saved when it changed.
        if (cmd == 0xFB && gcd == 0x11 && jcd == 0x20) {
            m_runFlag = false;
            if (item.frame.size() >= 40) {
                const std::string tid = item.frame.substr(32, 8);
                if (tid != m_settings.tid) {
                    m_settings.tid = tid;
                    WriteSetting(m_opt.home, "TID", tid);
                }
            }
        }
        m_log.f("[%s][Snd To Reader  ][%2x][%2x][%2x][%s]", T().c_str(), cmd, gcd, jcd,
                device::MaskedHexForLog(item.frame).c_str());
        // The receiver keeps a reader frame that is arriving: the frame timer,
        // not the next write, clears a frame that never completes.
        m_logAck = true;
        if (!m_link.write(item.frame)) {
            if (!item.pos) {
                m_runFlag = false;
                finishFront(false);
                continue;
            }
            // The POS frame stays first in line; the port is tried again shortly.
            m_retryTimer.start();
            return;
        }
        // tries counts this record's writes; the ACK timer now decides its outcome.
        ++item.tries;
        m_inFlight = true;
        m_ackTimer.start();
        if (m_settings.usb)
            m_keepAlive.start();
        return;
    }
    // queueIdle is emitted only when nothing is in flight and nothing waits.
    if (!m_inFlight && m_queue.empty())
        emit queueIdle();
}

void Gateway::finishFront(bool ok)
{
    // The record leaves the queue before its callback runs, so a callback that pushes finds the
    // line free.
    Item item = std::move(m_queue.front());
    m_queue.pop_front();
    m_inFlight = false;
    if (item.done)
        item.done(ok);
    common::WipeString(item.frame);
}

void Gateway::onAcknowledged(bool ack)
{
    // m_logAck is false after a keep-alive write, so the answer to a keep-alive is not logged.
    if (m_logAck)
        m_log.f(ack ? "[%s][Rcv ACK        ]" : "[%s][Rcv NAK      ]", T().c_str());
    // An acknowledgement with nothing in flight, such as the keep-alive's, changes nothing else.
    if (!m_inFlight)
        return;
    m_ackTimer.stop();
    Item& item = m_queue.front();
    // A NAK of a POS frame is taken as the reader's answer; a command of the
    // gateway's own wants the ACK.
    const bool ok = ack || item.pos;
    // A NAK of the gateway's own command reopens the port.
    if (!ok)
        m_link.reopen();
    finishFront(ok);
    QTimer::singleShot(0, this, &Gateway::pump);
}

void Gateway::onAckTimeout()
{
    if (!m_inFlight || m_queue.empty())
        return;
    m_log.f("[%s][Not Rcv ACK !  ]", T().c_str());
    m_inFlight = false;
    Item& item = m_queue.front();
    // Example with m_opt.tries 3: the writes leave tries at 1, 2 and 3. The first two time-outs
    // resend, and the third fails the frame and reports it.
    const bool again = item.pos && item.tries < m_opt.tries;
    if (!again) {
        // Only POS frames are reported; the gateway's own commands fail through their callback.
        if (item.pos)
            reportFailure(item);
        finishFront(false);
    }
    // The port is reopened; the queue (and a frame to resend) is kept.
    m_link.reopen();
    QTimer::singleShot(0, this, &Gateway::pump);
}

void Gateway::reportFailure(const Item& item)
{
    // The POS side learns that the reader never took its frame: dwData 12
    // with the frame's CMD, GCD and JCD; a UDP sender gets a NAK.
    m_log.f("[%s][Snd Fail To POS][%2x][%2x][%2x]", T().c_str(), byteAt(item.frame, 4), byteAt(item.frame, 5),
            byteAt(item.frame, 6));
    // UDP senders get kNak on the send port; window senders get dwData kCopyFailed.
    if (item.udp) {
        if (m_udp)
            m_udp->writeDatagram(QByteArray(kNak.data(), static_cast<qsizetype>(kNak.size())),
                                 QHostAddress::LocalHost, static_cast<quint16>(m_settings.udpSendPort));
        return;
    }
    // CMD, and GCD and JCD for CMD 0xFB (0 for other commands).
    const int cmd = byteAt(item.frame, 4);
    // Example: a frame with CMD F5 sends F5 00 00, while CMD FB keeps its GCD and JCD.
    const std::string codes = {static_cast<char>(cmd),
                               static_cast<char>(cmd == 0xFB ? byteAt(item.frame, 5) : 0),
                               static_cast<char>(cmd == 0xFB ? byteAt(item.frame, 6) : 0)};
    if (m_window && m_pos.load() != 0)
        wm::postCopyData(m_pos.load(), m_window->handle(), kCopyFailed, codes);
}

// --------------------------------------------------------------------------
// Frames from the reader

void Gateway::onReaderFrame(const QByteArray& bytes)
{
    std::string frame = bytes.toStdString();
    // The guards wipe the frame and its data on every return.
    common::WipeGuard guardFrame(frame);
    m_runFlag = true;
    ReaderFrame r = InspectReaderFrame(frame);
    common::WipeGuard guardData(r.data);
    // A too-short frame is dropped without an answer, and a bad CRC is NAKed and goes no further.
    if (r.tooShort)
        return;
    if (!r.crcOk) {
        m_link.write(kNak);
        return;
    }
    // The reader is ACKed before the filter runs, so frames that PassesToPos rejects are ACKed
    // too.
    m_link.write(kAck);
    if (!PassesToPos(r.cmd, r.gcd))
        return;
    const int c = r.cmd, g = r.gcd, j = r.jcd, rc = r.rcd;
    const std::string t = T();
    if (c == 0xF5) {
        m_log.f("[%s][Recv Pin       ][%2x][%2x][%2x]", t.c_str(), c, g, j);
    } else if (c == 0xFB && (g == 0x06 || g == 0x0E)) {
        m_log.f("[%s][Recv Reader    ][%2x][%2x][%2x]", t.c_str(), c, g, j);
    } else if (c == 0xFB && g == 0x11) {
        switch (j) {
        case 0x01:
            m_log.f("[%s][Set SerialNo   ][%2x][%2x][%2x][%2x]", t.c_str(), c, g, j, rc);
            break;
        case 0x02: {
            onHardwareInfo(r.data);
            // The log shows data bytes 0 to 22 and, when the data is longer than 25 bytes, 20 more
            // bytes from offset 25.
            const std::string shown =
                r.data.substr(0, 23) + (r.data.size() > 25 ? r.data.substr(25, 20) : "");
            m_log.f("[%s][H/W INFO       ][%2x][%2x][%2x][%2x][%s]", t.c_str(), c, g, j, rc, shown.c_str());
            break;
        }
        case 0x04:
        case 0x0C:
        case 0x30:
            break;
        case 0x06:
            m_log.f("[%s][H/W Reboot     ]", t.c_str());
            break;
        case 0x09:
        case 0x28: {
            // Card insert and eject can type text into the focused window; an empty text types
            // nothing.
            const std::string text = KeyboardTextFor(j, m_settings.meridex);
            if (!text.empty())
                typeText(text);
            std::string shown = common::ReplaceAll(text, "\r", "");
            m_log.f(j == 0x09 ? "[%s][Insert IC CARD ][%2x][%2x][%2x][%2x][%s]"
                              : "[%s][Eject IC CARD ][%2x][%2x][%2x][%2x][%s]",
                    t.c_str(), c, g, j, rc, shown.c_str());
            break;
        }
        case 0x0B:
            // Only a masked hex of the first 20 data bytes is logged.
            m_log.f("[%s][Recv IPEK 요청 ][%2x][%2x][%2x][%2x][%s]", t.c_str(), c, g, j, rc,
                    device::MaskedHexForLog(r.data.substr(0, 20)).c_str());
            break;
        case 0x0D:
            m_log.f("[%s][RECV 키수신 공개키 요청][%2x][%2x][%2x][%2x][%s]", t.c_str(), c, g, j, rc,
                    device::MaskedHexForLog(r.data.substr(0, 20)).c_str());
            break;
        case 0x20:
        case 0x26:
            m_log.f("[%s][Rcv From Reader][%2x][%2x][%2x][%2x]", t.c_str(), c, g, j, rc);
            break;
        default:
            m_log.f("[%s][Rcv Reader     ][%2x][%2x][%2x][%2x]", t.c_str(), c, g, j, rc);
            break;
        }
    }
    // Every frame that passes the filter goes to the POS, whatever case logged it.
    toPos(frame);
}

void Gateway::onHardwareInfo(const std::string& data)
{
    const ReaderInfo fresh = ParseReaderInfo(data);
    const ReaderInfo last = m_info;
    m_info = fresh;
    if (!fresh.hasVan) {
        // Without a VAN block the last known VAN values stay.
        m_info.vanCode = last.vanCode;
        m_info.vanName = last.vanName;
        m_info.keyVersion = last.keyVersion;
    }
    emit infoChanged();
    // VAN registry values are written only when a VAN code is known, and regSet skips unchanged
    // values.
    if (!m_info.vanCode.empty()) {
        regSet(kSecurityKey, "VAN_LIST", m_info.vanCode);
        const std::string vanKey = std::string(kSecurityKey) + m_info.vanCode;
        regSet(vanKey.c_str(), "MSRPUBKEY_VER", m_info.keyVersion);
        regSet(vanKey.c_str(), "VAN_NAME", m_info.vanName);
    }
    regSet(kCompanyKey, "VERSION", m_info.model);
    regSet(kCompanyKey, "SERIALNO", m_info.serial);
    regSet(kCompanyKey, "PROTOCOL", m_info.protocol);
    // SAVEVER follows the reader's model whenever it changes.
    if (m_info.model != m_settings.saveVer) {
        m_settings.saveVer = m_info.model;
        WriteSetting(m_opt.home, "SAVEVER", m_info.model);
    }
}

void Gateway::typeText(const std::string& text)
{
    std::vector<platform::keyboard::Key> keys;
    // Each character becomes a virtual key with a shift flag.
    for (const KeyPress& k : KeyPressesFor(text))
        keys.push_back({k.vk, k.shift});
    std::string why;
    if (!platform::keyboard::typeKeys(keys, &why))
        m_log.f("[%s][Keyboard       ][not typed: %s]", T().c_str(), why.c_str());
}

void Gateway::toPos(const std::string& frame)
{
    // Sent even when no POS window is known (the send then fails at once).
    const uint32_t pos = m_pos.load();
    // The copy-data message uses dwData 11 and waits up to 1000 ms.
    if (pos != 0 && m_window)
        wm::sendCopyData(pos, m_window->handle(), 11, frame, true, nullptr, 1000);
    // With UDP on, the same frame also goes to the loopback send port.
    if (m_udp && m_settings.udp)
        m_udp->writeDatagram(QByteArray(frame.data(), static_cast<qsizetype>(frame.size())),
                             QHostAddress::LocalHost, static_cast<quint16>(m_settings.udpSendPort));
    m_log.f("[%s][Snd To POS     ][%zu]", T().c_str(), frame.size());
    status(QStringLiteral("Send Data To Pos"));
    emit frameToPos(QByteArray(frame.data(), static_cast<qsizetype>(frame.size())));
}

// --------------------------------------------------------------------------
// Keep-alive, plug and unplug

void Gateway::onKeepAlive()
{
    if (!m_settings.usb)
        return;
    // FB 11 08 with the current timestamp is written only while the link is open, running and
    // idle. It goes around the queue, so it is never retried.
    if (m_runFlag && !m_inFlight && m_link.isOpen()) {
        m_logAck = false;
        m_link.write(ReaderRequest(0xFB, 0x11, 0x08, NowText("yyyyMMddhhmmss")));
    }
    // Started again on every tick, so the single-shot timer keeps running while usb is set.
    m_keepAlive.start();
}

void Gateway::onPortEvent(int port, bool arrived)
{
    // Events for other ports, or after shutdown, are ignored.
    if (port != m_settings.port || !m_started)
        return;
    // An arrival reopens a closed link; a removal closes an open one and starts the lost timer.
    if (arrived && !m_link.isOpen()) {
        status(QStringLiteral("Device Arrival "));
        m_log.f("[%s][USB Arrival    ]", T().c_str());
        m_link.reopen();
        m_log.f("[%s][Port Open USB  ]", T().c_str());
    } else if (!arrived && m_link.isOpen()) {
        status(QStringLiteral("Device Remove  "));
        m_log.f("[%s][USB Remove     ]", T().c_str());
        m_runFlag = false;
        m_link.close();
        m_log.f("[%s][Port Close     ]", T().c_str());
        m_lostTimer.start();
    }
}

} // namespace readergate
