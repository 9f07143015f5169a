/*
 * Reads and writes host frames with a fixed header followed by a body. The header holds the "PXH1"
 * magic, a kind letter Q or A, a two-letter service, a one-digit mode, a 0/1 line flag, a
 * 10-character space-padded terminal id, an 8-digit serial, a 4-digit status and a 6-digit body
 * length. ParseFrame takes a growing buffer and reports one of three things: more bytes needed,
 * bad input, or a complete frame with the byte count it used. BuildFrame applies the same field
 * checks, so a frame it accepts parses back.
 */
#include "pexa/host_frame.h"

#include <algorithm>

namespace pexa::proto {
namespace {

bool AllDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Rejects control bytes below 0x20 and DEL; bytes of 0x80 and above pass, and an empty string
// passes.
bool Printable(std::string_view s)
{
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Strips only trailing spaces, undoing the padding BuildFrame adds to the terminal id.
std::string TrimRight(std::string_view s)
{
    size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ')
        --n;
    return std::string(s.substr(0, n));
}

ParseResult Bad(const char* why)
{
    return ParseResult{ParseState::Bad, 0, why};
}

} // namespace

bool IsKnownService(std::string_view service)
{
    return service == "AP" || service == "BN" || service == "SI" || service == "CX";
}

ParseResult ParseFrame(std::string_view bytes, Frame& out)
{
    // Reject a wrong start as early as possible so a stray peer is dropped
    // without waiting for a whole header.
    constexpr std::string_view magic = "PXH1";
    // Only the bytes received so far are compared. With "PX" the check passes and waits for more;
    // with "PQ" the frame is rejected at once.
    if (bytes.substr(0, magic.size()) != magic.substr(0, std::min(bytes.size(), magic.size())))
        return Bad("not a PEXA host frame");
    if (bytes.size() < kHeaderSize)
        return ParseResult{};
    const char kind = bytes[4];
    if (kind != 'Q' && kind != 'A')
        return Bad("unknown frame kind");
    std::string_view service = bytes.substr(5, 2);
    if (!IsKnownService(service))
        return Bad("unknown service");
    if (!AllDigits(bytes.substr(7, 1)) || (bytes[8] != '0' && bytes[8] != '1'))
        return Bad("bad mode or line flag");
    std::string_view tid = bytes.substr(9, 10);
    if (!Printable(tid))
        return Bad("bad terminal id");
    if (!AllDigits(bytes.substr(19, 8)) || !AllDigits(bytes.substr(27, 4)) || !AllDigits(bytes.substr(31, 6)))
        return Bad("bad serial, status or length");
    // stoul cannot throw here because all six characters were checked to be digits.
    const size_t length = std::stoul(std::string(bytes.substr(31, 6)));
    if (length > kMaxBody)
        return Bad("body too long");
    // The length is capped before waiting for the body, so an oversized declared length fails at
    // once instead of making the caller keep buffering.
    if (bytes.size() < kHeaderSize + length)
        return ParseResult{};
    Frame f;
    f.answer = kind == 'A';
    f.service = std::string(service);
    f.mode = bytes[7] - '0';
    f.line = bytes[8] - '0';
    f.terminalId = TrimRight(tid);
    f.serial = std::string(bytes.substr(19, 8));
    f.status = std::string(bytes.substr(27, 4));
    f.body = std::string(bytes.substr(kHeaderSize, length));
    out = std::move(f);
    return ParseResult{ParseState::Complete, kHeaderSize + length, {}};
}

bool BuildFrame(const Frame& frame, std::string& out)
{
    // Status must be four digits even in a request, and a terminal id shorter than 10 characters
    // is space-padded below.
    if (!IsKnownService(frame.service) || frame.mode < 0 || frame.mode > 9 ||
        (frame.line != 0 && frame.line != 1))
        return false;
    if (frame.terminalId.size() > 10 || !Printable(frame.terminalId))
        return false;
    if (frame.serial.size() != 8 || !AllDigits(frame.serial) || frame.status.size() != 4 ||
        !AllDigits(frame.status))
        return false;
    if (frame.body.size() > kMaxBody)
        return false;
    std::string f = "PXH1";
    f += frame.answer ? 'A' : 'Q';
    f += frame.service;
    f += static_cast<char>('0' + frame.mode);
    f += static_cast<char>('0' + frame.line);
    std::string tid = frame.terminalId;
    tid.resize(10, ' ');
    f += tid;
    f += frame.serial;
    f += frame.status;
    std::string len = std::to_string(frame.body.size());
    // Zero-pads the body length to six digits, e.g. a 123-byte body gives "000123".
    f += std::string(6 - len.size(), '0') + len;
    f += frame.body;
    out = std::move(f);
    return true;
}

} // namespace pexa::proto
