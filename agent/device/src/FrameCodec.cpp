/*
 * Finds and decodes device frames in a byte stream for two framings: protocol 1, and any other
 * value, handled as protocol 0. ParseFrame tells the caller whether the buffer starts with a
 * complete frame, a bad first byte to drop, or too few bytes. FramePayload takes out the command
 * and body, and FrameCrcOk checks the trailing CRC. Decompose splits the payload into Reply
 * fields. BuildRequestFrame builds the outgoing direction.
 */
#include "device/FrameCodec.h"

#include "common/frames.h"

namespace device {

namespace {
size_t be16(std::string_view b, size_t at)
{
    return static_cast<unsigned char>(b[at]) * 256u + static_cast<unsigned char>(b[at + 1]);
}
int byteAt(std::string_view b, size_t at)
{
    return static_cast<unsigned char>(b[at]);
}
} // namespace

ParseResult ParseFrameP0(std::string_view bytes)
{
    if (bytes.empty())
        return {ParseStatus::Incomplete, 0};
    // A wrong first byte reports one byte consumed, so the caller can drop it and scan on.
    if (bytes[0] != kStx)
        return {ParseStatus::Bad, 1};
    if (bytes.size() < 3)
        return {ParseStatus::Incomplete, 0};
    // Protocol 0: a big-endian length at offsets 1–2, and the frame is that length plus 4; length
    // 0x0010 gives a 20-byte frame.
    const size_t size = be16(bytes, 1) + 4;
    if (bytes.size() < size)
        return {ParseStatus::Incomplete, 0};
    return {ParseStatus::Complete, size};
}

ParseResult ParseFrameP1(std::string_view bytes)
{
    if (bytes.empty())
        return {ParseStatus::Incomplete, 0};
    if (bytes[0] != kStx)
        return {ParseStatus::Bad, 1};
    if (bytes.size() < 9)
        return {ParseStatus::Incomplete, 0};
    // Protocol 1: the length sits at offsets 7–8, and the frame is that length plus 12; length 5
    // gives 17 bytes.
    const size_t size = be16(bytes, 7) + 12;
    if (bytes.size() < size)
        return {ParseStatus::Incomplete, 0};
    return {ParseStatus::Complete, size};
}

ParseResult ParseFrame(std::string_view bytes, int protocol)
{
    return protocol == 1 ? ParseFrameP1(bytes) : ParseFrameP0(bytes);
}

std::string FramePayload(std::string_view frame, int protocol)
{
    if (protocol == 1) {
        if (frame.size() < 12)
            return {};
        // LEN is checked against the bytes actually there: body, CRC and ETX.
        const size_t n = be16(frame, 7);
        const size_t room = frame.size() - 12;
        // The command byte at offset 6 comes first, then at most `room` body bytes from offset 9.
        std::string payload(1, frame[6]);
        payload.append(frame.substr(9, n < room ? n : room));
        return payload;
    }
    // CMD at offset 4; ETX and the two CRC bytes close the frame.
    if (frame.size() < 8)
        return {};
    // From offset 4 up to the last three bytes, so a 10-byte frame yields 3 bytes.
    return std::string(frame.substr(4, frame.size() - 7));
}

bool FrameCrcOk(std::string_view frame, int protocol)
{
    if (protocol == 1) {
        if (frame.size() < 12)
            return false;
        // Protocol 1 covers bytes 1 up to the last three and compares the two bytes before the
        // final one; protocol 0 covers bytes 1 up to the last two and compares those two.
        const std::string_view covered = frame.substr(1, frame.size() - 4);
        return common::Crc16Umts(covered) == frame.substr(frame.size() - 3, 2);
    }
    if (frame.size() < 8)
        return false;
    const std::string_view covered = frame.substr(1, frame.size() - 3);
    return common::Crc16Device(covered) == frame.substr(frame.size() - 2, 2);
}

bool CrcExempt(int cmd)
{
    // True only for the four commands 0xEC, 0xEE, 0xF0 and 0xFD.
    return cmd == 0xEC || cmd == 0xEE || cmd == 0xF0 || cmd == 0xFD;
}

namespace {
bool cashBeeWithRcdAfterData(int jcd, int protocol)
{
    if ((jcd >= 0x06 && jcd <= 0x0B) || jcd == 0x16 || jcd == 0x17)
        return true;
    // The upper range starts at 0x30 under protocol 1 and at 0x2E otherwise, so jcd 0x2E and 0x2F
    // qualify only under protocol 0.
    const int first = protocol == 1 ? 0x30 : 0x2E;
    return jcd >= first && jcd <= 0x35;
}
} // namespace

std::optional<Reply> Decompose(std::string_view p, int protocol)
{
    if (p.empty())
        return std::nullopt;
    Reply r;
    r.cmd = byteAt(p, 0);
    if (r.cmd == 0xFB) {
        if (p.size() < 4)
            return std::nullopt;
        r.gcd = byteAt(p, 1);
        r.jcd = byteAt(p, 2);
        // These groups have no result code, so rcd keeps its default and the data starts at offset
        // 3; the final else reads rcd at offset 3.
        if (r.gcd == 4 || r.gcd == 6 || r.gcd == 7 || (r.gcd == 0x11 && (r.jcd == 0x0E || r.jcd == 0x31))) {
            r.data = p.substr(3);
        } else if (r.gcd == 8 && cashBeeWithRcdAfterData(r.jcd, protocol)) {
            // These replies put one data byte before the result code. A reply
            // that ends before the result code keeps RCD 0.
            r.data = p.substr(3, 1);
            if (p.size() > 4) {
                r.rcd = byteAt(p, 4);
                r.data.append(p.substr(5));
            }
        } else {
            r.rcd = byteAt(p, 3);
            r.data = p.substr(4);
        }
        return r;
    }
    // Outside 0xFB, protocol 1 and the three commands 0xEC, 0xED and 0xEE put rcd at byte 1;
    // otherwise everything after the command is data.
    if (protocol == 1 || r.cmd == 0xEC || r.cmd == 0xED || r.cmd == 0xEE) {
        if (p.size() < 2)
            return std::nullopt;
        r.rcd = byteAt(p, 1);
        r.data = p.substr(2);
        return r;
    }
    r.data = p.substr(1);
    return r;
}

std::string BuildRequestFrame(int protocol, int cmd, int gcd, int jcd, std::string_view data)
{
    std::string body;
    if (cmd == 0xFB) {
        // Only 0xFB requests carry gcd and jcd ahead of the data; each code is masked to its low
        // byte.
        body.push_back(static_cast<char>(gcd & 0xFF));
        body.push_back(static_cast<char>(jcd & 0xFF));
    }
    body.append(data);
    const std::string command(1, static_cast<char>(cmd & 0xFF));
    std::string frame =
        protocol == 1 ? common::BuildFrameP1(command, body) : common::BuildFrameP0(command, body);
    return frame;
}

} // namespace device
