// Building blocks of the VEL exchange: cryptographic primitives against
// published vectors, the message key, the message framing, the signature
// block, records and the small INI code.
#include "vb_crypto.h"
#include "vb_ini.h"
#include "vb_record.h"
#include "vb_settings.h"
#include "vb_wire.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Converts hex text into half as many bytes. The vector starts zero-filled, and input that
// parseHexBytes rejects is reported as a test failure along with the text.
std::vector<uint8_t> hex(const std::string& h)
{
    std::vector<uint8_t> out(h.size() / 2);
    EXPECT_TRUE(vb::parseHexBytes(h, out.data(), out.size())) << h;
    return out;
}

// Lower-case, high nibble first, to match the expected vectors; for example {0x5e, 0xba} gives
// "5eba".
std::string toHex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// A missing file yields an empty vector, which the size assertions of the callers then catch.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Passing true also requires the signing values, as the Settings cases below show. On failure the
// first missing name is printed.
vb::DeploymentValues devValues()
{
    vb::DeploymentValues v;
    std::string missing;
    EXPECT_TRUE(vb::loadDeploymentValues(VANBRIDGE_DEV_SETTINGS, true, v, missing)) << missing;
    return v;
}

TEST(Primitives, SeedMatchesRfc4269Vectors)
{
    struct Case
    {
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f",
         "5ebac6e0054e166819aff1cc6d346cdb"},
        {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
         "c11f22f20140505084483597e4370f43"},
        {"4706480851e61be85d74bfb3fd956185", "83a2f8a288641fb9a4e9a5cc2f131c7d",
         "ee54d13ebcae706d226bc3142cd40d4a"},
        {"28dbc3bc49ffd87dcfa509b11d422be7", "b41e6be2eba84a148e2eed84593c5ec7",
         "9b9b7bfcd1813cb95d0b3618f40f5122"},
    };
    // Asserted first, so no vector runs when the cipher cannot be used at all.
    ASSERT_TRUE(vb::cryptoAvailable());
    for (const Case& c : cases) {
        const auto key = hex(c.key), plain = hex(c.plain);
        uint8_t out[16], back[16];
        // Each vector is checked in both directions: encrypt to the published cipher text, then
        // decrypt back to the plain text.
        ASSERT_TRUE(vb::seedEcb(true, key.data(), plain.data(), 16, out));
        EXPECT_EQ(toHex(out, 16), c.cipher);
        ASSERT_TRUE(vb::seedEcb(false, key.data(), out, 16, back));
        EXPECT_EQ(toHex(back, 16), c.plain);
    }
    // 15 bytes is not a whole 16-byte block and must be refused, even though the same buffer is
    // passed as input and output.
    uint8_t odd[15] = {};
    EXPECT_FALSE(vb::seedEcb(true, hex(cases[0].key).data(), odd, sizeof odd, odd))
        << "partial blocks refused";
}

TEST(Primitives, HostApplicationOpenSslStateIsUntouched)
{
    // SEED and DES come from a private context: whether the default context has
    // the legacy provider stays as the host application (or its configuration) left it.
    const bool before = OSSL_PROVIDER_available(nullptr, "legacy");
    uint8_t key[16] = {}, block[16] = {};
    ASSERT_TRUE(vb::seedEcb(true, key, block, 16, block));
    ASSERT_TRUE(vb::desEcb(true, key, block, 16, block));
    EXPECT_EQ(before, OSSL_PROVIDER_available(nullptr, "legacy"));
    // Only when legacy was unavailable before: SEED-ECB must still be unobtainable from the
    // default context after seedEcb ran.
    if (!before) {
        EVP_CIPHER* seed = EVP_CIPHER_fetch(nullptr, "SEED-ECB", nullptr);
        EXPECT_EQ(seed, nullptr);
        EVP_CIPHER_free(seed);
    }
}

TEST(Primitives, DesMatchesFipsVectors)
{
    struct Case
    {
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        // FIPS 81 ECB example: "Now is the time for all "
        {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        // SP 800-17 variable plaintext known answers
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    };
    for (const Case& c : cases) {
        const auto key = hex(c.key), plain = hex(c.plain);
        // Output is sized like the input, with no padding. The 24-byte FIPS example therefore
        // exercises three chained-free ECB blocks.
        std::vector<uint8_t> out(plain.size()), back(plain.size());
        ASSERT_TRUE(vb::desEcb(true, key.data(), plain.data(), plain.size(), out.data()));
        EXPECT_EQ(toHex(out.data(), out.size()), c.cipher);
        ASSERT_TRUE(vb::desEcb(false, key.data(), out.data(), out.size(), back.data()));
        EXPECT_EQ(back, plain);
    }
}

TEST(Primitives, Md5AndHmacMd5MatchRfcVectors)
{
    uint8_t d[16];
    ASSERT_TRUE(vb::md5(reinterpret_cast<const uint8_t*>(""), 0, d));
    EXPECT_EQ(toHex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(vb::md5(reinterpret_cast<const uint8_t*>("abc"), 3, d));
    EXPECT_EQ(toHex(d, 16), "900150983cd24fb0d6963f7d28e17f72");

    struct Case
    {
        std::vector<uint8_t> key;
        std::string data;
        const char* mac;
    };
    // The last case's 80-byte key is longer than MD5's 64-byte block, which HMAC hashes down
    // before use.
    const Case cases[] = {
        {std::vector<uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::vector<uint8_t>(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(vb::hmacMd5(c.key.data(), c.key.size(), reinterpret_cast<const uint8_t*>(c.data.data()),
                                c.data.size(), d));
        EXPECT_EQ(toHex(d, 16), c.mac) << c.data;
    }
}

TEST(MessageKey, RotationsAndKeysMatchIndependentComputation)
{
    const vb::DeploymentValues v = devValues();
    // The 36 values form a 6 by 6 matrix stored row by row, at index r * 6 + c, the same size as
    // v.table.
    uint16_t m[36];
    // "000000": no rotation at all.
    vb::rotatedMatrix(v.table, "000000", m);
    EXPECT_EQ(0, std::memcmp(m, v.table, sizeof m));
    // "111111": every column moves down once, so every row moves down by one.
    vb::rotatedMatrix(v.table, "111111", m);
    // Under "111111", row r of the result is row (r + 5) % 6 of the table: row 0 takes table row
    // 5, and row 1 takes row 0.
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(m[r * 6 + c], v.table[((r + 5) % 6) * 6 + c]);
    EXPECT_EQ(m[6], v.table[0]) << "the A-th value (row 1, column 0) is the table's first";

    // Keys computed outside this code base from the development table.
    const std::pair<const char*, const char*> keys[] = {
        {"000000", "f6b141708fb372c85c1dd47dcb010a3f"}, {"111111", "f2eef4199aa88bb94e3ef3463ceb2b20"},
        {"902817", "06c7af4f5420f1cb0eef2a03dc59968b"}, {"246802", "fc9b070c8b2c5bbc03a2ceceda5a0b15"},
        {"999999", "8c28faad2178a7bcf67efddcf34dc5a5"},
    };
    for (const auto& [seed, key] : keys) {
        uint8_t k[16];
        ASSERT_TRUE(vb::deriveMessageKey(v.table, seed, k));
        EXPECT_EQ(toHex(k, 16), key) << seed;
    }
    // Seeds that are not digits stay inside the matrix.
    uint8_t k[16];
    EXPECT_TRUE(vb::deriveMessageKey(v.table, "\xff\x00/:~A", k));
}

TEST(MessageKey, RandomSeedsAreDigits)
{
    for (int i = 0; i < 50; ++i) {
        char s[6];
        // randomSeed fills six characters with no terminator, and the loop checks each of the six.
        ASSERT_TRUE(vb::randomSeed(s));
        for (char c : s)
            EXPECT_TRUE(c >= '0' && c <= '9');
    }
}

TEST(Framing, RequestMessageLayoutAndZeroFill)
{
    const vb::DeploymentValues v = devValues();
    uint8_t msg[vb::kMessageArea];
    const std::string p16(16, 'A');
    // The header is 12 bytes: two letters chosen by the flag ("SB" for false, "SA" for true), the
    // four-digit plain length, then the six-digit seed. 16 plain bytes need no fill, so 12 + 16 =
    // 28.
    EXPECT_EQ(28u, vb::buildRequestMessage(v.table, false, "000000",
                                           reinterpret_cast<const uint8_t*>(p16.data()), 16, msg));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg), 12), "SB0016000000");

    const std::string p17 = "0123456789ABCDEF0";
    // 17 plain bytes are zero-filled to 32, giving 12 + 32 = 44.
    ASSERT_EQ(44u, vb::buildRequestMessage(v.table, true, "000000",
                                           reinterpret_cast<const uint8_t*>(p17.data()), 17, msg));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(msg), 12), "SA0017000000");
    // SEED under the "000000" key of 17 bytes and 15 zero bytes, computed outside.
    EXPECT_EQ(toHex(msg + 12, 32), "9fb666fcc907f26c154bfeeeaca3e5b98748baa7f9dd6df66e176433b61ac9ca");

    // The plain text may already sit where the message is built.
    std::memcpy(msg, p17.data(), 17);
    uint8_t again[vb::kMessageArea];
    vb::buildRequestMessage(v.table, true, "000000", reinterpret_cast<const uint8_t*>(p17.data()), 17, again);
    // msg is both source and destination here, and the result must equal the build into a separate
    // buffer.
    EXPECT_EQ(44u, vb::buildRequestMessage(v.table, true, "000000", msg, 17, msg));
    EXPECT_EQ(0, std::memcmp(msg, again, 44));

    // One byte over kMaxPlain returns 0. Exactly kMaxPlain gives 12 + kMaxPlain with no fill, so
    // kMaxPlain is a multiple of 16.
    std::vector<uint8_t> big(vb::kMaxPlain + 1, 'x');
    EXPECT_EQ(0u, vb::buildRequestMessage(v.table, false, "123456", big.data(), big.size(), msg));
    EXPECT_EQ(12 + vb::kMaxPlain,
              vb::buildRequestMessage(v.table, false, "123456", big.data(), vb::kMaxPlain, msg));
}

TEST(Framing, ReplyInspectionAndDecoding)
{
    const vb::DeploymentValues v = devValues();
    struct Case
    {
        std::string bytes;
        vb::ReplyFrame::Kind kind;
        size_t frameLen;
    };
    // A reply is framed only once 12 header bytes are present. frameLen is 12 plus the length
    // rounded up to 16: 20 gives 44, 1024 gives 1036, and 1025 is too large. A length field that
    // is not digits counts as having no body.
    const Case cases[] = {
        {"R07=0000;", vb::ReplyFrame::Unframed, 0},          {"SB0020", vb::ReplyFrame::NeedHeader, 0},
        {"SB0020123456", vb::ReplyFrame::Framed, 44},        {"SB0000123456", vb::ReplyFrame::Framed, 12},
        {"SB1024123456", vb::ReplyFrame::Framed, 12 + 1024}, {"SB1025123456", vb::ReplyFrame::TooLarge, 0},
        {"SB9999123456", vb::ReplyFrame::TooLarge, 0},       {"SB-001123456", vb::ReplyFrame::Framed, 12},
    };
    for (const Case& c : cases) {
        const auto f = vb::inspectReply(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(f.kind, c.kind) << c.bytes;
        if (c.kind == vb::ReplyFrame::Framed) {
            EXPECT_EQ(f.frameLen, c.frameLen) << c.bytes;
        }
    }

    // A reply of 20 plain bytes is decrypted over 32 and delivered as 20 bytes
    // followed by zero bytes over everything received.
    const std::string text = "APPROVED\x1c"
                             "0000\x1c"
                             "123456";
    ASSERT_EQ(text.size(), 20u);
    uint8_t msg[vb::kMessageArea];
    size_t n = vb::buildRequestMessage(v.table, false, "902817",
                                       reinterpret_cast<const uint8_t*>(text.data()), 20, msg);
    ASSERT_EQ(n, 44u);
    msg[n++] = 'Z'; // one byte too many: still decoded, the mismatch is reported
    uint8_t out[vb::kRecvMax];
    // The 0x55 fill makes any byte written beyond the received count visible.
    std::memset(out, 0x55, sizeof out);
    const vb::DecodedReply d = vb::decodeFramedReply(v.table, msg, n, out);
    ASSERT_TRUE(d.ok);
    EXPECT_STREQ(d.lenDigits, "0020");
    // 45 bytes were received against a 44-byte frame.
    EXPECT_TRUE(d.lengthMismatch);
    EXPECT_TRUE(d.textMismatch);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), text);
    // Zeros run from the end of the 20 plain bytes up to the 45th received byte.
    for (size_t i = 20; i < n; ++i)
        EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[n], 0x55) << "nothing written past the received bytes";

    // 43 bytes are short of the 44 the header announces.
    EXPECT_FALSE(vb::decodeFramedReply(v.table, msg, 43, out).ok) << "incomplete body";
}

TEST(SignatureBlock, BuildsTheIndependentlyComputedBlock)
{
    const vb::DeploymentValues v = devValues();
    const auto bmp = readFile(std::string(VANBRIDGE_TEST_DATA) + "/sig_pattern.bmp");
    const auto expected = readFile(std::string(VANBRIDGE_TEST_DATA) + "/sig_pattern.expected");
    ASSERT_EQ(bmp.size(), vb::kBitmapFileLen);
    const uint8_t session[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint8_t block[vb::kSignArea];
    const size_t n = vb::buildSignatureBlock(v, bmp.data(), bmp.size(), session, block, sizeof block);
    ASSERT_EQ(n, expected.size());
    EXPECT_EQ(0, std::memcmp(block, expected.data(), n));

    uint8_t image[vb::kPixelLen], direct[vb::kPixelLen];
    ASSERT_TRUE(vb::openSignatureBlock(v, block, n, image));
    // The pixel data after the bitmap header, converted directly, is the reference that the opened
    // block must reproduce.
    vb::bitmapToColumns(bmp.data() + vb::kBitmapHeaderLen, direct);
    EXPECT_EQ(0, std::memcmp(image, direct, sizeof image)) << "compression keeps every pixel";
    // Flipping one bit inside the encrypted image makes openSignatureBlock refuse the block, so
    // the block carries a check over that data.
    block[140] ^= 1; // inside the encrypted image data
    EXPECT_FALSE(vb::openSignatureBlock(v, block, n, image));
}

TEST(SignatureBlock, AllWhiteBitmapAndWrongSizes)
{
    const vb::DeploymentValues v = devValues();
    const uint8_t session[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    uint8_t block[vb::kSignArea];
    std::vector<uint8_t> white(vb::kBitmapFileLen, 0xFF);
    const size_t n = vb::buildSignatureBlock(v, white.data(), white.size(), session, block, sizeof block);
    // 129 = 8 + 121: the four digits after "SIGK" count the bytes that follow those first eight.
    EXPECT_EQ(n, 129u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 8), "SIGK0121");
    // Bytes 49 to 112 are 64 presence bytes, all zero because no pixel group has any content.
    for (int j = 0; j < 64; ++j)
        EXPECT_EQ(block[49 + j], 0) << "no presence bits";
    EXPECT_EQ(block[48], 'K');

    // Any size other than kBitmapFileLen, including empty input, makes buildSignatureBlock return
    // 0.
    for (size_t size : {size_t{1085}, size_t{1087}, size_t{0}}) {
        std::vector<uint8_t> bad(size, 0);
        EXPECT_EQ(0u, vb::buildSignatureBlock(v, bad.data(), bad.size(), session, block, sizeof block))
            << size;
    }
    vb::DeploymentValues noSign = v;
    noSign.hasSignValues = false;
    EXPECT_EQ(0u, vb::buildSignatureBlock(noSign, white.data(), white.size(), session, block, sizeof block));
}

TEST(SignatureBlock, CompressionPadsToEightBytes)
{
    // One group with only a high nibble: 2 data bytes -> 6 fill bytes; with
    // both halves: 4 -> 4; three halves: 6 -> 2; four: 8 -> 0.
    const std::pair<std::vector<int>, size_t> cases[] = {
        {{0}, 72}, {{0, 1}, 72}, {{0, 1, 2}, 72}, {{0, 1, 2, 3}, 72}, {{0, 1, 2, 3, 4}, 80}};
    for (const auto& [halves, len] : cases) {
        uint8_t image[vb::kPixelLen] = {};
        // half h: group h/2, high when even, low when odd
        for (int h : halves)
            image[4 * (h / 2)] |= h % 2 == 0 ? 0x10 : 0x01;
        uint8_t out[64 + 1024];
        EXPECT_EQ(vb::compressImage(image, out), len);
    }
    uint8_t image[vb::kPixelLen] = {};
    // Both nibbles are set in bytes 0 and 3, so group 0 has both halves present. Its four data
    // bytes start at offset 64, after the presence bytes, and four fill bytes make 72.
    image[0] = 0xA5;
    image[3] = 0x3C;
    uint8_t out[64 + 1024];
    ASSERT_EQ(vb::compressImage(image, out), 72u);
    EXPECT_EQ(out[0], 0xC0) << "group 0 uses bits 7 and 6 of the first bitmap byte";
    EXPECT_EQ(out[64], 0xA0);
    EXPECT_EQ(out[65], 0x03);
    EXPECT_EQ(out[66], 0x50);
    EXPECT_EQ(out[67], 0x0C);
}

TEST(Records, ReadAndSetItems)
{
    // Spaces around the value are trimmed, a final item without ';' is still read, and an absent
    // key gives an empty string.
    EXPECT_EQ(vb::readItem("S01=EX;S02= D1 ;S04=KT;", "S02"), "D1");
    EXPECT_EQ(vb::readItem("S01=EX;S02=D1", "S02"), "D1");
    EXPECT_EQ(vb::readItem("S01=EX;", "S02"), "");
    // Matching includes the '=', so "S302=" is not taken for "S30=".
    EXPECT_EQ(vb::readItem("S302=X;S30=Y;", "S30"), "Y") << "the key with its '='";

    struct Case
    {
        const char *record, *key, *value, *expected;
    };
    // setItem replaces every occurrence of "key=", even one nested in another item's value. A
    // missing key is appended with ';'. A final item without ';' keeps having none, and the whole
    // old value is replaced.
    const Case cases[] = {
        {"S00=000001;S02=D1;S03=1;", "S02", "R2", "S00=000001;S02=R2;S03=1;"},
        {"S02=D1;S09=S02=D1;", "S02", "H4", "S02=H4;S09=S02=H4;"},
        {"R07=0000;R12=12345678;", "R12", "", "R07=0000;R12=;"},
        {"R07=0000;", "R12", "", "R07=0000;R12=;"},
        {"R07=0000;R12=12", "R12", "", "R07=0000;R12="},
        {"S02=R;", "S02", "R2", "S02=R2;"},
    };
    for (const Case& c : cases) {
        vb::SecureString s(c.record);
        vb::setItem(s, c.key, c.value);
        EXPECT_EQ(std::string(s.c_str()), c.expected) << c.record;
    }
}

TEST(Settings, IniRoundTripKeepsOtherLinesAndCp949Names)
{
    char tmpl[] = "/tmp/vb-ini-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    const std::string path = dir + "/VEL_TR.ini";
    // Non-ASCII byte strings used as section and key names. They must be written and read back
    // byte for byte.
    const char* section = "\xC8\xAF\xB0\xE6\xBC\xB3\xC1\xA4";
    const char* key = "\xB0\xC5\xB7\xA1\xC0\xCF\xB7\xC3\xB9\xF8\xC8\xA3";
    {
        std::ofstream out(path, std::ios::binary);
        // A comment line and an existing section with CRLF line ends, which the rewrite must keep
        // as they are.
        out << "; note\r\n[Other]\r\nA=1\r\n";
    }
    ASSERT_TRUE(vb::iniWrite(path, section, key, "7"));
    // Lands in the existing [Other] section: section and key names match without regard to case,
    // as the reads below also show.
    ASSERT_TRUE(vb::iniWrite(path, "other", "b", "2"));
    EXPECT_EQ(vb::iniRead(path, section, key).value_or("?"), "7");
    ASSERT_TRUE(vb::iniWrite(path, section, key, "8"));
    EXPECT_EQ(vb::iniRead(path, section, key).value_or("?"), "8");
    EXPECT_EQ(vb::iniRead(path, "OTHER", "a").value_or("?"), "1");
    EXPECT_EQ(vb::iniRead(path, "Other", "B").value_or("?"), "2");
    EXPECT_FALSE(vb::iniRead(path, "Other", "C").has_value());
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Existing lines stay untouched, b=2 follows A=1 inside [Other], and the new section is
    // appended at the end. The second write replaced 7 with 8 instead of adding a line.
    EXPECT_EQ(text, std::string("; note\r\n[Other]\r\nA=1\r\nb=2\r\n[") + section + "]\r\n" + key + "=8\r\n");
    fs::remove_all(dir);
}

TEST(Settings, MissingOrMalformedDeploymentValuesAreNamed)
{
    char tmpl[] = "/tmp/vb-set-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    // value() throws if the development settings lack the entry, which ends the test.
    const std::string good = vb::iniRead(VANBRIDGE_DEV_SETTINGS, "VEL", "DeriveTable").value();
    const std::string prefix = vb::iniRead(VANBRIDGE_DEV_SETTINGS, "VEL", "DigestPrefix").value();
    struct Case
    {
        std::string content;
        bool needSign;
        const char* missing; // nullptr: loads
    };
    // The cases show the check order: DeriveTable, then DigestPrefix, then SignKey, and the first
    // failing one is named. A table missing its first two characters, or ending in non-hex "zz",
    // is rejected. A four-digit SignKey is rejected, while sixteen hex digits load.
    const Case cases[] = {
        {"", false, "DeriveTable"},
        {"[VEL]\nDeriveTable=" + good.substr(2) + "\n", false, "DeriveTable"},
        {"[VEL]\nDeriveTable=" + good.substr(0, 142) + "zz\n", false, "DeriveTable"},
        {"[VEL]\nDeriveTable=" + good + "\n", false, nullptr},
        {"[VEL]\nDeriveTable=" + good + "\n", true, "DigestPrefix"},
        {"[VEL]\nDeriveTable=" + good + "\nDigestPrefix=" + prefix.substr(1) + "\n", true, "DigestPrefix"},
        {"[VEL]\nDeriveTable=" + good + "\nDigestPrefix=" + prefix + "\n", true, "SignKey"},
        {"[VEL]\nDeriveTable=" + good + "\nDigestPrefix=" + prefix + "\nSignKey=0011\n", true, "SignKey"},
        {"[VEL]\nDeriveTable=" + good + "\nDigestPrefix=" + prefix + "\nSignKey=0011223344556677\n", true,
         nullptr},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/vanbridge.ini";
        // Each case truncates and rewrites the same file before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        vb::DeploymentValues v;
        std::string missing;
        const bool ok = vb::loadDeploymentValues(path, c.needSign, v, missing);
        EXPECT_EQ(ok, c.missing == nullptr) << c.content;
        if (c.missing) {
            EXPECT_EQ(missing, c.missing) << c.content;
        }
    }
    fs::remove_all(dir);
}

} // namespace
