// Signature protection, packing, digests and the session-key exchange.
#include "pexa/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace pexa::crypto;

namespace {

const std::string kSecret(32, '\x5A');
const std::string kKey = "1000000126121301020326121301020399"; // 34 characters: only 32 count

// 1086 bytes starting "BM", all 0xFF except 40 bytes holding 0 to 39, placed 7 apart from offset
// 400; the long 0xFF runs let Pack shrink it below 200 bytes, and the scattered bytes make the
// round trips meaningful.
std::string Bitmap()
{
    std::string b(1086, '\xFF');
    b.replace(0, 2, "BM");
    for (int i = 0; i < 40; ++i)
        b[400 + i * 7] = static_cast<char>(i);
    return b;
}

TEST(Pack, RoundTripsAndRespectsTheLimit)
{
    // A fixed seed makes the 200 random rounds the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 599, so the empty input is covered too.
        std::string data(rng() % 600, '\0');
        for (char& c : data)
            c = static_cast<char>(rng() % 3 == 0 ? rng() : 0xFF);
        std::string back;
        ASSERT_TRUE(Unpack(Pack(data), data.size(), back));
        ASSERT_EQ(back, data);
        if (!data.empty()) {
            // The second argument is a size limit: unpacking into one byte less than the original
            // must fail.
            EXPECT_FALSE(Unpack(Pack(data), data.size() - 1, back));
        }
    }
    std::string out;
    EXPECT_FALSE(Unpack(std::string("\x05"
                                    "ab",
                                    3),
                        100, out));                         // literal cut short
    EXPECT_FALSE(Unpack(std::string("\xF0", 1), 100, out)); // run without its byte
    EXPECT_LT(Pack(Bitmap()).size(), 200u);
}

TEST(SignatureProtection, RoundTripFlippedBytesAndWrongKeys)
{
    const std::string data = ProtectBitmap(kSecret, kKey, "DK", Bitmap());
    ASSERT_GT(data.size(), 22u);
    // The protected form of the bitmap is no larger than the 1086-byte bitmap itself.
    ASSERT_LE(data.size(), 1086u);
    EXPECT_EQ(data.substr(1, 2), "DK");
    std::string out;
    ASSERT_EQ(UnprotectBitmap(kSecret, kKey, data, 1086, out), DscStatus::Ok);
    EXPECT_EQ(out, Bitmap());
    // Only the first 32 characters of the key count.
    EXPECT_EQ(UnprotectBitmap(kSecret, kKey.substr(0, 32) + "zz", data, 1086, out), DscStatus::Ok);

    // Flipping the low bit of any single byte, header included, must make unprotection fail.
    for (size_t i = 0; i < data.size(); ++i) {
        std::string bad = data;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        EXPECT_NE(UnprotectBitmap(kSecret, kKey, bad, 1086, out), DscStatus::Ok) << i;
    }
    // A key differing only in its first character is reported as Mac, not Format.
    EXPECT_EQ(UnprotectBitmap(kSecret, "2" + kKey.substr(1), data, 1086, out), DscStatus::Mac);
    EXPECT_EQ(UnprotectBitmap(std::string(32, 'x'), kKey, data, 1086, out), DscStatus::Mac);
    // The first 22 bytes alone are too short to parse and give Format.
    EXPECT_EQ(UnprotectBitmap(kSecret, kKey, data.substr(0, 22), 1086, out), DscStatus::Format);
    // Two protections of one bitmap differ (fresh nonce).
    EXPECT_NE(ProtectBitmap(kSecret, kKey, "DK", Bitmap()), data);
}

TEST(Sha256, KnownVector)
{
    const std::string d = Sha256("abc");
    static const unsigned char expect[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    EXPECT_EQ(std::string(d.substr(0, 8)), std::string(reinterpret_cast<const char*>(expect), 8));
}

TEST(SessionKey, RsaWrapAndTripleDes)
{
    // A fresh 2048-bit RSA key whose public half is written as PEM to a memory BIO.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    ASSERT_TRUE(pkey);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* p = nullptr;
    // The pointer refers to the BIO's own buffer, which has no terminating NUL, so the returned
    // length bounds the copy.
    const long n = BIO_get_mem_data(bio.get(), &p);
    const std::string pem(p, static_cast<size_t>(n));

    const std::string key = NewTripleDesKey();
    ASSERT_EQ(key.size(), 24u);
    std::string wrapped, error;
    ASSERT_TRUE(RsaWrap(pem, key, wrapped, &error)) << error;
    // 256 bytes is the modulus size of a 2048-bit key.
    ASSERT_EQ(wrapped.size(), 256u);

    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Decrypting with OAEP and SHA-256 succeeds only if RsaWrap used that padding and digest.
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    unsigned char plain[512];
    size_t plainLen = sizeof plain;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &plainLen,
                               reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()),
              1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plainLen), key);

    std::string cipher, back;
    ASSERT_TRUE(TripleDesEncrypt(key, "frame data", cipher));
    // 8 bytes ahead of the ciphertext, then the 10-byte text rounded up to two 8-byte blocks, 16
    // bytes.
    EXPECT_EQ(cipher.size(), 8u + 16u);
    ASSERT_TRUE(TripleDesDecrypt(key, cipher, back));
    EXPECT_EQ(back, "frame data");
    // 20 bytes leave 12 after the 8-byte prefix, not a whole number of blocks, so decryption must
    // fail.
    EXPECT_FALSE(TripleDesDecrypt(key, cipher.substr(0, 20), back));

    // A 1024-bit public key must be refused by RsaWrap.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> weak(EVP_RSA_gen(1024), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio2(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio2.get(), weak.get());
    const long n2 = BIO_get_mem_data(bio2.get(), &p);
    EXPECT_FALSE(RsaWrap(std::string(p, static_cast<size_t>(n2)), key, wrapped, &error));
    EXPECT_FALSE(RsaWrap("not a key", key, wrapped, &error));
}

} // namespace
