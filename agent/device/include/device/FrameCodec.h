#pragma once
// The card terminal's two frame formats as pure functions: bytes in, a
// result out. Nothing here touches a port, a log or a clock.
//
// Protocol 0: STX, LEN (body + 4, big-endian), 0x04, CMD, body, ETX, CRC
//             (Crc16Device, low byte first); LEN + 4 bytes in all.
// Protocol 1: STX, SEQ, 0B 01 0E 01, CMD, LEN (body, big-endian), body,
//             CRC (CRC-16/UMTS, high byte first), ETX; LEN + 12 bytes in all.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace device {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kSyn = 0x16;
constexpr char kLf = 0x0A;
constexpr char kFs = 0x1C;
inline constexpr std::string_view kAck{"\x06\x06\x06", 3};
inline constexpr std::string_view kNak{"\x15\x15\x15", 3};

// Cancel command of each protocol; sent with an empty body.
constexpr int kCancelP0 = 0xF6;
constexpr int kCancelP1 = 0x31;
inline int CancelCommand(int protocol)
{
    return protocol == 1 ? kCancelP1 : kCancelP0;
}

enum class ParseStatus { Complete, Incomplete, Bad };

struct ParseResult
{
    ParseStatus status = ParseStatus::Incomplete;
    size_t size = 0; // bytes of the frame when Complete; bytes to drop when Bad
};

// Looks for one frame at the start of `bytes`. Bad when the first byte is not
// STX. Complete says how many bytes form the frame; the CRC is not checked here.
ParseResult ParseFrameP0(std::string_view bytes);
ParseResult ParseFrameP1(std::string_view bytes);
ParseResult ParseFrame(std::string_view bytes, int protocol);

// CMD followed by the body of a complete frame. Protocol 0: offset 4 up to but
// excluding ETX; protocol 1: offset 6 and the LEN bytes from offset 9, as far
// as the frame holds them. Empty for a frame too short to carry a command.
std::string FramePayload(std::string_view frame, int protocol);

// True when the frame's CRC matches its contents.
bool FrameCrcOk(std::string_view frame, int protocol);

// Replies the terminal sends without a usable CRC; accepted unchecked.
bool CrcExempt(int cmd);

// A reply split into its codes and data.
struct Reply
{
    int cmd = 0;
    int gcd = 0;
    int jcd = 0;
    int rcd = 0;
    std::string data;
};

// Splits a payload (CMD + body) by the terminal's reply layout. nullopt when
// the payload is shorter than its layout needs: such replies raise no event.
std::optional<Reply> Decompose(std::string_view payload, int protocol);

// Builds the frame of a request: for CMD 0xFB the body is GCD, JCD, data; for
// any other CMD the data alone. Protocol 1 advances the process-wide sequence.
std::string BuildRequestFrame(int protocol, int cmd, int gcd, int jcd, std::string_view data);

// "Packed" form of an unexpected reply's codes, as a wait reports it.
constexpr int PackCodes(int cmd, int gcd, int jcd)
{
    return cmd * 65536 + gcd * 256 + jcd;
}

} // namespace device
