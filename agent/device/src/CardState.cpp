/*
 * Holds the card reader's sensitive session values (card number, PIN field, EMV field, signature
 * key and data, bitmap) and updates them from decoded device replies. handle() switches on each
 * reply's command byte. Depending on the command it stores a field, saves a payment record through
 * the host's saveStore, or hands off to a helper that parses card, text, security or signature
 * records. Unless a checked save failed, it then records the reply with setLast and fires a copy
 * to the host. Signature data becomes a bitmap through the library's DecryptDSC in showSignature,
 * which also pushes the image to the sink. Fields are cleared with wipe, which overwrites before
 * clearing.
 */
#include "device/CardState.h"

#include "LinkText.h"
#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"

#include <QFile>

#include <algorithm>

namespace device {

using namespace linktext;

namespace {

std::string hex(std::string_view bytes)
{
    return common::BytesToHex(bytes);
}

} // namespace

CardState::CardState(Host host) : m_host(std::move(host))
{
    // With no api from the host, m_host.api points at a static default-constructed PexaApi, so
    // api() can always be dereferenced and each function-member test below simply finds nothing
    // set.
    static const PexaApi kNone;
    if (!m_host.api)
        m_host.api = &kNone;
    // A missing saveStore reports success, so replies whose save result is checked in handle() are
    // still fired.
    if (!m_host.saveStore)
        m_host.saveStore = [](std::string_view, std::string_view, std::string_view) { return true; };
}

CardState::~CardState()
{
    reset();
}

// Clears only the card number; every other field keeps its value until a reply replaces it or
// reset runs.
void CardState::frameArrived()
{
    wipe(m_cardNo);
}

// m_seqNo is not cleared here, so a later Sign or signature reply still uses the last serial
// number received.
void CardState::reset()
{
    emptyCardFields();
    wipe(m_signKey);
    wipe(m_signData);
    wipe(m_bmp);
    wipe(m_lastCardRead);
}

void CardState::setLastCardRead(std::string data)
{
    // The previous read is overwritten before the new value is moved in.
    wipe(m_lastCardRead);
    m_lastCardRead = std::move(data);
}

std::string CardState::CardHash() const
{
    // An empty hash gives an empty string; otherwise "$" followed by the hex of the bytes, so two
    // bytes give "$" and four hex digits.
    return m_cardHash.empty() ? std::string() : "$" + hex(m_cardHash);
}

std::string CardState::MemberShipHex() const
{
    return m_memberShip.empty() ? std::string() : "$" + hex(m_memberShip);
}

void CardState::beginSignature(std::string key)
{
    clearImage();
    m_signKey = std::move(key);
    wipe(m_signData);
}

std::string CardState::Emv() const
{
    // The first two bytes of the field are not counted as content: a field of two bytes or fewer
    // gives empty here and 0 from EmvLen, and a 10-byte field gives EmvLen 8. A fixed three-byte
    // tag goes in front of the whole field before hex encoding.
    if (m_emvField.size() <= 2)
        return {};
    return "$" + hex(std::string("\x19"
                                 "EM") +
                     m_emvField);
}

int CardState::EmvLen() const
{
    return m_emvField.size() > 2 ? static_cast<int>(m_emvField.size() - 2) : 0;
}

void CardState::emptyCardFields()
{
    // Leaves the sign key, sign data, bitmap, serial number and last card read alone; those have
    // their own clears.
    for (std::string* s :
         {&m_tid, &m_cardNo, &m_cardHash, &m_appName, &m_pointCardNo, &m_readerAuthNo, &m_keyInfo, &m_cashNo,
          &m_rfFlag, &m_emvField, &m_pin, &m_memberShip, &m_encCardData, &m_vak, &m_errorCode})
        wipe(*s);
}

void CardState::handle(Reply r)
{
    // Only the two store-save checks below set this false; the signature commands return early and
    // do their own setLast and fire.
    bool fire = true;
    switch (r.cmd) {
    case 0xA0:
    case 0xE2:
        // The serial number stays until replaced; it goes into the signature records built by
        // gpData and Sign.
        m_seqNo = r.data;
        m_host.message("Receive Serial Num [" + m_seqNo + "]");
        break;
    case 0xA6:
    case 0xA7:
    case 0xAA:
    case 0xEA:
        handleSignatureReply(r);
        return;
    case 0xC5:
    case 0xE7:
    case 0xE8:
        // Several commands write m_pin, so whichever of them arrives last wins.
        m_pin = r.data;
        m_host.message("Receive Cash receipt No");
        break;
    case 0xC7:
    case 0xC8:
        // More than 200 bytes is a transaction record to save. Exactly 3 bytes carries the result
        // code in its first byte, so bytes 05 41 42 become rcd 5 and data "AB". Other lengths pass
        // unchanged.
        if (r.data.size() > 200) {
            if (!m_host.saveStore("TMONEY", "TRANS", r.data)) {
                m_host.message("SaveTMoney Data Save Fail !");
                fire = false;
            } else {
                m_host.message("Receive TMoney Trans ");
            }
        } else if (r.data.size() == 3) {
            r.rcd = static_cast<unsigned char>(r.data[0]);
            r.data = r.data.substr(1);
        }
        break;
    case 0xCA:
    case 0xCB:
    case 0xCC:
    case 0xCD:
        m_host.message("Receive TMoney Data ");
        break;
    case 0xD2:
        m_errorCode = r.data;
        m_host.message("Receive Error Code");
        break;
    case 0xD4:
        m_vak = r.data;
        m_host.message("Receive VAK ");
        break;
    case 0xE5:
    case 0xF5:
        m_pin = r.data;
        m_host.message("Receive Debit Password ");
        break;
    case 0xE6:
    case 0xF9:
        m_pin = r.data;
        m_host.message("Receive JASA Password ");
        break;
    case 0xEC:
        handleRfEmv(r);
        m_host.message("Receive RF/EMV Data ");
        break;
    case 0xEE: {
        const std::string_view d(r.data);
        // The first six bytes are the RF flag and up to 40 more, trimmed, the card number; data of
        // six bytes or fewer leaves the card number empty.
        m_rfFlag = d.substr(0, 6);
        m_cardNo = common::Trim(d.size() > 6 ? d.substr(6, 40) : std::string_view());
        m_host.message("Receive CardInfo Data ");
        break;
    }
    case 0xFB:
        // Only matching gcd/jcd pairs are saved or parsed; others just fire. Of the three saves,
        // only the gcd 0x08 one can stop the fire; the other two ignore saveStore's result.
        if (r.gcd == 0x04 && (r.jcd == 0x02 || r.jcd == 0x03) && r.rcd == 0) {
            m_host.saveStore("MYBI", r.jcd == 0x03 ? "REFUND" : "PAY", r.data);
        } else if (r.gcd == 0x08 && (r.jcd == 0x03 || r.jcd == 0x0F) && r.rcd == 0) {
            if (!m_host.saveStore("CASHBEE", r.jcd == 0x03 ? "PAY" : "CANCEL", r.data))
                fire = false;
        } else if (r.gcd == 0x0C && r.jcd == 0x03 && r.rcd == 0) {
            m_host.saveStore("KRPLUS", "PAY", r.data);
        } else if (r.gcd == 0x11 && r.jcd == 0x05) {
            handleOldSecurity(r);
        } else if (r.gcd == 0x11 && (r.jcd == 0x20 || r.jcd == 0x21 || r.jcd == 0x26) && r.rcd <= 2) {
            handleCardRecord(r);
        }
        break;
    case 0xFD:
        handleTextReply(r);
        break;
    default:
        break;
    }
    if (fire) {
        m_host.setLast(r);
        // The fired Reply is built from r's fields before r.data is wiped below, and after any
        // helper rewrote r.data and r.rcd.
        m_host.fire(Reply{r.cmd, r.gcd, r.jcd, r.rcd, r.data});
    }
    common::WipeString(r.data);
}

void CardState::handleRfEmv(Reply& r)
{
    // The PIN blocks are stored hex-encoded; the parsed card number and PIN blocks are wiped once
    // copied.
    RfEmvRecord rec = ParseRfEmvRecord(r.data);
    m_rfFlag = rec.rfFlag;
    m_cardNo = rec.cardNo;
    m_emvField = rec.emvField;
    m_pin = hex(rec.pinBlocks);
    if (!rec.signData.empty()) {
        clearImage();
        m_signData = rec.signData;
        // Signature data under 20 bytes is kept without being shown; 20 bytes or more is shown and
        // dropped if decryption fails.
        if (rec.signData.size() >= 20 && !showSignature(m_signKey, m_signData))
            wipe(m_signData);
    }
    common::WipeString(rec.cardNo);
    common::WipeString(rec.pinBlocks);
}

void CardState::handleCardRecord(Reply& r)
{
    // Clears these first so that a record lacking them does not leave the previous card's values
    // behind.
    for (std::string* s : {&m_cardHash, &m_appName, &m_pointCardNo, &m_readerAuthNo, &m_keyInfo})
        wipe(*s);
    CardDataRecord rec = ParseCardDataRecord(r.data);

    // For a QR payment the library may supply the values instead. Its output is cut to n bytes,
    // the first 46 are trimmed to give a six-byte RF flag and then the card number, and the rest
    // is the EMV field; n = 60 leaves a 14-byte EMV field. With no function, or a result of 0 or
    // less, the parsed record stands.
    if (IsQrPayment(rec.cardNo)) {
        std::string out;
        const int n = api().GetQRChipData ? api().GetQRChipData(rec.cardNo, m_lastCardRead, out) : 0;
        if (n > 0) {
            out.resize(std::min(out.size(), static_cast<size_t>(n)));
            const std::string head = common::Trim(std::string_view(out).substr(0, 46));
            rec.rfFlag = head.substr(0, std::min<size_t>(6, head.size()));
            rec.cardNo = head.size() > 6 ? head.substr(6) : std::string();
            rec.emvField = out.size() > 46 ? out.substr(46) : std::string();
        }
        common::WipeString(out);
    }

    m_rfFlag = rec.rfFlag;
    m_cardNo = rec.cardNo;
    m_cardHash = rec.cardHash;
    m_appName = rec.appName;
    m_pointCardNo = rec.pointCardNo;
    m_readerAuthNo = rec.readerAuthNo;
    m_keyInfo = rec.keyInfo;
    m_emvField = rec.emvField;
    m_pin = hex(rec.pinField);
    m_memberShip = rec.memberField;
    const std::string signData = rec.signData();
    // A non-empty sign field replaces the stored signature even when the derived data is empty.
    if (!rec.signField.empty()) {
        wipe(m_signData);
        m_signData = signData;
    }
    // Non-empty derived data also clears the old image and is shown when it is 20 bytes or longer.
    if (!signData.empty()) {
        clearImage();
        m_signData = signData;
        if (signData.size() >= 20 && !showSignature(m_signKey, m_signData))
            wipe(m_signData);
    }

    wipe(r.data);
    // r.data becomes the record's reply data before handle() fires it. The new layout keeps it as
    // m_encCardData; the old layout with security entries goes to the registry instead.
    r.data = CardRecordRData(rec);
    if (rec.newLayout())
        m_encCardData = r.data;
    if (rec.hasSecurity && !rec.newLayout())
        writeSecurityRegistry(rec, r.rcd);
    m_host.message("Receive RF/EMV Data ");
    common::WipeString(rec.cardNo);
    common::WipeString(rec.cardField);
    common::WipeString(rec.pinField);
    for (SecurityEntry& e : rec.entries) {
        common::WipeString(e.raw);
        common::WipeString(e.cryptoData);
    }
}

namespace {
constexpr std::string_view kSecurityRoot = "\\SOFTWARE\\VAN_POS_SECURITY\\";

void writeWhenDifferent(std::string_view key, std::string_view name, std::string_view value)
{
    // Reads first and writes only on change, so values that are already equal are not rewritten.
    if (common::RegReadString(kRegCurrentUser, key, name) != value)
        common::RegWriteString(kRegCurrentUser, key, name, value);
}

void writeCompany(std::string_view model, std::string_view serial, std::string_view version)
{
    const std::string key = std::string(kSecurityRoot) + "COMPANY\\";
    writeWhenDifferent(key, "VERSION", model);
    writeWhenDifferent(key, "SERIALNO", serial);
    writeWhenDifferent(key, "PROTOCOL", version);
}

std::string entryKey(std::string_view company, std::string_view slot)
{
    // The company code comes from the terminal: it names one key below the
    // security root and nothing else, so separators and control bytes go.
    std::string name(company);
    for (char& c : name)
        if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    // For example company "A/B" and slot "1" give the root followed by "A_B\DATA\1".
    return std::string(kSecurityRoot) + name + "\\DATA\\" + std::string(slot);
}
} // namespace

void CardState::writeSecurityRegistry(const CardDataRecord& rec, int rcd)
{
    // Integrators read these values; the card number is kept masked and the
    // EMV data is not kept at all, so no card data rests in the registry.
    writeCompany(rec.model, rec.serial, rec.version);
    // One timestamp is shared by every entry of the record; in the Qt pattern "MM" is the month
    // and "mm" the minute.
    const std::string when = nowText("yyMMddhhmm");
    for (const SecurityEntry& e : rec.entries) {
        const std::string key = entryKey(e.company, rec.slot);
        common::RegWriteInt(kRegCurrentUser, key, "RCD", rcd);
        common::RegWriteString(kRegCurrentUser, key, "CARD_NO", MaskCardNumber(rec.cardNo));
        common::RegWriteString(kRegCurrentUser, key, "RF_FLAG", rec.rfFlag);
        common::RegWriteString(kRegCurrentUser, key, "CRYPTO_TYPE", e.cryptoType);
        common::RegWriteBinary(kRegCurrentUser, key, "EMV_DATA", {});
        common::RegWriteBinary(kRegCurrentUser, key, "CRYPTO_DATA", e.raw);
        common::RegWriteString(kRegCurrentUser, key, "DATE_TIME", when);
    }
}

void CardState::handleOldSecurity(Reply& r)
{
    // Uses the same registry layout as the card-record path but writes no RF_FLAG, CRYPTO_TYPE or
    // EMV_DATA values, and takes RCD from the reply itself.
    OldSecurityRecord rec = ParseOldSecurityRecord(r.data);
    m_cardNo = rec.cardNo;
    writeCompany(rec.model, rec.serial, rec.version);
    const std::string when = nowText("yyMMddhhmm");
    for (const OldSecurityEntry& e : rec.entries) {
        const std::string key = entryKey(e.company, rec.slot);
        common::RegWriteInt(kRegCurrentUser, key, "RCD", r.rcd);
        common::RegWriteString(kRegCurrentUser, key, "CARD_NO", MaskCardNumber(rec.cardNo));
        common::RegWriteBinary(kRegCurrentUser, key, "CRYPTO_DATA", e.raw);
        common::RegWriteString(kRegCurrentUser, key, "DATE_TIME", when);
    }
    wipe(r.data);
    // The parsed reply data replaces r.data so that handle() fires it instead of the raw record.
    r.data = rec.rdata;
    common::WipeString(rec.cardNo);
    common::WipeString(rec.rdata);
    for (OldSecurityEntry& e : rec.entries)
        common::WipeString(e.raw);
}

void CardState::handleTextReply(Reply& r)
{
    // These are cleared first so that fields the reply lacks end up empty; a card reply clears
    // every card field as well.
    wipe(m_tid);
    wipe(m_cardNo);
    wipe(m_cardHash);
    wipe(m_cashNo);
    wipe(m_signKey);
    wipe(m_signData);
    TextReply t = ParseTextReply(r.data);
    if (t.cardReply)
        emptyCardFields();
    m_tid = t.tid;
    m_cardNo = t.cardNo;
    m_cashNo = t.cashNo;
    if (t.hasSign) {
        m_signKey = t.signKey;
        m_seqNo = t.seqNo;
        m_signData = t.signData;
        // A signature of 20 bytes or more that fails to decrypt takes its key with it; shorter
        // data is kept unshown.
        if (m_signData.size() >= 20 && !showSignature(m_signKey, m_signData)) {
            wipe(m_signKey);
            wipe(m_signData);
        }
    }
    // A new bitmap is stored and sent to the sink with a "B" prefix. A decided empty bitmap clears
    // the old one; otherwise the previous image stays.
    if (!t.bmp.empty()) {
        m_bmp = t.bmp;
        if (m_sink)
            m_sink->WorkData("B" + t.bmp);
    } else if (t.bmpDecided) {
        wipe(m_bmp);
    }
    wipe(r.data);
    r.data = t.rdata;
    common::WipeString(t.cardNo);
    common::WipeString(t.cashNo);
    common::WipeString(t.rdata);
}

void CardState::handleSignatureReply(Reply& r)
{
    // The pad's signature: kept with its key and serial number; the drawing
    // is the signature capture's business.
    const auto gpData = [this] { return "GP" + fit(m_signKey, 32) + fit(m_seqNo, 20); };
    const std::string tag = r.cmd == 0xA6 ? "[DJ]" : "[DK]";
    // The 0xAA data skips two bytes, then holds the key at 2, the serial at 34 and the signature
    // from 56; bytes 54 and 55 are skipped. Empty data clears the signature and fires nothing.
    if (r.cmd == 0xAA) {
        if (r.data.empty()) {
            wipe(m_signData);
            return;
        }
        const std::string_view d(r.data);
        m_signKey = d.substr(2, 32);
        m_seqNo = d.size() > 34 ? d.substr(34, 20) : std::string_view();
        m_signData = d.size() > 56 ? d.substr(56) : std::string_view();
        const bool ok = showSignature(m_signKey, m_signData);
        // The answer is always sent as command 0xA7, with rcd 0 on success and 255 on failure. On
        // success setLast gets the 52 bytes of key and serial.
        Reply e{0xA7, 0, 0, ok ? 0 : 255, {}};
        if (ok) {
            m_host.message("Receive SignData [DK]");
            Reply last{0xA7, 0, 0, 0, std::string(d.substr(2, 52))};
            m_host.setLast(last);
        } else {
            wipe(m_signKey);
            wipe(m_signData);
            m_host.message("Receive Error SignData [DK]");
            m_host.setLast(e);
        }
        e.data = gpData();
        m_host.fire(Reply{e.cmd, e.gcd, e.jcd, e.rcd, e.data});
        return;
    }
    // Other commands carry only the signature and use the key already stored. On failure, 0xA6
    // sends nothing to the host.
    m_signData = r.data;
    const bool ok = showSignature(m_signKey, m_signData);
    if (ok) {
        m_host.message("Receive SignData " + tag);
        m_host.setLast(Reply{r.cmd, r.gcd, r.jcd, 0, m_signKey.substr(0, 32)});
        m_host.fire(Reply{r.cmd, 0, 0, 0, gpData()});
        return;
    }
    wipe(m_signData);
    m_host.message("Receive Error SignData " + tag);
    if (r.cmd != 0xA6) {
        m_host.setLast(Reply{r.cmd, r.gcd, r.jcd, 255, {}});
        m_host.fire(Reply{r.cmd, 0, 0, 255, gpData()});
    }
}

bool CardState::showSignature(std::string_view key, std::string_view data)
{
    if (!api().DecryptDSC)
        return false;
    std::string bitmap;
    // Any result of 0 or more counts as success and replaces m_bmp with the buffer the wrapper
    // filled. A negative result is logged and fired to the host as a 0xD2 "MAC Error" reply.
    const int n = api().DecryptDSC(key, data, bitmap, m_host.base);
    if (n < 0) {
        m_host.log(format("[%s][DispBmp        ][MAC Error]", timeOfDay().c_str()));
        m_host.setLast(Reply{0xD2, 0, 0, 0, "MAC Error"});
        m_host.fire(Reply{0xD2, 0, 0, 0, "MAC Error"});
        return false;
    }
    m_host.log(format("[%s][DispBmp        ]", timeOfDay().c_str()));
    m_bmp = bitmap;
    if (m_sink)
        m_sink->WorkData("B" + bitmap);
    return true;
}

std::string CardState::Sign()
{
    m_host.log(format("[%s][Get_Sign       ]", timeOfDay().c_str()));
    if (m_signKey.empty() || m_signData.empty())
        return {};
    // The record is a 0x1D byte, "GP", the 32-byte key and the 20-byte serial. Then comes the data
    // length as four digits (300 bytes gives "0300") passed through DigitsToBcd, and then at most
    // 9999 data bytes.
    const size_t n = std::min<size_t>(m_signData.size(), 9999);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%04zu", n);
    std::string record = "\x1DGP" + fit(m_signKey, 32) + fit(m_seqNo, 20) + common::DigitsToBcd(digits) +
                         m_signData.substr(0, n);
    std::string out = "$" + hex(record);
    common::WipeString(record);
    return out;
}

void CardState::setSign(std::string_view record)
{
    m_host.log(format("[%s][[Set_Sign       ]", timeOfDay().c_str()));
    std::string bytes = common::DollarHexDecode(record);
    const std::string_view b(bytes);
    wipe(m_signKey);
    wipe(m_signData);
    // Reads back what Sign writes: key from offset 3, data from 57, skipping the serial and the
    // two length bytes. The serial number is not restored. Input of 57 bytes or fewer leaves the
    // signature empty.
    if (b.size() > 57) {
        m_signKey = b.substr(3, 32);
        m_signData = b.substr(57);
        if (!showSignature(m_signKey, m_signData)) {
            wipe(m_signKey);
            wipe(m_signData);
        }
    }
    common::WipeString(bytes);
}

int CardState::SaveToBmp(const std::string& file, int type)
{
    // The first 62 bytes are kept as they are. With type 1 every byte after them is inverted, so
    // 0x00 becomes 0xFF.
    constexpr size_t kHeader = 62;
    if (m_bmp.size() <= kHeader)
        return -1;
    std::string image = m_bmp;
    if (type == 1)
        for (size_t i = kHeader; i < image.size(); ++i)
            image[i] = static_cast<char>(~static_cast<unsigned char>(image[i]));
    QFile out(QString::fromStdString(file));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    const bool ok =
        out.write(image.data(), static_cast<qint64>(image.size())) == static_cast<qint64>(image.size());
    out.close();
    // 0 only when every byte was written and the file exists; an image of 62 bytes or fewer, or a
    // failed open, gives -1.
    return ok && QFile::exists(out.fileName()) ? 0 : -1;
}

void CardState::clearImage()
{
    // Also tells the sink and the host, so every call clears the shown image, not just the stored
    // one.
    wipe(m_bmp);
    if (m_sink)
        m_sink->ClearImage();
    m_host.message("Clear Image");
}

} // namespace device
