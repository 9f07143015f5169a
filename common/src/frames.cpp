/*
 * Computes the terminal's checksums and wraps commands in its two frame layouts. BuildFrameP0
 * checks its body with the bitwise Crc16Device. BuildFrameP1 uses the table-driven Crc16Umts and
 * stamps a process-wide sequence byte, which FrameSequence reads and SetFrameSequence resets.
 */
#include "common/frames.h"

#include <array>
#include <atomic>

namespace common {

std::string Crc16Device(std::string_view bytes)
{
    if (bytes.empty())
        return std::string(2, '\0');
    // Bit by bit, least significant bit first: where the register's low bit and the data bit
    // differ, the shifted register is XORed with 0x8005.
    uint16_t crc = 0xFFFF;
    for (unsigned char b : bytes) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i) {
            if ((crc & 1u) != (v & 1u))
                crc = static_cast<uint16_t>((crc >> 1) ^ 0x8005);
            else
                crc = static_cast<uint16_t>(crc >> 1);
            v >>= 1;
        }
    }
    crc = static_cast<uint16_t>(~crc);
    // The terminal expects the CRC low byte first.
    return std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
}

namespace {
// Built at compile time: entry i is the register after shifting byte i through eight MSB-first
// steps, so the main loop handles one byte per lookup.
constexpr std::array<uint16_t, 256> makeUmtsTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
        table[i] = crc;
    }
    return table;
}
constexpr auto kUmtsTable = makeUmtsTable();

// Sequence counter of the second frame format; unlocked, as the terminal link
// sends from one thread at a time.
std::atomic<uint8_t> g_sequence{0};
} // namespace

uint16_t Crc16UmtsValue(std::string_view bytes)
{
    uint16_t crc = 0;
    for (unsigned char b : bytes)
        crc = static_cast<uint16_t>((crc << 8) ^ kUmtsTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::string Crc16Umts(std::string_view bytes)
{
    const uint16_t crc = Crc16UmtsValue(bytes);
    return std::string{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

uint8_t Lrc(std::string_view bytes)
{
    uint8_t x = 0;
    for (unsigned char b : bytes)
        x ^= b;
    return x;
}

std::string BuildFrameP0(std::string_view command, std::string_view data)
{
    // The length counts the data plus four, whatever the command's size. The CRC covers the bytes
    // after STX up to and including ETX. Command "A" with data "12" gives 02 00 06 04 41 31 32 03
    // followed by two CRC bytes.
    const size_t len = data.size() + 4;
    std::string body;
    body.reserve(data.size() + command.size() + 4);
    body.push_back(static_cast<char>((len >> 8) & 0xFF));
    body.push_back(static_cast<char>(len & 0xFF));
    body.push_back('\x04');
    body.append(command);
    body.append(data);
    body.push_back('\x03');
    std::string frame = "\x02" + body;
    frame += Crc16Device(body);
    return frame;
}

std::string BuildFrameP1(std::string_view command, std::string_view data)
{
    uint8_t seq = g_sequence.load();
    // Advances before use: from 0 the first frame carries 1, and 255 wraps to 1, so
    // SetFrameSequence(0) or SetFrameSequence(255) both make the next frame 1.
    seq = seq == 255 ? 1 : static_cast<uint8_t>(seq + 1);
    g_sequence.store(seq);
    std::string body;
    body.reserve(data.size() + 8);
    body.push_back(static_cast<char>(seq));
    body.append("\x0B\x01\x0E\x01", 4);
    body.push_back(command.empty() ? ' ' : command[0]);
    body.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
    body.push_back(static_cast<char>(data.size() & 0xFF));
    body.append(data);
    std::string frame = "\x02" + body;
    // Unlike P0, the CRC covers the sequence byte through the data, and ETX follows the CRC.
    frame += Crc16Umts(body);
    frame.push_back('\x03');
    return frame;
}

uint8_t FrameSequence()
{
    return g_sequence.load();
}
void SetFrameSequence(uint8_t value)
{
    g_sequence.store(value);
}

} // namespace common
