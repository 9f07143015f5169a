/*
 * Builds and reads the encrypted message frames and the signature block. A six-digit seed picks a
 * rotation of the derivation table, from which deriveMessageKey makes a 16-byte key with hmacMd5.
 * buildRequestMessage puts a clear header of marker, length and seed in front of the zero-padded
 * text encrypted with seedEcb, and inspectReply and decodeFramedReply undo this for replies. The
 * signature functions turn a one-bit bitmap into column order, pack its nonzero nibbles, and
 * protect it with MD5 over the digest prefix and with desEcb under a session key wrapped by the
 * deployment key. Intermediate keys and plain texts are scrubbed before return.
 */
#include "vb_wire.h"

#include "vb_crypto.h"

#include <cstdio>
#include <cstring>

namespace vb {
namespace {

// C++ % keeps the sign of a, so -7 % 6 is -1, and adding m gives 5.
int nonNegMod(int a, int m)
{
    const int r = a % m;
    return r < 0 ? r + m : r;
}

const char kHexUpper[] = "0123456789ABCDEF";

// out receives 2*n characters and no terminator.
void toHexUpper(const uint8_t* in, size_t n, char* out)
{
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexUpper[in[i] >> 4];
        out[2 * i + 1] = kHexUpper[in[i] & 0x0F];
    }
}

// Swaps the nibbles, then the bit pairs, then single bits: 0x01 becomes 0x80, and 0xC0 becomes
// 0x03.
uint8_t reverseBits(uint8_t b)
{
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// Digits 2-5 of a header, read as a number the way the host writes it ("%04d");
// parsing stops at the first character that is not a digit.
int headerLength(const uint8_t* header)
{
    // "SA0042..." gives 42, and "SA4x..." gives 4.
    int v = 0;
    for (int i = 2; i < 6; ++i) {
        if (header[i] < '0' || header[i] > '9')
            break;
        v = v * 10 + (header[i] - '0');
    }
    return v;
}

} // namespace

// Each seed digit rotates one row or one column of a 6x6 copy of the table. With d as the digit
// and b as the digit sum mod 6, an even d rotates row (d+b) mod 6 right by d mod 6 places. An odd
// d rotates column i, the digit's position, down by d mod 6 places. Digits are applied in order,
// so later moves act on the results of earlier ones.
void rotatedMatrix(const uint16_t table[36], const char seed[6], uint16_t m[36])
{
    std::memcpy(m, table, 36 * sizeof(uint16_t));
    int digit[6], sum = 0;
    for (int i = 0; i < 6; ++i) {
        // A seed from the wire may hold anything; the arithmetic below stays
        // inside the matrix for every byte value and is exact for digits.
        digit[i] = static_cast<unsigned char>(seed[i]) - '0';
        sum += digit[i];
    }
    // Example: seed "200000" has sum 2, so b is 2. Digit 2 rotates row 4 right by two, giving [a b
    // c d e f] -> [e f a b c d], and the zeros move nothing.
    const int b = nonNegMod(sum, 6);
    for (int i = 0; i < 6; ++i) {
        const int d = digit[i];
        const int k = nonNegMod(d, 6);
        if (d % 2 == 0) {
            const int row = nonNegMod(d + b, 6);
            uint16_t* r = m + row * 6;
            for (int n = 0; n < k; ++n) {
                const uint16_t last = r[5];
                // Rotates right by one place: the last element wraps to the front.
                std::memmove(r + 1, r, 5 * sizeof(uint16_t));
                r[0] = last;
            }
        } else {
            const int col = i;
            for (int n = 0; n < k; ++n) {
                // Rotates down by one place: the bottom element wraps to row 0.
                const uint16_t last = m[5 * 6 + col];
                for (int row = 5; row > 0; --row)
                    m[row * 6 + col] = m[(row - 1) * 6 + col];
                m[col] = last;
            }
        }
    }
}

bool deriveMessageKey(const uint16_t table[36], const char seed[6], uint8_t key[16])
{
    uint16_t m[36];
    rotatedMatrix(table, seed, m);
    int sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += static_cast<unsigned char>(seed[i]) - '0';
    // a picks one of the 36 matrix entries. Its four lowercase hex digits form the HMAC key, and
    // the 72 matrix bytes are the message; seed "123456" sums to 21, so entry 21 is used.
    const int a = nonNegMod(sum, 36);

    uint8_t text[72];
    // Written high byte first, unlike the low-byte-first parse of the table text.
    for (int i = 0; i < 36; ++i) {
        text[2 * i] = static_cast<uint8_t>(m[i] >> 8);
        text[2 * i + 1] = static_cast<uint8_t>(m[i] & 0xFF);
    }
    char k[5];
    std::snprintf(k, sizeof k, "%04x", static_cast<unsigned>(m[a]));
    const bool ok = hmacMd5(reinterpret_cast<const uint8_t*>(k), 4, text, sizeof text, key);
    scrub(m, sizeof m);
    scrub(text, sizeof text);
    scrub(k, sizeof k);
    return ok;
}

// Draws bytes eight at a time until six digits are kept. It fails only when randomBytes fails, and
// seed may then hold some digits already.
bool randomSeed(char seed[6])
{
    int have = 0;
    while (have < 6) {
        uint8_t r[8];
        if (!randomBytes(r, sizeof r))
            return false;
        for (uint8_t v : r) {
            // 250 is the largest multiple of 10 below 256: no digit is favoured.
            if (v < 250 && have < 6)
                seed[have++] = static_cast<char>('0' + v % 10);
        }
    }
    return true;
}

size_t buildRequestMessage(const uint16_t table[36], bool signatureFollows, const char seed[6],
                           const uint8_t* plain, size_t plainLen, uint8_t* out)
{
    // Plain text longer than kMaxPlain gives 0. out needs room for kHeaderLen plus plainLen
    // rounded up to 16.
    if (plainLen > kMaxPlain)
        return 0;
    // Rounds up to whole 16-byte blocks: 20 bytes become 32, and 0 stays 0.
    const size_t padded = (plainLen + 15) / 16 * 16;
    char header[kHeaderLen + 1];
    // The header is SA when a signature block follows, else SB, then the length as four digits,
    // then at most six seed bytes: SA0020123456.
    std::snprintf(header, sizeof header, "%s%04d%.6s", signatureFollows ? "SA" : "SB",
                  static_cast<int>(plainLen), seed);
    // plain may be the start of out itself: move it before the header lands.
    std::memmove(out + kHeaderLen, plain, plainLen);
    std::memcpy(out, header, kHeaderLen);
    // Zero bytes fill the last block up to padded.
    std::memset(out + kHeaderLen + plainLen, 0, padded - plainLen);
    uint8_t key[16];
    // Only the body is encrypted, in place; the header stays clear, so the seed and length can be
    // read back from it as decodeFramedReply does.
    bool ok =
        deriveMessageKey(table, seed, key) && seedEcb(true, key, out + kHeaderLen, padded, out + kHeaderLen);
    scrub(key, sizeof key);
    if (!ok) {
        // On failure, the partly built message is wiped and 0 is returned.
        scrub(out, kHeaderLen + padded);
        return 0;
    }
    return kHeaderLen + padded;
}

ReplyFrame inspectReply(const uint8_t* data, size_t len)
{
    ReplyFrame f;
    // An empty buffer or a first byte other than 'S' leaves f as default-constructed.
    if (len == 0 || data[0] != 'S')
        return f;
    // A partial header means the caller must receive more bytes before deciding.
    if (len < kHeaderLen) {
        f.kind = ReplyFrame::NeedHeader;
        return f;
    }
    f.plainLen = headerLength(data);
    f.paddedLen = (static_cast<size_t>(f.plainLen) + 15) / 16 * 16;
    f.frameLen = kHeaderLen + f.paddedLen;
    // frameLen tells the caller how many bytes make the whole frame; a length whose padded size
    // exceeds kDecryptArea is marked TooLarge.
    f.kind = f.paddedLen > kDecryptArea ? ReplyFrame::TooLarge : ReplyFrame::Framed;
    return f;
}

DecodedReply decodeFramedReply(const uint16_t table[36], const uint8_t* data, size_t len, uint8_t* out)
{
    DecodedReply r;
    const ReplyFrame f = inspectReply(data, len);
    // Only complete frames within kRecvMax are decoded. Bytes beyond frameLen are accepted and
    // reported through lengthMismatch.
    if (f.kind != ReplyFrame::Framed || len < f.frameLen || len > kRecvMax)
        return r;
    uint8_t plain[kDecryptArea];
    uint8_t key[16];
    // The key comes from the six seed bytes at offsets 6 to 11 of the header.
    const bool ok = deriveMessageKey(table, reinterpret_cast<const char*>(data + 6), key) &&
                    seedEcb(false, key, data + kHeaderLen, f.paddedLen, plain);
    scrub(key, sizeof key);
    if (!ok) {
        scrub(plain, sizeof plain);
        return r;
    }
    const size_t p = static_cast<size_t>(f.plainLen);
    std::memcpy(r.lenDigits, data + 2, 4);
    r.lenDigits[4] = '\0';
    r.lengthMismatch = len != f.frameLen;
    r.textMismatch = f.paddedLen != ::strnlen(reinterpret_cast<const char*>(plain), p);
    // out is zeroed over the full received length and then takes the plain text, so the bytes
    // after it stay zero.
    std::memset(out, 0, len);
    std::memcpy(out, plain, p);
    scrub(plain, sizeof plain);
    r.ok = true;
    return r;
}

// Reads 64 rows of 16 bytes, that is 128 pixels across.
void bitmapToColumns(const uint8_t pixels[kPixelLen], uint8_t image[kPixelLen])
{
    // The file holds the bottom row first and a set bit for white; the host wants
    // the top row first, ink as set bits, and one column of bytes after another.
    uint8_t rows[64][16];
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 16; ++c)
            rows[63 - r][c] = static_cast<uint8_t>(~pixels[r * 16 + c]);
    for (int c = 0; c < 16; ++c)
        for (int r = 0; r < 64; ++r)
            image[c * 64 + r] = reverseBits(rows[r][c]);
    scrub(rows, sizeof rows);
}

// Treats the image as 256 groups of four bytes. A group's high nibbles, and separately its low
// nibbles, are kept only when some are nonzero. Each kept half costs two bytes and sets one bit in
// a 64-byte map: group g uses bits 7-2k and 6-2k of byte g/4. The output is the map, then the kept
// pairs, zero-padded to a multiple of 8, so an all-white image returns 64.
size_t compressImage(const uint8_t image[kPixelLen], uint8_t out[64 + 2 * 512])
{
    uint8_t* bitmap = out;
    std::memset(bitmap, 0, 64);
    size_t n = 64;
    for (int g = 0; g < 256; ++g) {
        const uint8_t* b = image + 4 * g;
        const int j = g / 4, k = g % 4;
        if ((b[0] | b[1] | b[2] | b[3]) & 0xF0) {
            bitmap[j] |= static_cast<uint8_t>(1u << (7 - 2 * k));
            // Bytes 12 34 56 78 give high pairs 13 57 and low pairs 24 68.
            out[n++] = static_cast<uint8_t>((b[0] & 0xF0) | (b[1] >> 4));
            out[n++] = static_cast<uint8_t>((b[2] & 0xF0) | (b[3] >> 4));
        }
        if ((b[0] | b[1] | b[2] | b[3]) & 0x0F) {
            bitmap[j] |= static_cast<uint8_t>(1u << (6 - 2 * k));
            out[n++] = static_cast<uint8_t>((b[0] << 4) | (b[1] & 0x0F));
            out[n++] = static_cast<uint8_t>((b[2] << 4) | (b[3] & 0x0F));
        }
    }
    while (n % 8 != 0)
        out[n++] = 0;
    return n;
}

size_t buildSignatureBlock(const DeploymentValues& values, const uint8_t* file, size_t fileLen,
                           const uint8_t sessionKey[8], uint8_t* out, size_t outCap)
{
    // Needs a whole bitmap file of kBitmapFileLen bytes and loaded signing values; otherwise the
    // result is 0.
    if (!file || fileLen != kBitmapFileLen || !values.hasSignValues)
        return 0;
    uint8_t image[kPixelLen];
    bitmapToColumns(file + kBitmapHeaderLen, image);

    // The digest covers the 81-byte prefix followed by the column-ordered image, taken before
    // packing.
    uint8_t digestInput[kDigestPrefixLen + kPixelLen];
    std::memcpy(digestInput, values.prefix, kDigestPrefixLen);
    std::memcpy(digestInput + kDigestPrefixLen, image, kPixelLen);
    uint8_t digest[16];
    bool ok = md5(digestInput, sizeof digestInput, digest);
    scrub(digestInput, sizeof digestInput);

    uint8_t packed[64 + 2 * 512];
    const size_t l = compressImage(image, packed);
    scrub(image, sizeof image);

    uint8_t encKey[8], encDigest[16];
    // The session key is encrypted under the deployment DES key. The packed data after the map,
    // and the digest, are encrypted under the session key. l - 64 is a multiple of 8 because both
    // l and 64 are.
    ok = ok && desEcb(true, values.desKey, sessionKey, 8, encKey) &&
         desEcb(true, sessionKey, packed + 64, l - 64, packed + 64) &&
         desEcb(true, sessionKey, digest, 16, encDigest);

    // recordLen counts everything after the 8-byte head: 24 + 16 + 1 + 64 + 16 + (l - 64) = l +
    // 57, so an all-white image gives 121 and a total of 129.
    const size_t recordLen = l + 57;
    const size_t total = 8 + recordLen;
    // A block larger than outCap yields 0 and writes nothing to out.
    if (ok && total <= outCap) {
        char head[9];
        std::snprintf(head, sizeof head, "SIGK%04d", static_cast<int>(recordLen));
        std::memcpy(out, head, 8);
        char hex[32];
        toHexUpper(digest, 16, hex);
        // Only the first 24 of the 32 hex digits of the plain digest are stored, and
        // openSignatureBlock compares the same 24.
        std::memcpy(out + 8, hex, 24);
        toHexUpper(encKey, 8, hex);
        std::memcpy(out + 32, hex, 16);
        out[48] = 'K';
        std::memcpy(out + 49, packed, 64);
        std::memcpy(out + 113, encDigest, 16);
        std::memcpy(out + 129, packed + 64, l - 64);
        scrub(hex, sizeof hex);
    } else {
        ok = false;
    }
    scrub(packed, sizeof packed);
    scrub(digest, sizeof digest);
    scrub(encKey, sizeof encKey);
    scrub(encDigest, sizeof encDigest);
    return ok ? total : 0;
}

bool openSignatureBlock(const DeploymentValues& values, const uint8_t* block, size_t len,
                        uint8_t image[kPixelLen])
{
    // 8 + 121 is the smallest block: the head and the fixed fields with an empty data area.
    if (!values.hasSignValues || len < 8 + 121 || std::memcmp(block, "SIGK", 4) != 0)
        return false;
    int recordLen = 0;
    for (int i = 4; i < 8; ++i) {
        if (block[i] < '0' || block[i] > '9')
            return false;
        recordLen = recordLen * 10 + (block[i] - '0');
    }
    // The declared length must match len exactly, and byte 48 must be the K marker.
    if (static_cast<size_t>(recordLen) + 8 != len || block[48] != 'K')
        return false;
    const uint8_t* bitmap = block + 49;
    size_t bits = 0;
    // The data length follows from the map: two bytes per set bit, padded so that map plus data is
    // a multiple of 8. Three set bits give 6 bytes, padded to 8.
    for (int j = 0; j < 64; ++j)
        for (int b = 0; b < 8; ++b)
            bits += (bitmap[j] >> b) & 1;
    size_t dataLen = 2 * bits;
    while ((64 + dataLen) % 8 != 0)
        ++dataLen;
    // The computed data area must end exactly at len.
    if (129 + dataLen != len)
        return false;

    uint8_t encKey[8], sessionKey[8], digest[16], data[2 * 512];
    // Unwraps the session key with the deployment key, then decrypts the full digest and the
    // packed data with it.
    bool ok = parseHexBytes(std::string_view(reinterpret_cast<const char*>(block + 32), 16), encKey, 8) &&
              desEcb(false, values.desKey, encKey, 8, sessionKey) &&
              desEcb(false, sessionKey, block + 113, 16, digest) &&
              desEcb(false, sessionKey, block + 129, dataLen, data);
    char hex[32];
    toHexUpper(digest, 16, hex);
    // The decrypted digest must match the 24 hex digits stored in clear.
    ok = ok && std::memcmp(hex, block + 8, 24) == 0;

    std::memset(image, 0, kPixelLen);
    size_t n = 0;
    // Unpacking mirrors compressImage and runs only while every check so far holds.
    for (int g = 0; ok && g < 256; ++g) {
        uint8_t* b = image + 4 * g;
        const int j = g / 4, k = g % 4;
        if (bitmap[j] & (1u << (7 - 2 * k))) {
            const uint8_t x = data[n++], y = data[n++];
            b[0] |= x & 0xF0;
            b[1] |= static_cast<uint8_t>(x << 4);
            b[2] |= y & 0xF0;
            b[3] |= static_cast<uint8_t>(y << 4);
        }
        if (bitmap[j] & (1u << (6 - 2 * k))) {
            const uint8_t x = data[n++], y = data[n++];
            b[0] |= x >> 4;
            b[1] |= x & 0x0F;
            b[2] |= y >> 4;
            b[3] |= y & 0x0F;
        }
    }
    // Last, MD5 over the prefix and the rebuilt image must equal the decrypted digest, so a
    // changed map or data area fails.
    if (ok) {
        uint8_t input[kDigestPrefixLen + kPixelLen], check[16];
        std::memcpy(input, values.prefix, kDigestPrefixLen);
        std::memcpy(input + kDigestPrefixLen, image, kPixelLen);
        ok = md5(input, sizeof input, check) && std::memcmp(check, digest, 16) == 0;
    }
    scrub(sessionKey, sizeof sessionKey);
    scrub(data, sizeof data);
    return ok;
}

} // namespace vb
