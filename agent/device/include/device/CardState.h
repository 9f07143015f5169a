#pragma once
// The card and signature state of the device link: the properties the
// terminal's replies fill (card number, entry mode, EMV and PIN fields, the
// text replies' terminal id, the pad's signature and its bitmap), and the
// per-reply handling that fills them before the reply is stored and raised.
//
// It knows nothing of ports, relays or waits: what it needs of the link comes
// through `Host`. Main thread only. Every text that held card data is wiped
// before it is emptied.

#include "device/CardRecords.h"
#include "device/FrameCodec.h"
#include "device/PexaLibrary.h"

#include <functional>
#include <string>
#include <string_view>

namespace device {

// What the signature capture does with the data the link hands it: pen
// segments, clearing, a signature bitmap. The component works without one.
class SignatureSink
{
public:
    virtual ~SignatureSink() = default;
    virtual void ClearImage() = 0;
    // A drawing command: "P" + four 4-digit numbers, or "B" + bitmap file bytes.
    virtual void WorkData(std::string_view command) = 0;
};

class CardState final
{
public:
    struct Host
    {
        std::function<void(const std::string&)> message; // a status text (`OnMessage`)
        std::function<void(const std::string&)> log;     // a line for the component's main log
        std::function<void(const Reply&)> setLast;       // the last reply, for waits
        std::function<void(const Reply&)> fire;          // the reply event
        // Hand-over to a card store: false when it refused (unset: accepted).
        std::function<bool(std::string_view store, std::string_view kind, std::string_view data)> saveStore;
        const PexaApi* api = nullptr; // the Pexa library's entry points (the link keeps them)
        std::string base;             // the component's base folder
    };

    explicit CardState(Host host);
    ~CardState();
    CardState(const CardState&) = delete;
    CardState& operator=(const CardState&) = delete;

    // The per-reply handling of a checked, decomposed reply: fills the
    // properties, then (unless the handling says otherwise) stores the reply
    // as the last one and raises its event.
    void handle(Reply r);
    // A new frame arrived: the card number of the previous one goes.
    void frameArrived();
    // Everything wiped and emptied (`ResetMem`).
    void reset();
    void emptyCardFields();
    void clearImage();
    void setSignatureSink(SignatureSink* sink) { m_sink = sink; }

    // The data of the last card-read request (FB 11 20), for QR payments.
    void setLastCardRead(std::string data);
    const std::string& lastCardRead() const { return m_lastCardRead; }

    // ---- published properties (the component hands them out) ----
    std::string TID() const { return m_tid; }
    std::string CardNo() const { return m_cardNo; }
    std::string CardHash() const;
    std::string AppName() const { return m_appName; }
    std::string PointCardNo() const { return m_pointCardNo; }
    std::string ReaderAuthNo() const { return m_readerAuthNo; }
    std::string KeyInfo() const { return m_keyInfo; }
    std::string CashNo() const { return m_cashNo; }
    std::string RfFlag() const { return m_rfFlag; }
    std::string Emv() const;
    int EmvLen() const;
    std::string PIN() const { return m_pin; }
    std::string MemberShip() const { return m_memberShip; }
    std::string MemberShipHex() const;
    std::string EncCardData() const { return m_encCardData; }
    std::string VAK() const { return m_vak; }
    std::string SeqNo() const { return m_seqNo; }
    void setSeqNo(std::string_view value) { m_seqNo = value; }
    std::string SignKey() const { return m_signKey; }
    std::string SignData() const { return m_signData; }
    std::string BmpData() const { return m_bmp; }

    // ---- signature (see the component's header) ----
    std::string Sign();
    void setSign(std::string_view record);
    int SignLen() const { return static_cast<int>(m_signData.size()); }
    int SaveToBmp(const std::string& file, int type);
    // A signing request starts: its key, and no signature data yet.
    void beginSignature(std::string key);

private:
    const PexaApi& api() const { return *m_host.api; }
    void handleCardRecord(Reply& r);
    void handleOldSecurity(Reply& r);
    void handleTextReply(Reply& r);
    void handleRfEmv(Reply& r);
    void handleSignatureReply(Reply& r);
    void writeSecurityRegistry(const CardDataRecord& rec, int rcd);
    bool showSignature(std::string_view key, std::string_view data);

    Host m_host;
    SignatureSink* m_sink = nullptr;
    std::string m_lastCardRead;
    std::string m_tid, m_cardNo, m_cardHash, m_appName, m_pointCardNo, m_readerAuthNo, m_keyInfo, m_cashNo;
    std::string m_rfFlag, m_emvField, m_pin, m_memberShip, m_encCardData, m_vak, m_seqNo, m_errorCode;
    std::string m_signKey, m_signData, m_bmp;
};

} // namespace device
