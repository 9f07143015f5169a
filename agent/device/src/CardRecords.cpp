/*
 * Parses the terminal's reply records (card data, RF/EMV, old security and text replies), rebuilds
 * their fixed-width reply data, and masks card numbers for logs. Each binary parser walks its
 * record with a `Cursor`, which clamps every read to the bytes that are there, so a short record
 * yields empty or shortened fields instead of failing. Packed-decimal lengths come from
 * `common::BcdToInt`. `CardNumberFromField` and `SlotFromCardNo` are shared by the card-data and
 * old-security parsers, and `CardRecordRData` writes back what `ParseCardDataRecord` read.
 */
#include "device/CardRecords.h"

#include "common/text.h"

#include <cstdio>

namespace device {

namespace {

// Reads forward through a record; every take is clamped to what is there.
class Cursor
{
public:
    explicit Cursor(std::string_view data, size_t at = 0)
        : m_data(data), m_at(at < data.size() ? at : data.size())
    {
    }
    size_t remaining() const { return m_data.size() - m_at; }
    std::string_view take(size_t n)
    {
        const size_t k = n < remaining() ? n : remaining();
        std::string_view out = m_data.substr(m_at, k);
        m_at += k;
        return out;
    }
    // A packed-decimal length of `bytes` bytes; 0 when the bytes are missing.
    size_t bcd(size_t bytes, std::string* raw = nullptr)
    {
        // When fewer than `bytes` remain, the cursor still moves to the end, so later reads return
        // empty.
        if (remaining() < bytes) {
            take(bytes);
            return 0;
        }
        std::string_view b = take(bytes);
        if (raw)
            raw->assign(b);
        return static_cast<size_t>(common::BcdToInt(b));
    }
    // A packed-decimal length followed by that many bytes; the field keeps its length.
    std::string lengthField(size_t lengthBytes)
    {
        if (remaining() < lengthBytes) {
            take(lengthBytes);
            return {};
        }
        std::string field;
        const size_t n = bcd(lengthBytes, &field);
        field.append(take(n));
        return field;
    }

private:
    std::string_view m_data;
    size_t m_at;
};

// Cuts or pads to exactly `width`: fit("AB", 4) gives "AB  ".
std::string fit(std::string_view text, size_t width, char fill = ' ')
{
    std::string out(text.substr(0, width));
    out.resize(width, fill);
    return out;
}

// Positions are 1-based; 0 or a start past the end gives an empty string.
std::string sub(std::string_view s, size_t pos1, size_t len)
{
    if (pos1 == 0 || pos1 > s.size())
        return {};
    return std::string(s.substr(pos1 - 1, len));
}

std::string trim(std::string_view s)
{
    return common::Trim(s);
}

bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

bool CardDataRecord::newLayout() const
{
    // This is a text comparison: "32" and "40" are new, but so is "4", while "3" and "1" are not.
    return version >= std::string_view("32");
}

std::string CardNumberFromField(std::string_view field, bool cutAtFs)
{
    std::string_view rest;
    const size_t marker = field.find("2:");
    if (marker != std::string_view::npos)
        rest = field.substr(marker + 2);
    else if (!field.empty())
        rest = field.substr(1);
    if (cutAtFs) {
        const size_t fs = rest.find(static_cast<char>(0x1C));
        if (fs != std::string_view::npos)
            rest = rest.substr(0, fs);
    }
    return std::string(rest);
}

std::string SlotFromCardNo(std::string_view cardNo)
{
    // At least 11 characters must follow the '='. The two characters after "=98" must be digits
    // from 01 to 12, so "=9807..." gives "07".
    const size_t eq = cardNo.find("=98");
    if (eq == std::string_view::npos || cardNo.size() - eq - 1 <= 10)
        return {};
    const std::string slot(cardNo.substr(eq + 3, 2));
    if (!allDigits(slot))
        return {};
    const int n = std::stoi(slot);
    return n >= 1 && n <= 12 ? slot : std::string();
}

bool IsQrPayment(std::string_view cardNo)
{
    return cardNo.starts_with("hQVDUFYw") && cardNo.size() > 32;
}

CardDataRecord ParseCardDataRecord(std::string_view data)
{
    CardDataRecord r;
    Cursor c(data);
    r.rfFlag = c.take(6);
    const size_t a = c.bcd(2);
    const size_t p = c.bcd(2);
    r.cardField = c.take(p);
    r.model = c.take(8);
    r.serial = c.take(12);
    r.version = c.take(2);

    // The security block fills the room between the version and the EMV field.
    if (a >= p + 25) {
        r.hasSecurity = true;
        const size_t blockStart = 32 + p;
        const size_t blockEnd = std::min(data.size(), blockStart + (a - p - 24));
        Cursor block(data.substr(0, blockEnd), blockStart);
        // The entry count is the raw byte value, not packed decimal.
        const auto count = static_cast<unsigned char>(block.take(1).empty() ? 0 : data[blockStart]);
        for (unsigned i = 0; i < count && block.remaining() > 0; ++i) {
            // Each entry is a 4-character text length and then that many bytes: company at
            // characters 1-4, crypto type at 9-10, and data from character 13.
            const size_t n = static_cast<size_t>(common::StrToIntTrim(block.take(4), 0));
            SecurityEntry e;
            e.raw = block.take(n);
            e.company = sub(e.raw, 1, 4);
            e.cryptoType = sub(e.raw, 9, 2);
            e.cryptoData = e.raw.size() > 12 ? e.raw.substr(12) : std::string();
            r.entries.push_back(std::move(e));
        }
    }

    Cursor tail(data, 8 + a);
    r.emvField = tail.lengthField(2);
    // PIN field: one packed count byte, then 9 bytes per block; the count byte stays at its front.
    if (tail.remaining() > 0) {
        r.pinField = tail.take(1);
        const size_t n = static_cast<size_t>(common::BcdToInt(r.pinField));
        r.pinField.append(tail.take(n * 9));
    }
    r.signField = tail.lengthField(2);
    // The member field is read only when bytes remain after the signature field.
    if (tail.remaining() > 0)
        r.memberField = tail.lengthField(2);

    if (!r.newLayout()) {
        r.cardNo = CardNumberFromField(r.cardField, true);
    } else {
        // The new layout splits the card field at '#'. After it come a 32-character hash (when
        // more than 31 characters follow) and one skipped separator, then up to four '#'-separated
        // items. A shorter remainder goes straight into the items.
        const size_t hash = r.cardField.find('#');
        const std::string_view field(r.cardField);
        r.cardNo = CardNumberFromField(field.substr(0, hash), false);
        std::string rest = hash == std::string::npos ? std::string() : std::string(field.substr(hash + 1));
        if (rest.size() > 31) {
            r.cardHash = rest.substr(0, 32);
            rest = rest.size() > 33 ? rest.substr(33) : std::string();
        }
        std::string* parts[] = {&r.appName, &r.pointCardNo, &r.readerAuthNo, &r.keyInfo};
        for (std::string* part : parts) {
            if (rest.empty())
                break;
            *part = common::CutToken(rest, "#");
        }
    }
    r.slot = SlotFromCardNo(r.cardNo);
    return r;
}

std::string CardRecordRData(const CardDataRecord& r)
{
    // Old layout: the card number is padded to 40 but not cut, the PIN field is written as hex,
    // and the other fields are written as read.
    std::string out = fit(r.rfFlag, 6);
    if (!r.newLayout()) {
        std::string card = r.cardNo;
        if (card.size() < 40)
            card.resize(40, ' ');
        out += card;
        out += r.emvField;
        out += common::BytesToHex(r.pinField);
        out += r.signField;
        out += r.memberField;
        return out;
    }
    // New layout: 6 + 40 + 8 characters, a two-digit entry count (modulo 100), and 90 characters
    // per entry. Two entries give 236 characters.
    out += fit(r.cardNo, 40);
    out += fit(r.model, 8);
    if (!r.hasSecurity) {
        out += "00";
        return out;
    }
    char count[8];
    std::snprintf(count, sizeof count, "%02u", static_cast<unsigned>(r.entries.size() % 100));
    out += count;
    for (const SecurityEntry& e : r.entries) {
        out += fit(e.company, 4);
        out += fit(e.cryptoType, 2);
        out += fit(e.cryptoData, 84);
    }
    return out;
}

// Flag (6), card number (40, trimmed), EMV field with its length, PIN blocks without their count
// byte, and signature data without its 2 length bytes.
RfEmvRecord ParseRfEmvRecord(std::string_view data)
{
    RfEmvRecord r;
    Cursor c(data);
    r.rfFlag = c.take(6);
    r.cardNo = trim(c.take(40));
    r.emvField = c.lengthField(2);
    if (c.remaining() > 0) {
        const size_t n = static_cast<size_t>(common::BcdToInt(c.take(1)));
        r.pinBlocks = c.take(n * 9);
    }
    const std::string sign = c.lengthField(2);
    r.signData = sign.size() > 2 ? sign.substr(2) : std::string();
    return r;
}

OldSecurityRecord ParseOldSecurityRecord(std::string_view data)
{
    OldSecurityRecord r;
    Cursor c(data);
    const size_t p = c.bcd(2);
    const std::string field(c.take(p));
    r.cardNo = CardNumberFromField(field, true);
    r.slot = SlotFromCardNo(r.cardNo);
    r.model = c.take(8);
    r.serial = c.take(12);
    r.version = c.take(2);
    const std::string_view countByte = c.take(1);
    const unsigned count = countByte.empty() ? 0 : static_cast<unsigned char>(countByte[0]);
    // Each entry is 10 bytes, a 2-byte packed length n, and n + 21 more bytes, all kept in `raw`.
    for (unsigned i = 0; i < count && c.remaining() > 0; ++i) {
        OldSecurityEntry e;
        e.raw = c.take(10);
        std::string lengthBytes(c.take(2));
        e.raw += lengthBytes;
        const size_t n = lengthBytes.size() == 2 ? static_cast<size_t>(common::BcdToInt(lengthBytes)) : 0;
        e.raw += c.take(n + 21);
        e.company = e.raw.substr(0, 4);
        r.entries.push_back(std::move(e));
    }
    r.rdata = fit(r.model, 8) + fit(r.serial, 12) + fit(r.version, 2) + r.cardNo;
    return r;
}

TextReply ParseTextReply(std::string_view text)
{
    TextReply r;
    r.status = text.substr(0, 6);
    if (r.status == "IN0000") {
        r.cardReply = true;
        r.tid = trim(sub(text, 7, 8));
        // Each tag is a letter, 4 digits of length, and the value: "B0016" followed by 16 digits
        // gives the card number. An unknown letter or a non-digit length sets IN9999 and stops the
        // list.
        size_t at = 14; // 0-based start of the tag list (character 15)
        while (text.size() > at && text.size() - at >= 4) {
            const char tag = text[at];
            const std::string_view lengthText = text.substr(at + 1, 4);
            if (lengthText.size() < 4 || !allDigits(lengthText) ||
                (tag != 'B' && tag != 'M' && tag != 'C' && tag != 'S')) {
                r.status = "IN9999";
                break;
            }
            const size_t n = static_cast<size_t>(std::stoi(std::string(lengthText)));
            const std::string_view value = text.substr(at + 5, n);
            if (tag == 'B' || tag == 'M') {
                r.cardNo = value;
            } else if (tag == 'C') {
                r.cashNo = value;
            } else {
                // Counted from the tag letter: key at 8-39, serial at 40-59,
                // a packed length at 60-61 and the signature data.
                const std::string_view entry = text.substr(at, 5 + n);
                r.hasSign = true;
                r.signKey = sub(entry, 8, 32);
                r.seqNo = sub(entry, 40, 20);
                const std::string len = sub(entry, 60, 2);
                const size_t x = len.size() == 2 ? static_cast<size_t>(common::BcdToInt(len)) : 0;
                r.signData = sub(entry, 62, x);
            }
            // The step uses the length actually taken, so a truncated last value ends the loop.
            at += 5 + value.size();
        }
    } else if (r.status == "MS0000") {
        r.tid = trim(sub(text, 7, 8));
        r.cardNo = trim(sub(text, 15, std::string::npos));
        r.rdata = trim(text);
        return r;
    }
    if (!text.empty() && (text[0] == 'D' || text[0] == 'I' || text[0] == 'U') && text.size() > 500) {
        const size_t bm = text.find("BM");
        r.bmpDecided = true;
        if (bm != std::string_view::npos && bm >= 100) {
            r.bmp = text.substr(bm);
            r.rdata = text.substr(0, bm);
            return r;
        }
    }
    r.rdata = text;
    return r;
}

std::string MaskCardNumber(std::string_view cardNo)
{
    // Keeps the first 6 characters: a 16-digit number gives "123456" followed by 10 stars.
    std::string out(cardNo.substr(0, 6));
    if (cardNo.size() > 6)
        out.append(cardNo.size() - 6, '*');
    return out;
}

std::string MaskedHexForLog(std::string_view bytes)
{
    std::string masked(bytes);
    auto isDigit = [](char ch) { return ch >= '0' && ch <= '9'; };
    auto isTrack = [&](char ch) { return isDigit(ch) || ch == '=' || ch == 'D'; };
    auto isBcd = [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return (b >> 4) <= 9 && (b & 0x0F) <= 9;
    };
    size_t i = 0;
    // A run that starts with a digit and holds digits, '=' and 'D' is masked after its first 6
    // characters once it has 12 or more digits.
    while (i < masked.size()) {
        // Card numbers and track data as text.
        if (isDigit(masked[i])) {
            size_t j = i;
            size_t digits = 0;
            while (j < masked.size() && isTrack(masked[j])) {
                digits += isDigit(masked[j]) ? 1 : 0;
                ++j;
            }
            if (digits >= 12) {
                for (size_t k = i + 6; k < j; ++k)
                    masked[k] = '*';
                i = j;
                continue;
            }
        }
        ++i;
    }
    // Card numbers packed two digits a byte (transit cards keep them so).
    i = 0;
    // ASCII digits are themselves valid packed bytes, so a run of 8 or more counts as packed only
    // when fewer than half of its bytes are text digits; it keeps its first 3 bytes. The '*'
    // written above (0x2A) is not packed, so masked text ends runs here.
    while (i < masked.size()) {
        size_t j = i;
        size_t textDigits = 0; // digits written as text were handled above
        while (j < masked.size() && isBcd(masked[j])) {
            textDigits += isDigit(masked[j]) ? 1 : 0;
            ++j;
        }
        if (j - i >= 8 && textDigits * 2 < j - i) {
            for (size_t k = i + 3; k < j; ++k)
                masked[k] = '*';
        }
        // The byte that ended the run cannot start one, so it is skipped.
        i = j + 1;
    }
    return common::BytesToHex(masked);
}

} // namespace device
