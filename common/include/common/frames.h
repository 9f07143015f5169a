#pragma once
// Checksums and the two frame formats of the card terminal.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// 16-bit CRC of the terminal's first protocol, complemented, low byte first.
std::string Crc16Device(std::string_view bytes);
// CRC-16/UMTS (poly 0x8005, init 0, not reflected), high byte first.
std::string Crc16Umts(std::string_view bytes);
uint16_t Crc16UmtsValue(std::string_view bytes);
uint8_t Lrc(std::string_view bytes);

// STX, length (data + 4, big-endian), 0x04, command, data, ETX, Crc16Device.
std::string BuildFrameP0(std::string_view command, std::string_view data);
// STX, sequence, 0B 01 0E 01, command's first character, data length, data,
// Crc16Umts, ETX. Advances the process-wide sequence counter (1..255, then 1).
std::string BuildFrameP1(std::string_view command, std::string_view data);
uint8_t FrameSequence();              // the counter's current value
void SetFrameSequence(uint8_t value); // for tests and resets

} // namespace common
