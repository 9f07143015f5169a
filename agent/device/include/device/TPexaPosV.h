#pragma once
// `TPexaPosV`: the link between the agent and the card terminal. It builds and
// checks the terminal's frames, sends them over the serial port or through
// one of the two relay programs (window messages), acknowledges, waits for
// replies, splits each reply into its codes and data, fills its card
// properties and raises an event for it.
//
// Everything runs on the thread that owns the object (the main thread): the
// serial port's bytes-available signal, the timers, relayed window messages.
// Waits are `device::Wait`s: a local event loop, so replies keep arriving
// while a caller waits, sleeping until a reply or ACK/NAK is stored, the
// break, or the time-out; a waiting agent uses no CPU. No lock is held while
// a wait runs, and one component runs one wait at a time.
//
// The component is a facade over its parts, each in its own unit:
//   SerialLink    the serial port, and noticing that it died
//   RelayRoutes   the two relay programs and the component's window
//   TcpService    the optional TCP service port
//   ReplyChannel  last reply, event copy, event spacing, late replies
//   CardState     the card and signature properties filled from replies
// The published names stay here.

#include "device/CardState.h"
#include "device/FrameCodec.h"
#include "device/PexaLibrary.h"
#include "device/ReceiveMachine.h"
#include "device/RelayRoutes.h"
#include "device/ReplyChannel.h"
#include "device/TcpService.h"
#include "device/Wait.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class QTimer;

namespace device {

class SerialLink;

class TPexaPosV final : public QObject
{
public:
    // Routes for outgoing frames (`UseDevice` bits; 0 means all three).
    static constexpr int kRouteSerial = 1;
    static constexpr int kRouteGateway = 2;
    static constexpr int kRoutePosProgram = 4;

    // Relay programs and their registry keys.
    static constexpr std::string_view kPosRelayMessage = RelayRoutes::kPosRelayMessage;
    static constexpr std::string_view kPosRelayKey = RelayRoutes::kPosRelayKey;
    static constexpr std::string_view kGatewayMessage = RelayRoutes::kGatewayMessage;
    static constexpr std::string_view kGatewayKey = RelayRoutes::kGatewayKey;
    static constexpr std::string_view kVersion = "VL1255";
    static constexpr size_t kCaptureLimit = 4094;
    static constexpr size_t kRelayLimit = 9216;

    using Relay = RelayRoutes::Relay;

    // Test hook: a clock in milliseconds, replaceable. It paces the reply
    // events (100 ms apart, by a timer); wait time-outs run on real timers.
    struct Clock
    {
        std::function<int64_t()> now;
    };

    explicit TPexaPosV(QObject* parent = nullptr, bool createWindow = true);
    ~TPexaPosV() override;

    // ---- transport properties ----
    int CommType() const { return m_commType; }
    void setCommType(int value);
    int Protocol() const { return m_protocol; }
    void setProtocol(int value);
    int UseDevice() const { return m_useDevice; }
    void setUseDevice(int value);
    Hwnd SubHwnd() const { return m_subHwnd; }
    void setSubHwnd(Hwnd value) { m_subHwnd = value; }
    bool Connected() const;
    std::string DebugYn() const { return "N"; }
    void setDebugYn(std::string_view value);
    Hwnd VCLHandle() const;
    int TCPSVCPort();
    void setTCPSVCPort(int port);
    bool TCPSVCActive();
    void setTCPSVCActive(bool active);
    uint16_t tcpServicePort() const; // the port actually bound (port 0 picks a free one)
    std::string ErrMsg() const { return m_errMsg; }
    std::string ResMSg() const { return m_resMsg; }

    // ---- operations ----
    int Open(int port, int speed, std::string& error);
    int Close();
    int SendData(std::string_view bytes);
    int ReqCmdA(int cmd, int gcd, int ackTimeoutMs, int tries, std::string& error, std::string_view data,
                int jcd);
    int ReqCmdFresh(int cmd, int gcd, std::string& error, std::string_view data, int jcd);
    int ReqSendRS232(std::string_view data, std::string& error);
    // Waits for the reply CMD (and GCD/JCD when either is given). `resendMs`
    // below 0 means the same as the time-out.
    int WaitCmdNA(int& cmd, int& gcd, int& jcd, std::string& error, int timeoutMs, std::string& hexData,
                  std::string& data, int& rcd, int resendMs = -1);
    // Waits for one of the patterns (joined by `separator`) in the capture
    // buffer: its 1-based number, or 0 after the time-out.
    int WaitData(std::string_view patterns, std::string_view separator, int timeoutMs);
    void ClearLastReply();
    // The running command's wait ended without its reply (a wait of the
    // caller's own, as the input steps run): a reply that still comes for it
    // is dropped, never taken as the next command's answer.
    void AbandonCommand();
    // Raised whenever a reply or ACK/NAK was stored, and when the link breaks.
    WakeSource& ReplyWake() { return m_replies.wake(); }
    // Counts `Close` calls and ports found dead: a wait that sees it change
    // knows the link broke under it.
    uint64_t BreakCount() const { return m_breaks; }
    // Closes the port when it is open but its device is gone from its COM
    // link; true when it did. The next `Open` finds the device again.
    bool DropDeadPort();
    void ResetMem();
    bool LoadDll(std::string_view path);
    void FreeDll();
    void RegisterRelay(Relay relay);
    // One approval exchange through the Pexa library: `record` (a leading "$"
    // means hexadecimal) up to `length` bytes, the caller's identifiers, the
    // host's line flag, port and address. The error text becomes `ErrMsg`,
    // the answer `ResMSg`; the result is the library's (-1 without it). The
    // library works in the component's base folder; the signature image is
    // cleared afterwards.
    int Approval(int mode, std::string_view record, std::string_view ident1, std::string_view ident2,
                 int lineFlag, int port, const std::string& host, std::string& errMsg, std::string& resMsg,
                 int length);

    // ---- receive path (the serial port, relays and tests feed it) ----
    void ReceiveBytes(std::string_view bytes);
    void DataProc(std::string_view frame);
    void FrameTimeout();
    void FireRcvData(int cmd, int gcd, int jcd, int rcd, const std::string& data);
    // The window procedure for data-copy messages (relays and monitor copies).
    int32_t WmCopyData(uint32_t dwData, std::string_view data, uint32_t cbData);

    // ---- events ----
    std::function<void(TPexaPosV*, int cmd, int gcd, int jcd, int rcd, const std::string& data,
                       const std::string& hexData)>
        OnRcvData;
    std::function<void(TPexaPosV*, const std::string&)> OnMessage;
    std::function<void(TPexaPosV*, const std::string&)> OnDebug;
    std::function<void(TPexaPosV*)> OnDestroy;
    // Hand-over to the transit and prepaid card stores: store name ("TMONEY",
    // "MYBI", "CASHBEE", "KRPLUS"), a kind ("PAY", "CANCEL", "TRANS") and the
    // data; false when the store could not save it. Unset: accepted.
    // Kinds: TMONEY "TRANS"; MYBI "PAY" (FB 04 02) or "REFUND" (FB 04 03);
    // CASHBEE "PAY" (FB 08 03) or "CANCEL" (FB 08 0F); KRPLUS "PAY".
    std::function<bool(std::string_view store, std::string_view kind, std::string_view data)> SaveCardStore;

    // ---- data properties ----
    std::string TID() const { return m_card.TID(); }
    std::string CardNo() const { return m_card.CardNo(); }
    std::string CardHash() const { return m_card.CardHash(); }
    std::string AppName() const { return m_card.AppName(); }
    std::string PointCardNo() const { return m_card.PointCardNo(); }
    std::string ReaderAuthNo() const { return m_card.ReaderAuthNo(); }
    std::string KeyInfo() const { return m_card.KeyInfo(); }
    std::string CashNo() const { return m_card.CashNo(); }
    std::string RfFlag() const { return m_card.RfFlag(); }
    std::string Emv() const { return m_card.Emv(); }
    int EmvLen() const { return m_card.EmvLen(); }
    std::string PIN() const { return m_card.PIN(); }
    std::string MemberShip() const { return m_card.MemberShip(); }
    std::string MemberShipHex() const { return m_card.MemberShipHex(); }
    std::string EncCardData() const { return m_card.EncCardData(); }
    std::string VAK() const { return m_card.VAK(); }
    std::string SeqNo() const { return m_card.SeqNo(); }
    void setSeqNo(std::string_view value) { m_card.setSeqNo(value); }
    std::string RcvData() const;
    void setRcvData(std::string_view value);
    std::string RcvHexData() const;
    void setRcvHexData(std::string_view value);
    int CMD() const;
    int GCD() const;
    int JCD() const;
    int RCD() const;
    std::string Data, TRNO;
    std::string MasterClaimerText() const;
    std::string MasterOfferText() const;
    std::string VisaClaimerText() const;
    std::string VisaOfferText() const;
    std::string JCBClaimerText() const;
    std::string JCBOfferText() const;
    std::string DCCTextVer() const;
    std::string BF0C() const { return {}; }
    std::string CVER() const { return {}; }
    std::string MVER() const { return {}; }
    std::string PVER() const { return {}; }
    // Signature items the link fills (the capture itself lives elsewhere).
    std::string SignKey() const { return m_card.SignKey(); }
    std::string SignData() const { return m_card.SignData(); }
    std::string BmpData() const { return m_card.BmpData(); }
    std::string LastCardReadRequest() const { return m_card.lastCardRead(); }
    // The signature record as dollar-hex: 1D "GP", key (32), serial (20), the
    // data length as 4 BCD digits, the data; empty without key or data.
    std::string Sign() { return m_card.Sign(); }
    // Takes a dollar-hex signature record: key := bytes 4-35, data := bytes 58
    // on; the data is decrypted and shown, and both are emptied when that fails.
    void setSign(std::string_view record) { m_card.setSign(record); }
    int SignLen() const { return m_card.SignLen(); }
    // Writes the signature bitmap as a BMP file (type 1 inverts the pixel
    // bytes): 0 when the file exists afterwards, -1 otherwise.
    int SaveToBmp(const std::string& file, int type) { return m_card.SaveToBmp(file, type); }
    // Starts signing on the pad: a new signature key (the terminal id cut or
    // padded to 8, then the time "yymmddhhnnss" twice), then AA (protocol 0)
    // or E9 and EA (protocol 1) with the screen code, the amount and the
    // message. 0 when the (last) request was acknowledged, else -1 with the
    // error text.
    int ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                 std::string_view screenCode, int amount);
    // The pad's drawing area in pixels, sent with a signing request.
    void setPadSize(int width, int height)
    {
        m_padWidth = width;
        m_padHeight = height;
    }

    // ---- seams and test hooks ----
    void setPexaApi(PexaApi api) { m_api = std::move(api); }
    const PexaApi& pexaApi() const { return m_api; }
    void setSignatureSink(SignatureSink* sink)
    {
        m_sign = sink;
        m_card.setSignatureSink(sink);
    }
    SignatureSink* signatureSink() const { return m_sign; }
    void setClock(Clock clock);
    // The least time between two reply events (100 ms; tests may set 0).
    void setEventSpacingMs(int ms) { m_replies.setSpacingMs(ms); }
    void setFrameTimeoutMs(int ms);
    bool frameTimerActive() const;
    const ReceiveMachine& receiver() const { return m_rx; }
    std::string baseFolder() const { return m_base; }
    std::string mainLogPath() const;
    // Last reply as `WaitCmdNA` sees it.
    Reply lastReply() const;

private:
    enum class LogFolder { Main, Tmoney, CashBee, Mybi };

    CardState::Host cardHost();
    void portLost(const std::string& reason);
    void deliverEvent(const Reply& r);
    bool sendToRelay(Relay relay, uint32_t dwData, std::string_view bytes);
    static std::string hex(std::string_view bytes);
    int64_t now() const;
    void log(const std::string& line);
    void debugLog(const std::string& line);
    void storeLog(const std::string& line);
    void sendAckNak(std::string_view seq);
    void sendCancel();
    void handleRx(std::vector<RxEvent>& events);
    void handlePenPacket(const std::string& packet);
    void monitorCopy(std::string_view bytes);
    void setLastReply(const Reply& r);
    void message(const std::string& text);

    // the parts
    std::string m_base; // <Documents>/PEXA
    PexaLibrary m_library;
    PexaApi m_api;
    SignatureSink* m_sign = nullptr;
    SerialLink* m_serial = nullptr;
    RelayRoutes* m_relays = nullptr;
    TcpService* m_tcp = nullptr;
    ReplyChannel m_replies;
    CardState m_card;

    // transport
    int m_commType = 1;
    int m_protocol = 0;
    int m_useDevice = 0;
    Hwnd m_subHwnd = 0;
    std::string m_errMsg, m_resMsg;
    QTimer* m_frameTimer = nullptr;
    ReceiveMachine m_rx;
    bool m_inReceive = false;
    std::string m_pendingRx;
    LogFolder m_logFolder = LogFolder::Main;
    bool m_break = false;
    uint64_t m_breaks = 0;
    bool m_waiting = false; // one wait at a time

    // capture buffer for ACK/NAK
    std::mutex m_captureLock;
    std::string m_capture;
    bool m_capturing = false;

    int m_padWidth = 300, m_padHeight = 150;
};

} // namespace device
