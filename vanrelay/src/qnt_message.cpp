/*
 * Builds the approval and relay messages and checks and decodes the host's replies, working only
 * on byte spans. Every frame opens with four decimal digits that hold the number of bytes after
 * them. checkFrame reads those digits from a partly received stream to say when a frame is whole,
 * and the two parse functions then require the count to match the frame length exactly. The
 * builders reject input that four count digits could not frame, encrypt through encryptToHex and
 * write the count from the hex length. A reply must be parsed with the same SeedKey that built its
 * request.
 */
#include "qnt_message.h"

#include <cstdio>

namespace vanrelay {

namespace {

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Four decimal digits; nullopt for anything else.
std::optional<std::size_t> fourDigits(std::span<const unsigned char> p)
{
    // Only the first four bytes are read, so a longer span such as a whole frame can be passed:
    // "0038" gives 38, "12a4" gives nullopt.
    if (p.size() < 4)
        return std::nullopt;
    std::size_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!isDigit(p[i]))
            return std::nullopt;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Writes exactly four characters and no terminator; a value above 9999 would need five, so callers
// keep counts within kMaxCount first. Example: 38 becomes "0038".
void putFourDigits(unsigned char* out, std::size_t v)
{
    char tmp[8];
    std::snprintf(tmp, sizeof tmp, "%04u", static_cast<unsigned>(v));
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(tmp[i]);
}

} // namespace

FrameCheck checkFrame(std::span<const unsigned char> received, std::size_t area)
{
    FrameCheck r;
    if (received.size() < kCountDigits)
        return r;
    const auto count = fourDigits(received);
    // A zero count is refused as well as an oversized one: with area 4096, a count of 4093 means a
    // 4097-byte frame and is Bad, while 4092 fits exactly.
    if (!count || *count == 0 || *count + kCountDigits > area) {
        r.status = FrameStatus::Bad;
        return r;
    }
    r.count = *count;
    r.frameSize = *count + kCountDigits;
    // Example: "0038" with 20 bytes received gives frameSize 42 and NeedMore; once 42 or more
    // bytes are in, the status is Complete.
    r.status = received.size() >= r.frameSize ? FrameStatus::Complete : FrameStatus::NeedMore;
    return r;
}

int keyIndexOf(unsigned char c)
{
    return isDigit(c) ? c - '0' : -1;
}

bool isClearVariant(std::span<const unsigned char> t)
{
    // The 25-byte minimum keeps index 24 in range; shorter telegrams are never the clear variant.
    return t.size() >= 25 && t[4] == 'O' && t[5] == 'V' && t[6] == 'C' && t[23] == '7' && t[24] == '8';
}

// (9999 - 6) / 2 = 4996, rounded down to whole 16-byte blocks gives 4992. Such a request pads to
// 4992 bytes, 9984 hex characters and a count of 9990. Rounding down keeps padding from adding a
// block that would push the count past four digits.
std::size_t maxApprovalRequest()
{
    // count = 6 + 2 * padded length <= 9999
    return (kMaxCount - 6) / 2 / 16 * 16;
}

// 29 + (9999 - 30) / 2 rounded down to 16 gives 29 + 4976 = 5005; the 30 covers the clear header
// and the closing carriage return.
std::size_t maxRelayTelegram()
{
    // count = 30 + 2 * padded length of the rest <= 9999
    return kRelayHeader + (kMaxCount - 30) / 2 / 16 * 16;
}

std::optional<SecureBytes> buildApprovalMessage(const SeedKey& key, char keyDigit,
                                                std::span<const unsigned char> request)
{
    if (request.size() > maxApprovalRequest())
        return std::nullopt;
    auto hex = encryptToHex(key, request);
    if (!hex)
        return std::nullopt;
    // Layout: 4 count digits, key digit, '=', 4 plain-length digits, then hex. The count is hex
    // length + 6, so a 5-byte request pads to 16 bytes, 32 hex characters, count 38 and a 42-byte
    // message.
    SecureBytes msg(10 + hex->size());
    putFourDigits(msg.data(), hex->size() + 6);
    msg[4] = static_cast<unsigned char>(keyDigit);
    msg[5] = '=';
    putFourDigits(msg.data() + 6, request.size());
    std::copy(hex->begin(), hex->end(), msg.begin() + 10);
    // The hex is a std::string, not a self-wiping SecureBytes, so it is wiped here by hand.
    scrub(*hex);
    return msg;
}

std::optional<SecureBytes> buildRelayMessage(const SeedKey& key, std::span<const unsigned char> telegram)
{
    if (telegram.size() < kRelayHeader || telegram.size() > maxRelayTelegram())
        return std::nullopt;
    auto hex = encryptToHex(key, telegram.subspan(kRelayHeader));
    if (!hex)
        return std::nullopt;
    // The 29 header bytes follow the count unencrypted and only the rest is encrypted; count = hex
    // + 30, so msg is count + 4 bytes long.
    SecureBytes msg(kCountDigits + kRelayHeader + hex->size() + 1);
    putFourDigits(msg.data(), hex->size() + 30);
    std::copy(telegram.begin(), telegram.begin() + kRelayHeader, msg.begin() + 4);
    std::copy(hex->begin(), hex->end(), msg.begin() + 4 + kRelayHeader);
    msg.back() = '\r';
    scrub(*hex);
    return msg;
}

ApprovalReply parseApprovalReply(const SeedKey& key, std::span<const unsigned char> frame)
{
    ApprovalReply r;
    const auto count = fourDigits(frame);
    // The count must describe the frame exactly, so a partial frame or trailing bytes are
    // Malformed rather than trimmed.
    if (!count || *count + kCountDigits != frame.size()) {
        r.error = ReplyError::Malformed;
        return r;
    }
    // Counts from 11 up still reach decryptHex, which rejects hex that is not whole 32-character
    // blocks.
    if (*count <= 10) {
        r.error = ReplyError::ShortCount;
        return r;
    }
    // Bytes 4-5 carry the host's key digit and "="; the reply is decrypted
    // with the request's key, so they are not read.
    const auto plainLength = fourDigits(frame.subspan(6));
    // The hex runs from byte 10 to the frame end: count - 6 characters, since the count also
    // covers bytes 4 to 9.
    auto padded = decryptHex(key, frame.subspan(10, *count - 6));
    // A plain length beyond what was decrypted, or beyond the caller's reply
    // area, would copy bytes that never came from the host.
    if (!plainLength || !padded || *plainLength > padded->size() || *plainLength > kApprovalReplyArea) {
        r.error = ReplyError::Malformed;
        return r;
    }
    // The host's length field, not unpaddedLength, decides the cut, and shrinkTo wipes the padding
    // before the buffer reaches the caller.
    padded->shrinkTo(*plainLength);
    r.plain = std::move(*padded);
    return r;
}

RelayReply parseRelayReply(const SeedKey& key, std::span<const unsigned char> frame)
{
    RelayReply r;
    const auto count = fourDigits(frame);
    if (!count || *count + kCountDigits != frame.size()) {
        r.error = ReplyError::Malformed;
        return r;
    }
    // A count of 29 or less cannot hold the header plus any hex.
    if (*count <= kRelayHeader) {
        r.error = ReplyError::ShortCount;
        return r;
    }
    const std::size_t hexStart = kCountDigits + kRelayHeader;
    // The hex starts at byte 33 and spans count - 30 characters, so it ends one byte before the
    // frame end and leaves out the last byte.
    auto padded = decryptHex(key, frame.subspan(hexStart, *count - 30));
    if (!padded) {
        r.error = ReplyError::Malformed;
        return r;
    }
    // The relay reply carries no length field, so the padding marker found by unpaddedLength gives
    // the text length.
    const std::size_t plainLength = unpaddedLength(*padded);
    r.out.reserve(kRelayHeader + plainLength + 1);
    // The output is rebuilt as header, plain text and a carriage return; the count digits are
    // dropped.
    r.out.insert(r.out.end(), frame.begin() + kCountDigits, frame.begin() + hexStart);
    r.out.insert(r.out.end(), padded->begin(), padded->begin() + static_cast<std::ptrdiff_t>(plainLength));
    r.out.push_back('\r');
    return r;
}

} // namespace vanrelay
