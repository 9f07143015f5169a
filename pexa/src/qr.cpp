/*
 * Decodes a Base64 QR payload of BER-TLV objects into a card number and a chip-data block for the
 * host record. DecodeConsumerQr requires a first object with tag 0x85 holding "CPV01".
 * WalkTemplate then flattens the nested templates that follow, up to four levels deep. It keeps
 * the 5A and 57 values as hex text and re-encodes the primitive objects it keeps into one
 * chip-data string. ChipRecord lays out the entry mode, a 40-character card number, a two-byte BCD
 * length and that chip data.
 */
#include "pexa/qr.h"

#include <cstdint>
#include <vector>

namespace pexa::qr {
namespace {

int B64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool Fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
    return false;
}

// value points into the caller's decoded buffer, which must outlive it.
struct Tlv
{
    uint32_t tag = 0;
    bool constructed = false;
    std::string_view value;
};

// One BER-TLV object at the start of `data`; false when it is malformed.
bool ReadTlv(std::string_view& data, Tlv& out)
{
    if (data.empty())
        return false;
    size_t at = 0;
    const uint8_t first = static_cast<uint8_t>(data[at++]);
    uint32_t tag = first;
    if ((first & 0x1F) == 0x1F) {
        // Subsequent tag bytes while bit 8 is set; EMV tags have at most three bytes.
        int more = 0;
        uint8_t b = 0;
        do {
            if (at >= data.size() || ++more > 2)
                return false;
            b = static_cast<uint8_t>(data[at++]);
            tag = (tag << 8) | b;
        } while (b & 0x80);
    }
    if (at >= data.size())
        return false;
    size_t length = static_cast<uint8_t>(data[at++]);
    // Only the one- and two-byte long length forms are accepted, e.g. 82 01 2C gives 300. The
    // indefinite form 0x80 and longer forms are rejected. data is advanced only when the whole
    // object fits.
    if (length == 0x81 || length == 0x82) {
        const size_t bytes = length - 0x80;
        if (at + bytes > data.size())
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i)
            length = (length << 8) | static_cast<uint8_t>(data[at++]);
    } else if (length > 0x7F) {
        return false;
    }
    if (length > data.size() - at)
        return false;
    out.tag = tag;
    // Bit 6 of the first tag byte marks a template whose value holds further objects.
    out.constructed = (first & 0x20) != 0;
    out.value = data.substr(at, length);
    data.remove_prefix(at + length);
    return true;
}

// Writes uppercase hex, so the track-2 separator nibble shows as 'D' and padding as 'F';
// DecodeConsumerQr relies on both.
std::string Nibbles(std::string_view bytes)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const uint8_t b = static_cast<uint8_t>(c);
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

// Writes the shortest length form: 5 takes one byte, 200 becomes 81 C8, and 300 becomes 82 01 2C.
void AppendTlv(std::string& out, uint32_t tag, std::string_view value)
{
    if (tag > 0xFFFF)
        out += static_cast<char>((tag >> 16) & 0xFF);
    if (tag > 0xFF)
        out += static_cast<char>((tag >> 8) & 0xFF);
    out += static_cast<char>(tag & 0xFF);
    if (value.size() < 0x80) {
        out += static_cast<char>(value.size());
    } else if (value.size() <= 0xFF) {
        out += '\x81';
        out += static_cast<char>(value.size());
    } else {
        out += '\x82';
        out += static_cast<char>((value.size() >> 8) & 0xFF);
        out += static_cast<char>(value.size() & 0xFF);
    }
    out += value;
}

struct Walk
{
    std::string pan, track2, emv;
    bool aidSeen = false;
};

// Template tags themselves are not copied; only their primitive children are. A later 5A or 57
// replaces an earlier one, and both are still appended to emv because their cases break to
// AppendTlv.
bool WalkTemplate(std::string_view data, Walk& w, int depth)
{
    if (depth > 4)
        return false;
    while (!data.empty()) {
        Tlv t;
        if (!ReadTlv(data, t))
            return false;
        if (t.constructed) {
            if (!WalkTemplate(t.value, w, depth + 1))
                return false;
            continue;
        }
        switch (t.tag) {
        case 0x5A:
            w.pan = Nibbles(t.value);
            break;
        case 0x57:
            w.track2 = Nibbles(t.value);
            break;
        case 0x50:   // application label
        case 0x5F20: // cardholder name
        case 0x5F2D: // language preference
        case 0x9F12: // preferred name
            continue;
        case 0x4F:
            // Only the first (highest-priority) application goes to the host.
            if (w.aidSeen)
                continue;
            w.aidSeen = true;
            break;
        default:
            break;
        }
        AppendTlv(w.emv, t.tag, t.value);
    }
    return true;
}

bool CardDigits(std::string_view s)
{
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || c == '='))
            return false;
    }
    return true;
}

} // namespace

bool Base64Decode(std::string_view text, std::string& out)
{
    // No whitespace is allowed. Padding "QQ==" decodes to the single byte 0x41; once a '='
    // appears, every later character in the group must also be '='.
    if (text.size() % 4 != 0)
        return false;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group's last one or two places.
                if (i + 4 != text.size() || k < 2)
                    return false;
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad)
                return false;
            v[k] = B64Value(c);
            if (v[k] < 0)
                return false;
        }
        // Four 6-bit values make 24 bits, and only 3 minus the padding count of bytes are kept.
        const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        bytes += static_cast<char>((n >> 16) & 0xFF);
        if (pad < 2)
            bytes += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1)
            bytes += static_cast<char>(n & 0xFF);
    }
    out = std::move(bytes);
    return true;
}

bool DecodeConsumerQr(std::string_view base64, ChipData& out, std::string* error)
{
    std::string raw;
    if (!Base64Decode(base64, raw))
        return Fail(error, "QR text is not Base64");
    std::string_view data = raw;
    Tlv head;
    if (!ReadTlv(data, head) || head.tag != 0x85 || head.value != "CPV01")
        return Fail(error, "QR code does not start with CPV01");
    Walk w;
    if (!WalkTemplate(data, w, 0))
        return Fail(error, "QR code holds malformed TLV data");
    std::string card;
    // Track 2 is preferred over the PAN; its 'D' becomes '=' and trailing 'F' padding is stripped,
    // e.g. "4111D2512F" becomes "4111=2512".
    if (!w.track2.empty()) {
        for (char c : w.track2)
            card += c == 'D' ? '=' : c;
    } else {
        card = w.pan;
    }
    while (!card.empty() && card.back() == 'F')
        card.pop_back();
    if (card.size() < 12 || card.size() > 40 || !CardDigits(card))
        return Fail(error, "QR code has no usable card number");
    // The 9999 cap keeps the length within the four BCD digits ChipRecord writes.
    if (w.emv.size() > 9999)
        return Fail(error, "QR chip data too long");
    out.cardNumber = std::move(card);
    out.emv = std::move(w.emv);
    return true;
}

std::string ChipRecord(const ChipData& data)
{
    std::string out(kEntryMode);
    std::string card = data.cardNumber;
    card.resize(40, ' ');
    out += card;
    const size_t n = data.emv.size();
    // The length is split into two BCD bytes, e.g. 1234 gives hi 12 and lo 34, written as 0x12 and
    // 0x34.
    const unsigned hi = static_cast<unsigned>(n / 100), lo = static_cast<unsigned>(n % 100);
    out += static_cast<char>(((hi / 10) << 4) | (hi % 10));
    out += static_cast<char>(((lo / 10) << 4) | (lo % 10));
    out += data.emv;
    return out;
}

} // namespace pexa::qr
