// SEED against RFC 4269, the padding rules and the message layouts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "qnt_message.h"
#include "seed_codec.h"

using namespace vanrelay;

namespace {

// A string that is not valid hex records a test failure and gives an empty vector, so the caller
// fails again on the length.
std::vector<unsigned char> hex(const std::string& s)
{
    auto v = fromHex(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
    EXPECT_TRUE(v.has_value()) << s;
    return v ? std::vector<unsigned char>(v->begin(), v->end()) : std::vector<unsigned char>{};
}

std::span<const unsigned char> bytes(const std::string& s)
{
    // The span points into s, so s must outlive its use.
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

SeedKey keyOf(const std::string& s)
{
    SeedKey k{};
    // A string shorter than 16 leaves the remaining key bytes zero.
    std::copy(s.begin(), s.end(), k.begin());
    return k;
}

const SeedKey kKey = keyOf("DEVONLY-QNTKEY-4");

} // namespace

TEST(RelaySeed, Rfc4269Vectors)
{
    struct Vector
    {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F",
         "5EBAC6E0054E166819AFF1CC6D346CDB"},
        {"000102030405060708090A0B0C0D0E0F", "00000000000000000000000000000000",
         "C11F22F20140505084483597E4370F43"},
        {"4706480851E61BE85D74BFB3FD956185", "83A2F8A288641FB9A4E9A5CC2F131C7D",
         "EE54D13EBCAE706D226BC3142CD40D4A"},
        {"28DBC3BC49FFD87DCFA509B11D422BE7", "B41E6BE2EBA84A148E2EED84593C5EC7",
         "9B9B7BFCD1813CB95D0B3618F40F5122"},
    };
    ASSERT_TRUE(seedAvailable());
    for (const Vector& v : vectors) {
        // Each vector is checked both ways; toHex writes upper case, so the table's upper-case hex
        // compares directly.
        const std::string cipherText = v.cipher;
        SeedKey key{};
        const auto k = hex(v.key);
        std::copy(k.begin(), k.end(), key.begin());
        const auto enc = seedEcbEncrypt(key, hex(v.plain));
        ASSERT_TRUE(enc);
        EXPECT_EQ(toHex(*enc), cipherText) << v.key;
        const auto dec = seedEcbDecrypt(key, hex(cipherText));
        ASSERT_TRUE(dec);
        EXPECT_EQ(toHex(*dec), v.plain) << v.key;
    }
}

TEST(RelaySeed, HostApplicationOpenSslUntouched)
{
    ASSERT_TRUE(seedAvailable());
    // The encryption comes first so the library has loaded its providers before the default
    // context is examined.
    ASSERT_TRUE(seedEcbEncrypt(kKey, std::vector<unsigned char>(16)));
    // The legacy provider lives in the library's own context only.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
    EVP_CIPHER* seed = EVP_CIPHER_fetch(nullptr, "SEED-ECB", nullptr);
    EXPECT_EQ(seed, nullptr);
    EVP_CIPHER_free(seed);
}

TEST(RelaySeed, RejectsPartialBlocks)
{
    // 15 bytes is one short of a block and is refused rather than padded.
    EXPECT_FALSE(seedEcbEncrypt(kKey, std::vector<unsigned char>(15)));
    // 30 hex digits decode to 15 bytes, not a whole block; the next line is 32 characters but "G"
    // is not a hex digit; "ABC" has an odd length.
    EXPECT_FALSE(decryptHex(kKey, bytes(std::string(30, '0'))));
    EXPECT_FALSE(decryptHex(kKey, bytes(std::string(31, 'A') + "G")));
    EXPECT_FALSE(fromHex(bytes("ABC")));
}

TEST(RelayPadding, LengthsAndRemoval)
{
    struct Case
    {
        std::string plain;
        std::size_t padded;
    };
    // An empty text and one of exactly 16 bytes get no padding; 17 bytes gets 0x80 at index 17 and
    // zeros up to 32.
    const Case cases[] = {{"", 0},
                          {"A", 16},
                          {std::string(15, 'x'), 16},
                          {std::string(16, 'x'), 16},
                          {std::string(17, 'x'), 32},
                          {std::string(33, 'x'), 48}};
    for (const Case& c : cases) {
        const SecureBytes p = padPlain(bytes(c.plain));
        ASSERT_EQ(p.size(), c.padded) << c.plain.size();
        // Only lengths that were padded have a 0x80 marker to check.
        if (c.padded != c.plain.size()) {
            EXPECT_EQ(p[c.plain.size()], 0x80);
            for (std::size_t i = c.plain.size() + 1; i < p.size(); ++i)
                EXPECT_EQ(p[i], 0);
        }
        // Text without 80 00 inside comes back whole.
        EXPECT_EQ(unpaddedLength(p), c.plain.size()) << c.plain.size();
    }
}

TEST(RelayPadding, HostRemovalRule)
{
    // Searched backwards from the second-last byte down to the first.
    struct Case
    {
        std::vector<unsigned char> plain;
        std::size_t kept;
    };
    // In the second case the search starts at index 4 ('c'), passes the 0x00 at 3 and finds 0x80
    // followed by 0x00 at 2, so 2 bytes remain and the lone 0x80 at the end never matters.
    const Case cases[] = {
        {{'a', 'b', 'c', 0x80, 0x00, 0x00}, 3},
        {{'a', 'b', 0x80, 0x00, 'c', 0x80}, 2}, // the rightmost 80 00 wins over a lone last 80
        {{'a', 0x80, 0x00, 0x00}, 1},           // a one-byte text loses all its padding
        {{0x80, 0x00, 'b', 'c'}, 0},
        {{'a', 'b', 'c', 'd', 0x80}, 4}, // a last 80 alone is dropped
        {{'a', 'b', 'c', 'd'}, 4},       // nothing to remove
        {{0x80}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unpaddedLength(c.plain), c.kept);
}

TEST(RelayApprovalMessage, LayoutAndLengths)
{
    // 16 bytes: 32 hex characters, no padding; 17: 64 characters.
    for (const auto& [len, total] : {std::pair{16u, 42u}, std::pair{17u, 74u}, std::pair{0u, 10u}}) {
        // 16 bytes give 32 hex characters and 10 header characters, 42 in all; 17 pad to 32 bytes,
        // 64 hex, 74 in all; an empty request gives only the header.
        const std::string request(len, 'R');
        const auto msg = buildApprovalMessage(kKey, '4', bytes(request));
        ASSERT_TRUE(msg);
        const std::string text(msg->begin(), msg->end());
        ASSERT_EQ(text.size(), total);
        char head[16];
        // The header is the count (total less its own 4 digits, 38 for 42), the key digit, "=" and
        // the plain length in four digits.
        std::snprintf(head, sizeof head, "%04u4=%04u", total - 4, len);
        EXPECT_EQ(text.substr(0, 10), head);
        // The hex part after the 10 header characters must decrypt and unpad back to the exact
        // request.
        const auto plain = decryptHex(kKey, bytes(text.substr(10)));
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(plain->begin(), plain->begin() + static_cast<long>(unpaddedLength(*plain))),
                  request);
    }
    // The largest allowed request builds and one more byte is refused.
    EXPECT_TRUE(buildApprovalMessage(kKey, '0', bytes(std::string(maxApprovalRequest(), 'x'))));
    EXPECT_FALSE(buildApprovalMessage(kKey, '0', bytes(std::string(maxApprovalRequest() + 1, 'x'))));
}

TEST(RelayMessageLayout, LayoutAndLengths)
{
    const std::string header = "0123456789ABCDEFGHIJKL4XXXXXX"; // 29 bytes, key digit at 22
    ASSERT_EQ(header.size(), 29u);
    // "BODY" pads to one block, 32 hex characters, after the 29 header bytes.
    const auto msg = buildRelayMessage(kKey, bytes(header + "BODY"));
    ASSERT_TRUE(msg);
    const std::string text(msg->begin(), msg->end());
    ASSERT_EQ(text.size(), 4u + 29 + 32 + 1);
    // 4 + 29 + 32 + 1 is 66 characters; the count 62 leaves out its own four digits.
    EXPECT_EQ(text.substr(0, 4), "0062");
    EXPECT_EQ(text.substr(4, 29), header);
    EXPECT_EQ(text.back(), '\r');
    // A 28-byte header is too short for the layout and is refused.
    EXPECT_FALSE(buildRelayMessage(kKey, bytes(header.substr(0, 28))));
    EXPECT_FALSE(buildRelayMessage(kKey, bytes(header + std::string(maxRelayTelegram(), 'x'))));
}

TEST(RelayVariant, ClearMarkers)
{
    std::string t(30, '0');
    EXPECT_FALSE(isClearVariant(bytes(t)));
    // "OVC" at offset 4 alone is not enough; "78" at offsets 23 and 24 is also needed.
    t.replace(4, 3, "OVC");
    EXPECT_FALSE(isClearVariant(bytes(t)));
    t.replace(23, 2, "78");
    EXPECT_TRUE(isClearVariant(bytes(t)));
    // Cut to 24 bytes, the text ends before offset 24 and so is no longer clear.
    EXPECT_FALSE(isClearVariant(bytes(t.substr(0, 24))));
}

TEST(RelayFrame, CountDigits)
{
    struct Case
    {
        std::string data;
        std::size_t area;
        FrameStatus status;
        std::size_t size;
    };
    // The count excludes its own 4 digits, so "0003" means a 7-byte frame; "0000", non-digits and
    // a frame larger than the area are Bad, "4092" exactly fills 4096.
    const Case cases[] = {
        {"00", 4096, FrameStatus::Incomplete, 0},    {"0003ab", 4096, FrameStatus::NeedMore, 7},
        {"0003abc", 4096, FrameStatus::Complete, 7}, {"0000", 4096, FrameStatus::Bad, 0},
        {"12a4", 4096, FrameStatus::Bad, 0},         {"-123", 4096, FrameStatus::Bad, 0},
        {"4092", 4096, FrameStatus::NeedMore, 4096}, {"4093", 4096, FrameStatus::Bad, 0},
        {"8188", 8192, FrameStatus::NeedMore, 8192}, {"9999", 8192, FrameStatus::Bad, 0},
    };
    for (const Case& c : cases) {
        const FrameCheck f = checkFrame(bytes(c.data), c.area);
        EXPECT_EQ(f.status, c.status) << c.data;
        EXPECT_EQ(f.frameSize, c.size) << c.data;
    }
}

namespace {
// A host reply: count, key digit, "=", plain length field, hex of the text.
std::string approvalReply(const std::string& text, int plainField, bool dropHex = false)
{
    // The count covers the key digit, "=" and the 4 length digits plus the hex, hence hex size
    // plus 6.
    auto hexText = *encryptToHex(kKey, bytes(text));
    // Dropping two hex characters removes one byte, so the text is no longer whole blocks while
    // the count still matches.
    if (dropHex)
        hexText.resize(hexText.size() - 2);
    char head[16];
    std::snprintf(head, sizeof head, "%04zu9=%04d", hexText.size() + 6, plainField);
    return head + hexText;
}
} // namespace

TEST(RelayApprovalReply, Parsing)
{
    const std::string good = approvalReply("REPLY TEXT", 10);
    const ApprovalReply ok = parseApprovalReply(kKey, bytes(good));
    ASSERT_EQ(ok.error, ReplyError::None);
    EXPECT_EQ(std::string(ok.plain.begin(), ok.plain.end()), "REPLY TEXT");

    // The plain length field decides how much is handed back, up to what was decrypted.
    const ApprovalReply shorter = parseApprovalReply(kKey, bytes(approvalReply("REPLY TEXT", 5)));
    EXPECT_EQ(std::string(shorter.plain.begin(), shorter.plain.end()), "REPLY");

    struct Case
    {
        std::string frame;
        ReplyError error;
    };
    // Counts of 6 and 10 are ShortCount; "00389=..." has a count matching its 38 characters so
    // only the plain length field or the bad hex digit makes it Malformed.
    const Case cases[] = {
        {"0006ABCDEF", ReplyError::ShortCount},
        {"00109=0001ABCD", ReplyError::ShortCount},
        {approvalReply("REPLY TEXT", 17), ReplyError::Malformed},       // beyond the decrypted block
        {approvalReply("REPLY TEXT", 10, true), ReplyError::Malformed}, // not whole blocks
        {"00389=00x0" + std::string(32, 'A'), ReplyError::Malformed},   // plain length not digits
        {"00389=0010" + std::string(31, 'A') + "Z", ReplyError::Malformed},
        {good.substr(0, good.size() - 1), ReplyError::Malformed}, // count and size differ
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseApprovalReply(kKey, bytes(c.frame)).error, c.error) << c.frame;
}

TEST(RelayReplyParse, Parsing)
{
    const std::string header = "HEADER-OF-TWENTY-NINE-BYTES!!";
    const std::string hexText = *encryptToHex(kKey, bytes("PLAIN"));
    char count[8];
    // The count covers the 29 header bytes, the hex and the closing carriage return, hence hex
    // size plus 30.
    std::snprintf(count, sizeof count, "%04zu", hexText.size() + 30);
    const RelayReply ok = parseRelayReply(kKey, bytes(count + header + hexText + "\r"));
    ASSERT_EQ(ok.error, ReplyError::None);
    // The header is passed back as received, followed by the plaintext without its padding and a
    // carriage return.
    EXPECT_EQ(std::string(ok.out.begin(), ok.out.end()), header + "PLAIN\r");

    // A count of 29 holds the header but not the carriage return, which makes it ShortCount.
    EXPECT_EQ(parseRelayReply(kKey, bytes("0029" + header)).error, ReplyError::ShortCount);
    EXPECT_EQ(parseRelayReply(kKey, bytes("0006ABCDEF")).error, ReplyError::ShortCount);
    // Header and carriage return only: an empty body.
    const RelayReply empty = parseRelayReply(kKey, bytes("0030" + header + "\r"));
    ASSERT_EQ(empty.error, ReplyError::None);
    EXPECT_EQ(empty.out.size(), 30u);
    // 17 hex characters is an odd length, so the body cannot decode and the reply is Malformed.
    EXPECT_EQ(parseRelayReply(kKey, bytes("0047" + header + std::string(17, 'A') + "\r")).error,
              ReplyError::Malformed);
}
