/*
 * Drives a payment pad over three paths: a serial port, window-message relays and a localhost TCP
 * service. Request calls become framed commands, and incoming bytes become replies raised as
 * events. Serial bytes pass through ReceiveBytes to the parser m_rx, and handleRx dispatches the
 * events it produces. Frames from all three paths meet in DataProc, which checks the CRC,
 * acknowledges, decodes and hands the reply to the card state m_card. ReqCmdA waits for ACK/NAK
 * through the capture buffer that m_rx fills, and WaitCmdNA waits for the matching reply in
 * m_replies. Both waits share m_waiting, and Close or a lost port ends them by bumping m_breaks
 * and notifying the reply channel's wake source.
 */
#include "device/TPexaPosV.h"

#include "LinkText.h"
#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "device/SerialLink.h"
#include "platform/paths.h"

#include <QTimer>

#include <algorithm>

namespace device {

using namespace linktext;

// --------------------------------------------------------------------------
// Construction and destruction

TPexaPosV::TPexaPosV(QObject* parent, bool createWindow)
    : QObject(parent), m_base(platform::documentsFolder() + "/PEXA"), m_card(cardHost()), m_rx(0)
{
    // Single-shot: a StartTimer event from the parser arms it. If a frame is still incomplete
    // after the interval (3000 ms unless setFrameTimeoutMs changes it), FrameTimeout resets the
    // parser and reopens the port.
    m_frameTimer = new QTimer(this);
    m_frameTimer->setSingleShot(true);
    m_frameTimer->setInterval(3000);
    connect(m_frameTimer, &QTimer::timeout, this, &TPexaPosV::FrameTimeout);

    m_serial = new SerialLink(this);
    // Serial bytes reach ReceiveBytes through the event loop. A lost device calls portLost, which
    // also breaks any wait that is running.
    m_serial->OnBytes = [this](std::string_view bytes) { ReceiveBytes(bytes); };
    m_serial->OnLost = [this](const std::string& reason) { portLost(reason); };
    m_relays = new RelayRoutes(this, createWindow);
    // Copies from the relay windows go to WmCopyData, where dwData selects window registration,
    // pad traffic or a frame for DataProc.
    m_relays->OnCopyData = [this](uint32_t dw, std::string_view data, uint32_t cb) {
        WmCopyData(dw, data, cb);
    };
    m_tcp = new TcpService(this);
    // TCP frames skip the serial parser and go straight to DataProc.
    m_tcp->OnFrame = [this](std::string_view frame) { DataProc(frame); };
    // Called for each event the channel raises, possibly later by its own timer, and for each
    // reply it drops as stale.
    m_replies.OnEvent = [this](const Reply& r) { deliverEvent(r); };
    m_replies.OnStale = [this](const Reply& r) {
        log(format("[%s][FireRcvData    ][CMD:%2x][GCD:%2x][JCD:%2x][Stale Reply Dropped]",
                   timeOfDay().c_str(), r.cmd, r.gcd, r.jcd));
    };

    // Every byte the parser sees is offered here. It is kept only while a command waits for its
    // ACK/NAK, and the buffer is wiped once it passes kCaptureLimit, so it cannot grow without
    // bound. Runs under m_captureLock because WaitData scans the buffer under the same lock.
    m_rx.setCapture([this](char b) {
        std::lock_guard lock(m_captureLock);
        if (!m_capturing)
            return;
        m_capture.push_back(b);
        if (m_capture.size() > kCaptureLimit)
            wipe(m_capture);
    });

    // The log and debug folders are made up front; storeLog makes the per-store folders on demand.
    for (const char* sub : {"/VCL/Log", "/VCL/Debug", "/PexaDLL"})
        platform::forceDirectories(m_base + sub);

    // POSSEQ is seeded with the current time only when the registry value is missing or blank; an
    // existing value is never replaced.
    const std::string posSeq =
        common::RegReadString(kRegCurrentUser, "\\SOFTWARE\\PEXA\\PosInfo\\", "POSSEQ");
    if (common::Trim(posSeq).empty())
        common::RegWriteString(kRegCurrentUser, "\\SOFTWARE\\PEXA\\PosInfo\\", "POSSEQ",
                               nowText("yyMMddhhmmss"));

    // Starts with clean port input, parser, capture and reply state.
    ResetMem();
}

// Builds the callback set handed to the card state, routing its messages, logs, last reply and
// events back through this object. saveStore reports success when no SaveCardStore handler is set.
CardState::Host TPexaPosV::cardHost()
{
    CardState::Host h;
    h.message = [this](const std::string& text) { message(text); };
    h.log = [this](const std::string& line) { log(line); };
    h.setLast = [this](const Reply& r) { setLastReply(r); };
    h.fire = [this](const Reply& r) { FireRcvData(r.cmd, r.gcd, r.jcd, r.rcd, r.data); };
    h.saveStore = [this](std::string_view store, std::string_view kind, std::string_view data) {
        return !SaveCardStore || SaveCardStore(store, kind, data);
    };
    // The card state holds a pointer to m_api, so it sees whatever LoadDll or FreeDll last stored
    // there.
    h.api = &m_api;
    h.base = m_base;
    return h;
}

TPexaPosV::~TPexaPosV()
{
    // OnLost and OnCopyData are cleared before the port and relays shut down, so shutdown does not
    // re-enter portLost or WmCopyData. OnDestroy is raised last.
    log(format("[%s][VCL            ][MODULE UNLOAD  ][Ver %s]", timeOfDay().c_str(),
               std::string(kVersion).c_str()));
    m_frameTimer->stop();
    m_serial->OnLost = nullptr;
    m_serial->close();
    m_tcp->setActive(false);
    m_relays->OnCopyData = nullptr;
    FreeDll();
    ResetMem();
    if (OnDestroy)
        OnDestroy(this);
}

// --------------------------------------------------------------------------
// Logs

std::string TPexaPosV::hex(std::string_view bytes)
{
    return common::BytesToHex(bytes);
}

std::string TPexaPosV::mainLogPath() const
{
    // One main log file per day, named from the current date.
    return m_base + "/VCL/Log/log" + nowText("yyyyMMdd") + ".txt";
}

void TPexaPosV::log(const std::string& text)
{
    common::WriteLog(text, mainLogPath());
}

void TPexaPosV::debugLog(const std::string& text)
{
    // Written only when the debug flag reads exactly "Y".
    if (common::DebugLogFlag() != "Y")
        return;
    common::WriteLog(text, m_base + "/VCL/Debug/log" + nowText("yyyyMMdd") + ".txt");
}

void TPexaPosV::storeLog(const std::string& text)
{
    // The folder follows m_logFolder as ReqCmdA last set it. Main writes nothing, and callers test
    // m_logFolder before building masked text for this.
    const char* folder = nullptr;
    switch (m_logFolder) {
    case LogFolder::Tmoney:
        folder = "/Tmoney/Log";
        break;
    case LogFolder::CashBee:
        folder = "/CashBee/Log";
        break;
    case LogFolder::Mybi:
        folder = "/Mybi/Log";
        break;
    case LogFolder::Main:
        return;
    }
    const std::string dir = m_base + folder;
    platform::forceDirectories(dir);
    common::WriteLog(text, dir + "/log" + nowText("yyyyMMdd") + ".txt");
}

int64_t TPexaPosV::now() const
{
    // now and setClock both go to the reply channel, so a replaced clock drives the channel's
    // timing and this object's view of time alike.
    return m_replies.now();
}

void TPexaPosV::setClock(Clock clock)
{
    m_replies.setClock(std::move(clock.now));
}

void TPexaPosV::setFrameTimeoutMs(int ms)
{
    // The new interval applies to the frame timer from now on; the default set in the constructor
    // is 3000 ms.
    m_frameTimer->setInterval(ms);
}
bool TPexaPosV::frameTimerActive() const
{
    return m_frameTimer->isActive();
}

void TPexaPosV::message(const std::string& text)
{
    if (OnMessage)
        OnMessage(this, text);
}

// --------------------------------------------------------------------------
// Properties

void TPexaPosV::setCommType(int value)
{
    m_commType = value;
    // commType 0 is the serial route: only then do ACK/NAK, serial sends and the frame-timeout NAK
    // go out. Any other value sends cancels to the POS program relay.
    log(format("[%s][Set_CommType   ][%d]", timeOfDay().c_str(), value));
}

void TPexaPosV::setProtocol(int value)
{
    m_protocol = value;
    // The parser gets the protocol too, so its framing matches the CRC and ACK rules in DataProc.
    m_rx.setProtocol(value);
    log(format("[%s][Set_Protocol   ][%d]", timeOfDay().c_str(), value));
}

void TPexaPosV::setUseDevice(int value)
{
    m_useDevice = value;
    log(format("[%s][Set_UseDevice  ][%d]", timeOfDay().c_str(), value));
}

void TPexaPosV::setDebugYn(std::string_view)
{
    // The argument is ignored; only the current DebugYn() value is logged.
    log(format("[%s][Set_DebugYn    ][%s]", timeOfDay().c_str(), DebugYn().c_str()));
}

bool TPexaPosV::Connected() const
{
    // Reflects only the serial port, not the relays or TCP.
    return m_serial->isOpen();
}
Hwnd TPexaPosV::VCLHandle() const
{
    return m_relays->handle();
}

std::string TPexaPosV::RcvData() const
{
    // RcvData and the code getters below read the event reply, the one last raised. WaitCmdNA
    // reads lastReply instead.
    return m_replies.event().data;
}

void TPexaPosV::setRcvData(std::string_view value)
{
    m_replies.setEventData(std::string(value));
}

std::string TPexaPosV::RcvHexData() const
{
    // The hex text carries a leading "$".
    return "$" + hex(m_replies.event().data);
}

void TPexaPosV::setRcvHexData(std::string_view value)
{
    m_replies.setEventData(common::DollarHexDecode(value));
}

int TPexaPosV::CMD() const
{
    return m_replies.event().cmd;
}
int TPexaPosV::GCD() const
{
    return m_replies.event().gcd;
}
int TPexaPosV::JCD() const
{
    return m_replies.event().jcd;
}
int TPexaPosV::RCD() const
{
    return m_replies.event().rcd;
}

Reply TPexaPosV::lastReply() const
{
    return m_replies.last();
}

namespace {
constexpr std::string_view kDccKey = "\\SOFTWARE\\PEXA\\DCC\\";
std::string dcc(std::string_view name)
{
    return common::RegReadString(kRegCurrentUser, kDccKey, name);
}
} // namespace

// Each text is read from the registry on every call; nothing is cached.
std::string TPexaPosV::MasterClaimerText() const
{
    return dcc("MCLAIMER");
}
std::string TPexaPosV::MasterOfferText() const
{
    return dcc("MOFFER");
}
std::string TPexaPosV::VisaClaimerText() const
{
    return dcc("VCLAIMER");
}
std::string TPexaPosV::VisaOfferText() const
{
    return dcc("VOFFER");
}
std::string TPexaPosV::JCBClaimerText() const
{
    return dcc("JCLAIMER");
}
std::string TPexaPosV::JCBOfferText() const
{
    return dcc("JOFFER");
}
std::string TPexaPosV::DCCTextVer() const
{
    // Takes characters 4 and 5 of a six-character value that starts with "CTV", skipping index 3.
    // For example, "CTV-12" gives "12", and anything else gives "00".
    const std::string v = dcc("VVER");
    if (v.size() == 6 && v.starts_with("CTV"))
        return v.substr(4, 2);
    return "00";
}

// --------------------------------------------------------------------------
// Port

int TPexaPosV::Open(int port, int speed, std::string& error)
{
    // Any open port is closed first and m_commType returns to 0. Port 0 instead sets commType 1
    // and returns 0 with an error text, so the return value alone does not show it as a failure.
    log(format("[%s][Open           ][Port:%d][Speed:%d]", timeOfDay().c_str(), port, speed));
    m_serial->close();
    m_commType = 0;
    error.clear();
    if (port == 0) {
        m_commType = 1;
        error = "Check COM Port Num";
        m_errMsg = error;
        return 0;
    }
    const int result = m_serial->open(port, speed, error);
    // Errors starting "Check COM Port" are not logged as exceptions; m_errMsg keeps the text
    // either way.
    if (result != 0 && !error.starts_with("Check COM Port"))
        log(format("[%s][Open Exception ][%s]", timeOfDay().c_str(), error.c_str()));
    m_errMsg = error;
    return result;
}

int TPexaPosV::Close()
{
    // Sets the break flag, bumps m_breaks and wakes the reply channel, so a running WaitData or
    // WaitCmdNA ends as broken at once instead of at its time-out.
    m_break = true;
    ++m_breaks;
    m_replies.wake().notify();
    log(format("[%s][Close          ]", timeOfDay().c_str()));
    m_frameTimer->stop();
    m_serial->close();
    return 0;
}

void TPexaPosV::portLost(const std::string& reason)
{
    // The device went away under the open port: closed, so the next reset
    // opens it again by its number; a wait on it ends as broken.
    log(format("[%s][Close          ][Port Lost][%s]", timeOfDay().c_str(), reason.c_str()));
    // Same break and wake as Close, but the port is left to SerialLink and the parser is reset so
    // a partial frame is not completed by bytes from a later connection.
    m_frameTimer->stop();
    m_rx.reset();
    m_break = true;
    ++m_breaks;
    m_replies.wake().notify();
}

bool TPexaPosV::DropDeadPort()
{
    return m_serial->dropIfDead();
}

int TPexaPosV::SendData(std::string_view bytes)
{
    // Masked hex goes to the store log only while a store command is current. Returns -1 when the
    // port is closed or the write fails, otherwise 0.
    if (m_logFolder != LogFolder::Main)
        storeLog(format("[%s][SendData       ][%s]", timeOfDay().c_str(), MaskedHexForLog(bytes).c_str()));
    if (!m_serial->isOpen()) {
        log(format("[%s][SendData       ][Error][Port Not Opened !]", timeOfDay().c_str()));
        return -1;
    }
    // The bytes go out through the event loop; nothing blocks the main thread.
    std::string error;
    if (!m_serial->write(bytes, error)) {
        if (error == "Port Not Opened !")
            log(format("[%s][SendData       ][Error][Port Not Opened !]", timeOfDay().c_str()));
        else
            log(format("[%s][SendData       ][Except][%s]", timeOfDay().c_str(), error.c_str()));
        return -1;
    }
    return 0;
}

void TPexaPosV::sendAckNak(std::string_view seq)
{
    // ACK/NAK go out only on the serial route; relays and TCP get none from here.
    if (m_commType == 0)
        SendData(seq);
}

// --------------------------------------------------------------------------
// Relays

bool TPexaPosV::sendToRelay(Relay relay, uint32_t dwData, std::string_view bytes)
{
    // reach gives 0 when the relay's window is unknown, and then nothing is sent. Only POS-program
    // frames (dwData 2) are mirrored to the store log.
    const Hwnd target = m_relays->reach(relay);
    if (target == 0)
        return false;
    if (relay == Relay::PosProgram && m_logFolder != LogFolder::Main && dwData == 2)
        storeLog(format("[%s][SendDataWin    ][%s]", timeOfDay().c_str(), MaskedHexForLog(bytes).c_str()));
    return m_relays->send(target, dwData, bytes, 2000);
}

void TPexaPosV::RegisterRelay(Relay relay)
{
    // The handle reach returns is discarded; only the lookup itself is wanted.
    m_relays->reach(relay);
}

int32_t TPexaPosV::WmCopyData(uint32_t dwData, std::string_view data, uint32_t cbData)
{
    // dwData 1 and 10 register the sender's window handle, which arrives in cbData, for the POS
    // program and the gateway. 2, 3 and 11 carry data, and any other value returns 0.
    switch (dwData) {
    case 1:
        m_relays->setWindow(Relay::PosProgram, cbData);
        return 1;
    case 10:
        m_relays->setWindow(Relay::Gateway, cbData);
        return 1;
    case 2:
    case 3:
    case 11:
        break;
    default:
        return 0;
    }
    // Empty copies and copies over kRelayLimit are refused before anything is mirrored.
    if (data.empty() || data.size() > kRelayLimit)
        return 0;
    monitorCopy(data);
    // Pad traffic starts with SYN. "C" clears the card image, and "P" passes the data from the "P"
    // on to the sign handler, the same first-byte-stripped form handlePenPacket passes.
    if (data.size() >= 2 && data[0] == kSyn) {
        if (data[1] == 'C') {
            log(format("[%s][Clear          ]", timeOfDay().c_str()));
            m_card.clearImage();
        } else if (data[1] == 'P') {
            if (m_sign)
                m_sign->WorkData(data.substr(1));
        }
        // SYN "E" and other pad traffic is not for the link.
        return 1;
    }
    DataProc(data);
    return 1;
}

void TPexaPosV::monitorCopy(std::string_view bytes)
{
    // Mirrors only when a monitor window handle is set.
    if (m_subHwnd != 0)
        m_relays->send(m_subHwnd, 2, bytes, 1000);
}

// --------------------------------------------------------------------------
// Sending

int TPexaPosV::ReqCmdA(int cmd, int gcd, int ackTimeoutMs, int tries, std::string& error,
                       std::string_view data, int jcd)
{
    log(format("[%s][ReqCmdA        ][%2X %2X %2X %s ][HWND:%d]", timeOfDay().c_str(), cmd, gcd, jcd,
               " ....  ", static_cast<int>(VCLHandle())));
    // The decoded data is kept as the last card read only for FB/11/20; every other command clears
    // it.
    m_card.setLastCardRead(cmd == 0xFB && gcd == 0x11 && jcd == 0x20 ? common::DollarHexDecode(data)
                                                                     : std::string());

    // Picks this command's store log: FB with GCD 4, 8 or 9, or CMD C6 through CB, get their own
    // folders. Everything else is Main, which turns store logging off.
    m_logFolder = LogFolder::Main;
    if (cmd == 0xFB && gcd == 4)
        m_logFolder = LogFolder::Mybi;
    else if (cmd == 0xFB && gcd == 8)
        m_logFolder = LogFolder::CashBee;
    else if ((cmd == 0xFB && gcd == 9) || (cmd >= 0xC6 && cmd <= 0xCB))
        m_logFolder = LogFolder::Tmoney;

    // The reply channel learns the new command before the frame goes out, because reply bytes may
    // arrive while a send is still returning.
    error.clear();
    m_replies.clearLast();
    m_replies.beginCommand(cmd, gcd, jcd);

    std::string body = common::DollarHexDecode(data);
    std::string frame = BuildRequestFrame(m_protocol, cmd, gcd, jcd, body);
    // The decoded body is wiped as soon as the frame holds it; the frame itself is wiped before
    // returning.
    wipe(body);

    // Returns 0 if any route accepted the frame; error can still name a serial failure then.
    // m_useDevice 0 means every route, otherwise it is a bit mask. For example,
    // kRouteGateway|kRouteSerial sends to the gateway and the serial port only.
    int result = -1;
    const bool all = m_useDevice == 0;
    if (all || (m_useDevice & kRouteGateway)) {
        if (sendToRelay(Relay::Gateway, 2, frame))
            result = 0;
    }
    if (all || (m_useDevice & kRoutePosProgram)) {
        if (sendToRelay(Relay::PosProgram, 2, frame))
            result = 0;
    }
    if (m_commType == 0 && (all || (m_useDevice & kRouteSerial))) {
        // A port found dead is dropped here rather than written to.
        if (!m_serial->isOpen() || m_serial->dropIfDead()) {
            error = "Port Not Opened";
        } else {
            bool acked = false;
            // Each try reopens a fresh capture buffer before sending, so an ACK from an earlier
            // try cannot satisfy this one. At most `tries` tries are made.
            for (int i = 0; i < tries && !acked; ++i) {
                {
                    std::lock_guard lock(m_captureLock);
                    wipe(m_capture);
                    m_capturing = true;
                }
                if (SendData(frame) != 0) {
                    std::lock_guard lock(m_captureLock);
                    wipe(m_capture);
                    m_capturing = false;
                    break; // the port is closed or died: no try can succeed
                }
                // Protocol 1 has no ACK/NAK step: a successful write counts as acknowledged, and
                // the capture is closed.
                if (m_protocol == 1) {
                    {
                        std::lock_guard lock(m_captureLock);
                        wipe(m_capture);
                        m_capturing = false;
                    }
                    acked = true;
                } else {
                    // The patterns are NAK then ACK, split on "^". WaitData returns 1 for NAK, 2
                    // for ACK and 0 for a time-out, break or busy wait. Only ACK ends the loop; a
                    // NAK leads to the next try.
                    const std::string patterns = std::string(kNak) + "^" + std::string(kAck);
                    acked = WaitData(patterns, "^", ackTimeoutMs) == 2;
                }
            }
            if (acked) {
                result = 0;
            } else if (!m_serial->isOpen()) {
                error = "Port Not Opened";
            } else {
                error = "Not Recv Ack or Nak ! ";
                log(format("[%s][ReqCmdA        ][Ack Read Time Out 3 Times][Result : %d]",
                           timeOfDay().c_str(), -1));
            }
        }
    }
    m_errMsg = error;
    wipe(frame);
    return result;
}

int TPexaPosV::ReqCmdFresh(int cmd, int gcd, std::string& error, std::string_view data, int jcd)
{
    // All reply state is cleared first, then one try is made with a 2000 ms ACK wait.
    ClearLastReply();
    const int r = ReqCmdA(cmd, gcd, 2000, 1, error, data, jcd);
    m_errMsg = error;
    return r;
}

int TPexaPosV::ReqSendRS232(std::string_view data, std::string& error)
{
    log(format("[%s][ReqSendRS232   ][CommType:%d]", timeOfDay().c_str(), m_commType));
    // Raw bytes, with no framing. The gateway gets them as dwData 9 and the POS program as dwData
    // 3, and relay results are not checked.
    std::string bytes = common::DollarHexDecode(data);
    m_errMsg.clear();
    error.clear();
    const bool all = m_useDevice == 0;
    if (all || (m_useDevice & kRouteGateway))
        sendToRelay(Relay::Gateway, 9, bytes);
    if (all || (m_useDevice & kRoutePosProgram))
        sendToRelay(Relay::PosProgram, 3, bytes);
    int result = 0;
    // SendData's result is not checked either, so only a port found closed gives -1.
    if (m_commType == 0 && (all || (m_useDevice & kRouteSerial))) {
        if (m_serial->isOpen()) {
            SendData(bytes);
        } else {
            error = "Port Not Opened";
            result = -1;
        }
    }
    m_errMsg = error;
    wipe(bytes);
    return result;
}

void TPexaPosV::sendCancel()
{
    // The cancel frame carries an empty body. Off the serial route it goes only to the POS program
    // relay.
    std::string frame = BuildRequestFrame(m_protocol, CancelCommand(m_protocol), 0, 0, {});
    if (m_commType != 0) {
        m_relays->send(m_relays->reach(Relay::PosProgram), 2, frame, 1000);
    } else {
        SendData(frame);
    }
}

// --------------------------------------------------------------------------
// Waiting

// Both waits are `Wait`s on the reply channel's wake-up: nothing polls, and
// no lock is held while their event loop runs. A component runs one wait at
// a time; a second one started from inside the first (a handler run by the
// first one's loop) fails at once instead of nesting.

int TPexaPosV::WaitData(std::string_view patterns, std::string_view separator, int timeoutMs)
{
    // A second wait returns 0 at once, the same value a time-out gives.
    if (m_waiting) {
        log(format("[%s][WaitData       ][Busy]", timeOfDay().c_str()));
        return 0;
    }
    m_waiting = true;
    // The first listed pattern found anywhere in the capture wins, by list order rather than
    // buffer position, and empty entries never match. For example, "NAK^ACK" with an ACK in the
    // capture returns 2.
    std::vector<std::string> list;
    std::string rest(patterns);
    while (!rest.empty())
        list.push_back(common::CutToken(rest, separator));

    int result = 0;
    // Only a Close or port loss after this point breaks the wait. WaitCmdNA instead clears m_break
    // on entry.
    const uint64_t breaks = m_breaks;
    Wait w;
    w.until([&] {
         std::lock_guard lock(m_captureLock);
         for (size_t i = 0; i < list.size(); ++i) {
             if (!list[i].empty() && m_capture.find(list[i]) != std::string::npos) {
                 result = static_cast<int>(i) + 1;
                 return true;
             }
         }
         return false;
     })
        .brokenWhen([&] { return m_breaks != breaks; })
        .timeout(std::max(timeoutMs, 1))
        .wakeOn(m_replies.wake());
    // The loop wakes when ReceiveBytes, Close or portLost notify the reply channel.
    w.run();
    // The capture is closed and wiped whatever ended the wait.
    std::lock_guard lock(m_captureLock);
    wipe(m_capture);
    m_capturing = false;
    m_waiting = false;
    return result;
}

int TPexaPosV::WaitCmdNA(int& cmd, int& gcd, int& jcd, std::string& error, int timeoutMs,
                         std::string& hexData, std::string& data, int& rcd, int resendMs)
{
    // cmd, gcd and jcd are in-out. On entry they name the wanted reply, where gcd and jcd both 0
    // match on cmd alone. On return they hold the last reply, whatever ended the wait.
    const int total = timeoutMs;
    // A negative resendMs means the same as the time-out, so no early cancel is sent.
    const int interval = resendMs < 0 ? timeoutMs : resendMs;
    const int wantCmd = cmd, wantGcd = gcd, wantJcd = jcd;

    std::string msg;
    int result = 0;
    // Busy or a zero time gives -1 and interval over total gives -2; neither waits. For example, a
    // 5000 ms time-out with an 8000 ms resend gives -2.
    if (m_waiting) {
        msg = "Device Busy";
        result = -1;
    } else if (total == 0 || interval == 0) {
        msg = "Wait Time Too Short ";
        result = -1;
    } else if (interval > total) {
        msg = "Wrong Time Request ";
        result = -2;
    } else {
        m_waiting = true;
        // m_break is cleared here, so a Close before the call does not break this wait, while one
        // during it does.
        m_break = false;
        Wait w;
        w.until([&] {
             const Reply last = lastReply();
             if (wantGcd != 0 || wantJcd != 0) {
                 if (last.cmd == wantCmd && last.gcd == wantGcd && last.jcd == wantJcd)
                     return true;
             } else if (last.cmd == wantCmd) {
                 return true;
             }
             if (m_break)
                 return false; // the break decides
             // Any other reply with a positive CMD that is not a cancel ends the wait as Done. The
             // result is then the packed codes and the message is "another Packet Received", so a
             // positive result is not success. Cancel replies are ignored.
             if (last.cmd > 0 && last.cmd != kCancelP1 && last.cmd != kCancelP0) {
                 msg = "another Packet Received";
                 result = PackCodes(last.cmd, last.gcd, last.jcd);
                 return true;
             }
             return false;
         })
            .brokenWhen([this] { return m_break; })
            .timeout(total, [this] { sendCancel(); })
            .wakeOn(m_replies.wake());
        // The cancel goes out once when the resend interval is shorter than the
        // time-out (the agent always passes both equal).
        if (interval < total)
            w.after(interval, [this] { sendCancel(); });
        // Done keeps 0 or the packed codes. Broken gives -2, and a time-out or cancel gives -1;
        // both leave the command abandoned in the reply channel.
        switch (w.run()) {
        case WaitEnd::Done:
            break;
        case WaitEnd::Broken:
            msg = "User Break";
            result = -2;
            m_replies.abandonCommand();
            break;
        case WaitEnd::TimedOut:
        case WaitEnd::Cancelled:
            msg = "Time Over";
            result = -1;
            m_replies.abandonCommand();
            break;
        }
        m_waiting = false;
    }

    // The outputs come from lastReply even on failure, so they hold whatever the channel last
    // kept, or an empty reply.
    const Reply last = lastReply();
    cmd = last.cmd;
    gcd = last.gcd;
    jcd = last.jcd;
    rcd = last.rcd;
    data = last.data;
    hexData = "$" + hex(last.data);
    error = msg;
    m_errMsg = msg;
    debugLog(format("[%s][WaitCmdNA      ][%d][%s]", timeOfDay().c_str(), result, msg.c_str()));
    return result;
}

void TPexaPosV::AbandonCommand()
{
    // Lets a caller drop the current command outside WaitCmdNA.
    m_replies.abandonCommand();
}

// --------------------------------------------------------------------------
// Reply state

void TPexaPosV::ClearLastReply()
{
    m_replies.clearAll();
}

void TPexaPosV::ResetMem()
{
    // Clears in order: port input, card state, bytes held back by ReceiveBytes, parser, capture,
    // then every reply.
    log(format("[%s][ResetMem       ]", timeOfDay().c_str()));
    m_serial->discardInput();
    m_card.reset();
    wipe(m_pendingRx);
    m_rx.reset();
    {
        std::lock_guard lock(m_captureLock);
        wipe(m_capture);
        m_capturing = false;
    }
    ClearLastReply();
}

bool TPexaPosV::LoadDll(std::string_view path)
{
    std::string error;
    // m_api changes only on a successful load; the error text is discarded.
    if (!m_library.load(path, &error))
        return false;
    m_api = m_library.api();
    return true;
}

void TPexaPosV::FreeDll()
{
    // The table is emptied before the library unloads, so the card state reading m_api never finds
    // an address in unloaded code.
    m_api = PexaApi{};
    m_library.unload();
}

// --------------------------------------------------------------------------
// Receiving

void TPexaPosV::ReceiveBytes(std::string_view bytes)
{
    // A handler may send (an ACK), and sending may deliver more bytes before
    // it returns: those wait here and are processed in order afterwards.
    if (m_inReceive) {
        // Held-back bytes are capped at 64 KiB in total; a chunk that would pass the cap is
        // dropped whole.
        if (m_pendingRx.size() + bytes.size() <= 65536)
            m_pendingRx.append(bytes);
        return;
    }
    m_inReceive = true;
    std::vector<RxEvent> events;
    // Feeds the batch and handles its events, then takes whatever arrived during handling, until
    // nothing is pending. This keeps bytes in arrival order.
    std::string batch(bytes);
    while (!batch.empty()) {
        events.clear();
        m_rx.feed(batch, events);
        wipe(batch);
        handleRx(events);
        batch = std::move(m_pendingRx);
        // The moved-from string is reset to a known empty state.
        m_pendingRx = std::string();
    }
    m_inReceive = false;
    // One notify after all batches lets a waiting WaitData scan the capture.
    m_replies.wake().notify(); // ACK/NAK bytes went to the capture buffer
}

void TPexaPosV::handleRx(std::vector<RxEvent>& events)
{
    for (RxEvent& e : events) {
        switch (e.kind) {
        // The parser arms the frame timer when a frame starts and stops it when the frame ends.
        case RxEvent::Kind::StartTimer:
            m_frameTimer->start();
            break;
        case RxEvent::Kind::StopTimer:
            m_frameTimer->stop();
            break;
        case RxEvent::Kind::Ack:
        case RxEvent::Kind::Nak:
            log(format("[%s][RecvData       ][%s]", timeOfDay().c_str(), hex(e.bytes).c_str()));
            break;
        case RxEvent::Kind::DebugLine:
            if (OnDebug)
                OnDebug(this, "Debug:" + e.bytes);
            break;
        case RxEvent::Kind::PenPacket:
            monitorCopy(e.bytes);
            handlePenPacket(e.bytes);
            break;
        case RxEvent::Kind::Frame:
            // Protocol 1 frames are not mirrored to the monitor window; every other frame, and
            // every pen packet, is.
            if (m_protocol != 1)
                monitorCopy(e.bytes);
            DataProc(e.bytes);
            break;
        case RxEvent::Kind::StrayDropped:
            break;
        }
        // Each event's bytes are wiped after dispatch, whatever its kind.
        common::WipeString(e.bytes);
    }
}

void TPexaPosV::handlePenPacket(const std::string& packet)
{
    // The first byte of the packet is dropped. "C" clears the card image; any other body goes
    // whole to the sign handler, if one is set.
    const std::string_view body = std::string_view(packet).substr(1);
    if (!body.empty() && body[0] == 'C') {
        log(format("[%s][Clear          ]", timeOfDay().c_str()));
        m_card.clearImage();
    } else if (m_sign) {
        m_sign->WorkData(body);
    }
}

void TPexaPosV::FrameTimeout()
{
    m_frameTimer->stop();
    // Drops the partial frame and reopens the port. On the serial route a NAK follows.
    m_rx.reset();
    m_serial->reopen();
    if (m_commType == 0)
        SendData(kNak);
}

void TPexaPosV::FireRcvData(int cmd, int gcd, int jcd, int rcd, const std::string& data)
{
    // Events are at least 100 ms apart: one that comes sooner is raised by
    // the channel's timer, not by sleeping on the main thread.
    m_replies.fire(Reply{cmd, gcd, jcd, rcd, data});
}

void TPexaPosV::deliverEvent(const Reply& r)
{
    if (OnRcvData) {
        // The hex copy is made per event and wiped once the handler returns.
        std::string hexData = hex(r.data);
        OnRcvData(this, r.cmd, r.gcd, r.jcd, r.rcd, r.data, hexData);
        common::WipeString(hexData);
    }
}

void TPexaPosV::setLastReply(const Reply& r)
{
    m_replies.setLast(r);
}

void TPexaPosV::DataProc(std::string_view frame)
{
    log(format("[%s][DataProc       ]", timeOfDay().c_str()));
    if (m_logFolder != LogFolder::Main)
        storeLog(format("[%s][RecvData       ][%s]", timeOfDay().c_str(), MaskedHexForLog(frame).c_str()));
    // The card state is told of every frame before any check, so a rejected frame still counts as
    // arrived.
    m_card.frameArrived();

    std::string payload = FramePayload(frame, m_protocol);
    // An empty payload is dropped with no ACK or NAK.
    if (payload.empty())
        return;
    const int cmd = static_cast<unsigned char>(payload[0]);
    // Protocol 1 sends no ACK or NAK at all, and a CRC failure only raises a message. Other
    // protocols NAK a bad CRC and ACK the rest; CrcExempt commands skip the check but are still
    // ACKed.
    if (m_protocol == 1) {
        if (!FrameCrcOk(frame, 1)) {
            message("CRC Not Match !");
            wipe(payload);
            return;
        }
    } else {
        if (!CrcExempt(cmd) && !FrameCrcOk(frame, 0)) {
            message("CRC Not Match !");
            sendAckNak(kNak);
            wipe(payload);
            return;
        }
        sendAckNak(kAck);
    }

    std::optional<Reply> reply = Decompose(payload, m_protocol);
    wipe(payload);
    if (!reply)
        return;
    // Only FB/06/10 data is logged, masked and fitted to 98 characters; every other reply shows
    // "...".
    std::string shown = "...";
    if (reply->cmd == 0xFB && reply->gcd == 6 && reply->jcd == 0x10)
        shown = fit(MaskedHexForLog(reply->data), 98);
    log(format("[%s][RecvData       ][CMD:%2x][GCD:%2x][JCD:%2x][RCD:%2x][DATA:%s]", timeOfDay().c_str(),
               reply->cmd, reply->gcd, reply->jcd, reply->rcd, shown.c_str()));
    if (m_replies.isLate({reply->cmd, reply->gcd, reply->jcd})) {
        // The answer to a command whose wait has ended: acknowledged above,
        // never taken as the answer to the command running now.
        log(format("[%s][RecvData       ][Late Reply Dropped]", timeOfDay().c_str()));
        wipe(reply->data);
        return;
    }
    // The reply passes by move to the card state, which raises events and sets the last reply
    // through the callbacks from cardHost.
    m_card.handle(std::move(*reply));
}

// --------------------------------------------------------------------------
// Per-reply handling

int TPexaPosV::ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                        std::string_view screenCode, int amount)
{
    // The signature key is seeded from the TID fitted to 8 characters, followed by the same
    // timestamp twice.
    const std::string msg = common::Trim(message);
    std::string screen = common::Trim(screenCode);
    log(format("[%s][ReqSignA       ][TID:%s][AMT:%d][CurrCd:%s][DispMsg:%s]", timeOfDay().c_str(),
               std::string(tid).c_str(), amount, screen.c_str(), msg.c_str()));
    const std::string stamp = nowText("yyMMddhhmmss");
    m_card.beginSignature(fit(tid, 8) + stamp + stamp);
    const std::string signKey = m_card.SignKey();
    error.clear();
    // A given screen code is fitted to 3 characters. With no code but a message it becomes three
    // spaces, and with neither it stays empty.
    if (!screen.empty())
        screen = fit(screen, 3);
    else if (!msg.empty())
        screen = "   ";
    const std::string amountText = fit(std::to_string(amount), 9);
    char size[16];
    // Width and height are four digits each, modulo 10000. For example, 320 by 160 gives
    // "03200160".
    std::snprintf(size, sizeof size, "%04d%04d", m_padWidth % 10000, m_padHeight % 10000);
    int result;
    // Protocol 1 sends E9 with "1" plus the size, pauses 500 ms, then sends EA with the amount,
    // key, "01", "K", screen and message. Other protocols send one AA command led by the pad
    // type's last digit.
    if (m_protocol == 1) {
        result = ReqCmdA(0xE9, 0, 2000, 1, error, std::string("1") + size, 0);
        if (result == 0) {
            // Half a second for the pad to set up its screen; replies keep arriving.
            Wait pause;
            pause.timeout(500).run();
            result = ReqCmdA(0xEA, 0, 2000, 1, error,
                             amountText + fit(signKey, 32) + "01" + "K" + screen + msg, 0);
        }
    } else {
        result = ReqCmdA(
            0xAA, 0, 2000, 1, error,
            std::to_string(padType % 10) + "1" + size + amountText + fit(signKey, 32) + screen + msg, 0);
    }
    m_errMsg = error;
    // Any nonzero result becomes -1.
    return result == 0 ? 0 : -1;
}

namespace {
// The answer for the log: item names and the answer code, every other value
// replaced by "*" (answers may carry key data and card numbers).
std::string maskedAnswer(std::string_view answer)
{
    std::string out;
    std::string rest(answer);
    while (!rest.empty()) {
        std::string item = common::CutToken(rest, ";");
        const size_t eq = item.find('=');
        // Only R07 keeps its value, and items without "=" stay as they are. Every item gets a
        // trailing ";". For example, "R01=123;R07=00" becomes "R01=***;R07=00;".
        if (eq != std::string::npos && item.substr(0, eq) != "R07")
            std::fill(item.begin() + static_cast<std::ptrdiff_t>(eq) + 1, item.end(), '*');
        out += item + ";";
    }
    return out;
}
} // namespace

int TPexaPosV::Approval(int mode, std::string_view record, std::string_view ident1, std::string_view ident2,
                        int lineFlag, int port, const std::string& host, std::string& errMsg,
                        std::string& resMsg, int length)
{
    wipe(m_resMsg);
    std::string request = common::DollarHexDecode(record);
    // A non-negative length shorter than the decoded record truncates it; otherwise the whole
    // record is sent.
    if (length >= 0 && static_cast<size_t>(length) < request.size())
        request.resize(static_cast<size_t>(length));
    std::string answer, error;
    int ret = -1;
    // The call goes through the table from LoadDll. Without it the result is -1 with an error
    // text.
    if (m_api.Approval)
        ret = m_api.Approval(mode, request, ident1, ident2, host, port, lineFlag, answer, error, m_base);
    else
        error = "Pexa_Approval not loaded";
    m_errMsg = error;
    m_resMsg = answer;
    errMsg = error;
    resMsg = answer;
    // The request is never logged, and the answer appears only masked.
    log(format("[%s][Approval       ][Ret:%d][ReqType:%d][ReqMsg:XXXXXXXXX][ResType:%d][ResMsg:%s][ErrMsg:%s]"
               "[PexaIp:%s][PexaPort:%d][Secure:%d][RID:%s][TRNO:%s]",
               timeOfDay().c_str(), ret, mode, mode, maskedAnswer(answer).c_str(), error.c_str(),
               host.c_str(), port, lineFlag, Data.c_str(), TRNO.c_str()));
    common::WipeString(request);
    common::WipeString(answer);
    // The card image is cleared after every approval, whatever the result.
    m_card.clearImage();
    return ret;
}

// --------------------------------------------------------------------------
// TCP service

int TPexaPosV::TCPSVCPort()
{
    // TCPSVCPort is the configured port. tcpServicePort reports the port actually bound, or 0 when
    // not listening.
    log(format("[%s][Get_TCPSVCPort ][%d]", timeOfDay().c_str(), m_tcp->port()));
    return m_tcp->port();
}

void TPexaPosV::setTCPSVCPort(int port)
{
    m_tcp->setPort(port);
    log(format("[%s][Set_TCPSVCPort ][%d]", timeOfDay().c_str(), port));
}

bool TPexaPosV::TCPSVCActive()
{
    const bool active = m_tcp->active();
    log(format("[%s][Get_TCPSVCActiv][%s]", timeOfDay().c_str(), active ? "True" : "False"));
    return active;
}

uint16_t TPexaPosV::tcpServicePort() const
{
    return m_tcp->boundPort();
}

void TPexaPosV::setTCPSVCActive(bool active)
{
    log(format("[%s][Set_TCPSVCActiv][%s]", timeOfDay().c_str(), active ? "True" : "False"));
    m_tcp->setActive(active);
}

} // namespace device
