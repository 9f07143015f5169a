// The VEL host's message formats: request and reply framing, the message key
// derived from the six seed digits of a header, and the signature block.
// Everything here is a pure function of its inputs (the random parts are
// passed in), so the simulator, the tests and the fuzzer use the same code.
#pragma once

#include "vb_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vb {

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMessageArea = 4096;           // header and body share one buffer
inline constexpr size_t kMaxPlain = kMessageArea - 16; // 4,080 bytes
inline constexpr size_t kRecvMax = 2048;               // one reply is at most this long
inline constexpr size_t kDecryptArea = 1024;           // padded body of a framed reply
inline constexpr size_t kSignArea = 2048;
inline constexpr size_t kBitmapFileLen = 1086;
inline constexpr size_t kBitmapHeaderLen = 62;
inline constexpr size_t kPixelLen = 1024;

// Message key for the six seed characters (normally decimal digits).
bool deriveMessageKey(const uint16_t table[36], const char seed[6], uint8_t key[16]);

// The matrix after the seed's rotations (row by row), exposed for the tests.
void rotatedMatrix(const uint16_t table[36], const char seed[6], uint16_t out[36]);

// Six decimal digits from uniformly drawn random bytes.
bool randomSeed(char seed[6]);

// Writes "SA"/"SB", "%04d" length, the seed and the SEED-encrypted, zero-filled
// body to out (capacity kMessageArea). Returns the message length, 0 when the
// plain text is longer than kMaxPlain or encryption fails.
size_t buildRequestMessage(const uint16_t table[36], bool signatureFollows, const char seed[6],
                           const uint8_t* plain, size_t plainLen, uint8_t* out);

// What the first bytes of a reply say about its framing.
struct ReplyFrame
{
    enum Kind {
        Unframed,   // first byte is not "S": the reply is delivered as received
        NeedHeader, // "S" but fewer than 12 bytes so far
        Framed,     // header complete; frameLen bytes make the whole reply
        TooLarge    // announces more than the decryption area holds
    } kind = Unframed;
    int plainLen = 0;     // announced plain length (digits 2-5)
    size_t paddedLen = 0; // plainLen rounded up to 16
    size_t frameLen = 0;  // 12 + paddedLen
};
ReplyFrame inspectReply(const uint8_t* data, size_t len);

// Decrypts a complete framed reply (inspectReply said Framed and len >= frameLen)
// into out, which receives the plain text followed by zero bytes over len bytes
// (len <= kRecvMax). lenDigits gets bytes 2-5 and a terminating zero.
// flags tell the inconsistencies that are only logged.
struct DecodedReply
{
    bool ok = false;
    bool lengthMismatch = false; // received bytes differ from 12 + padded length
    bool textMismatch = false;   // padded length differs from the text length of the result
    char lenDigits[5] = {};
};
DecodedReply decodeFramedReply(const uint16_t table[36], const uint8_t* data, size_t len, uint8_t* out);

// Signature block pieces, in the order they are built.
void bitmapToColumns(const uint8_t pixels[kPixelLen], uint8_t image[kPixelLen]);
// Presence bitmap and data, padded to a multiple of 8; returns L. out holds 64 + 1024.
size_t compressImage(const uint8_t image[kPixelLen], uint8_t out[64 + 2 * 512]);

// Builds "SIGK" + "%04d" + record from a 1,086-byte bitmap file image. Returns the
// block length, 0 when the input has the wrong size or a primitive fails.
size_t buildSignatureBlock(const DeploymentValues& values, const uint8_t* file, size_t fileLen,
                           const uint8_t sessionKey[8], uint8_t* out, size_t outCap);

// Verifies a block made by buildSignatureBlock and recovers the column image
// (used by the host simulator). False when it does not check out.
bool openSignatureBlock(const DeploymentValues& values, const uint8_t* block, size_t len,
                        uint8_t image[kPixelLen]);

} // namespace vb
