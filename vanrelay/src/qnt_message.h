#pragma once
// The QUENTOR messages: building requests and parsing replies. Pure
// functions, no sockets: bytes in, a result out.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "scrub.h"
#include "seed_codec.h"

namespace vanrelay {

// Every reply starts with four decimal digits: the bytes that follow.
inline constexpr std::size_t kCountDigits = 4;
// The relay telegram's clear header, passed through unencrypted.
inline constexpr std::size_t kRelayHeader = 29;
// Position of the key digit inside the relay header.
inline constexpr std::size_t kRelayKeyDigit = 22;
// Receive areas: the approval call and the clear variant hold 4,096 bytes
// (4 count digits + 4,092), the encrypted variant 8,192.
inline constexpr std::size_t kApprovalReceiveArea = 4096;
inline constexpr std::size_t kClearReceiveArea = 4096;
inline constexpr std::size_t kRelayReceiveArea = 8192;
// The agent's reply buffer for the approval call.
inline constexpr std::size_t kApprovalReplyArea = 4096;
// Largest count four digits can carry.
inline constexpr std::size_t kMaxCount = 9999;

// Result of looking at the start of a reply stream.
enum class FrameStatus {
    Incomplete, // fewer than 4 bytes so far
    Complete,   // count read and the whole frame is in
    NeedMore,   // count read, body still arriving
    Bad,        // not four digits, zero, or larger than the receive area
};

struct FrameCheck
{
    FrameStatus status = FrameStatus::Incomplete;
    std::size_t count = 0;     // digits' value when read
    std::size_t frameSize = 0; // count + 4 when read
};

// Looks at the bytes received so far against a receive area of `area`
// bytes (count digits included).
FrameCheck checkFrame(std::span<const unsigned char> received, std::size_t area);

// Digit 0..9 from a character, -1 otherwise.
int keyIndexOf(unsigned char c);

// True for the clear relay variant: "OVC" at bytes 4-6 and "78" at 23-24.
bool isClearVariant(std::span<const unsigned char> telegram);

// Approval message: "%04d" count, key digit, "=", "%04d" plain length,
// encrypted hex text. nullopt when the request does not fit four digits or
// encryption is not available.
std::optional<SecureBytes> buildApprovalMessage(const SeedKey& key, char keyDigit,
                                                std::span<const unsigned char> request);

// Encrypted relay message: "%04d" count, the telegram's 29 header bytes,
// encrypted hex text of the rest, carriage return. The telegram must hold at
// least 29 bytes.
std::optional<SecureBytes> buildRelayMessage(const SeedKey& key, std::span<const unsigned char> telegram);

// Largest request / telegram the four count digits can frame.
std::size_t maxApprovalRequest();
std::size_t maxRelayTelegram();

enum class ReplyError {
    None,
    ShortCount, // the host's count is too small to hold a reply (-101)
    Malformed,  // anything that cannot be decoded safely (-4)
};

struct ApprovalReply
{
    ReplyError error = ReplyError::None;
    SecureBytes plain; // the P bytes handed to the caller
};

// Parses a whole approval reply frame (count digits included).
ApprovalReply parseApprovalReply(const SeedKey& key, std::span<const unsigned char> frame);

struct RelayReply
{
    ReplyError error = ReplyError::None;
    SecureBytes out; // 29 header bytes, plaintext, carriage return
};

// Parses a whole encrypted relay reply frame (count digits included).
RelayReply parseRelayReply(const SeedKey& key, std::span<const unsigned char> frame);

} // namespace vanrelay
