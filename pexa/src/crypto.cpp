/*
 * Protects signature bitmaps and handles the session-key cryptography, all through OpenSSL.
 * ProtectBitmap packs a bitmap with Pack and encrypts it with AES-256-GCM. The key comes from
 * DeriveKey, which mixes the deployment secret with a per-signature sign key. The result is a
 * version byte, a two-character mode, a 12-byte nonce, the ciphertext and a 16-byte tag.
 * UnprotectBitmap checks and reverses each step, so it needs the same secret and sign key. The
 * 3DES helpers make odd-parity 24-byte keys, wrap them for a peer with RSA-OAEP, and run CBC with
 * the random IV carried in front of the data.
 */
#include "pexa/crypto.h"

#include "common/wipe.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

namespace pexa::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

// The AES key is HMAC-SHA256, keyed by the secret, over the label and the sign key cut or
// space-padded to 32 characters. For example, sign key "AB" gives a 42-byte message: the 10-byte
// label, "AB" and 30 spaces. A different sign key yields an unrelated key, so a signature only
// opens with the key it was made with.
std::string DeriveKey(std::string_view secret, std::string_view signKey)
{
    std::string label = "PEXA-DSC-1";
    std::string key(signKey.substr(0, 32));
    key.resize(32, ' ');
    label += key;
    std::string out(32, '\0');
    unsigned int len = 32;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), U(label), label.size(), U(out), &len);
    common::WipeString(label);
    common::WipeString(key);
    return out;
}

} // namespace

// Run-length packing. A run of 2 to 128 equal bytes becomes a signed count byte of 1 minus the
// run, then the byte. Anything else becomes a count byte of length minus 1 (0..127) and up to 128
// literal bytes. For example, "AAAB" packs to FE 'A' 00 'B'.
std::string Pack(std::string_view data)
{
    std::string out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i])
            ++run;
        if (run >= 2) {
            out += static_cast<char>(static_cast<signed char>(1 - static_cast<int>(run)));
            out += data[i];
            i += run;
            continue;
        }
        // Literal stretch up to the next run of two or more.
        size_t len = 1;
        // A literal stretch stops just before two equal bytes so that they can open a run; a
        // single last byte stays in the literal.
        while (i + len < data.size() && len < 128 &&
               !(i + len + 1 < data.size() && data[i + len] == data[i + len + 1]))
            ++len;
        out += static_cast<char>(len - 1);
        out.append(data.substr(i, len));
        i += len;
    }
    return out;
}

// Reverses Pack. Count 0..127 copies that many plus one bytes, -1..-127 repeats the next byte 1
// minus count times, and -128 is skipped. Truncated input or output beyond `limit` fails. `out` is
// assigned only on success, and empty input gives an empty result and true.
bool Unpack(std::string_view packed, size_t limit, std::string& out)
{
    std::string result;
    size_t i = 0;
    while (i < packed.size()) {
        const int n = static_cast<signed char>(packed[i++]);
        if (n >= 0) {
            const size_t len = static_cast<size_t>(n) + 1;
            if (i + len > packed.size() || result.size() + len > limit)
                return false;
            result.append(packed.substr(i, len));
            i += len;
        } else if (n != -128) {
            const size_t len = static_cast<size_t>(1 - n);
            if (i >= packed.size() || result.size() + len > limit)
                return false;
            result.append(len, packed[i++]);
        }
    }
    out = std::move(result);
    return true;
}

// Returns an empty string when the random nonce or any cipher step fails; callers treat empty as
// failure. A fresh nonce per call means protecting the same bitmap twice gives different bytes.
std::string ProtectBitmap(std::string_view secret, std::string_view signKey, std::string_view mode,
                          std::string_view bitmap)
{
    std::string key = DeriveKey(secret, signKey);
    std::string plain = Pack(bitmap);
    std::string out;
    out += '\x01';
    std::string m(mode.substr(0, 2));
    m.resize(2, ' ');
    out += m;
    std::string nonce(12, '\0');
    if (RAND_bytes(U(nonce), 12) != 1)
        return {};
    out += nonce;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string cipher(plain.size(), '\0');
    std::string tag(16, '\0');
    int len = 0, fin = 0;
    // The version byte and padded mode, the first 3 bytes of out, go in as authenticated data
    // only: they stay readable, but any change to them makes the tag check of UnprotectBitmap
    // fail.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(out), 3) == 1 &&
        EVP_EncryptUpdate(ctx.get(), U(cipher), &len, U(plain), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), U(cipher) + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, U(tag)) == 1;
    common::WipeString(key);
    common::WipeString(plain);
    if (!ok)
        return {};
    out += cipher;
    out += tag;
    return out;
}

// Returns Format for a wrong version byte, for input with no ciphertext beyond kDscOverhead, or
// for a plaintext that does not unpack within `limit`. Returns Mac when decryption or the tag
// check fails, which also covers a wrong secret, a wrong sign key or an altered header. `bitmap`
// is written only on Ok.
DscStatus UnprotectBitmap(std::string_view secret, std::string_view signKey, std::string_view data,
                          size_t limit, std::string& bitmap)
{
    if (data.size() <= kDscOverhead || data[0] != '\x01')
        return DscStatus::Format;
    std::string_view aad = data.substr(0, 3);
    std::string_view nonce = data.substr(3, 12);
    std::string_view cipher = data.substr(15, data.size() - kDscOverhead);
    std::string tag(data.substr(data.size() - 16));
    std::string key = DeriveKey(secret, signKey);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size(), '\0');
    int len = 0, fin = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), 3) == 1 &&
        EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(cipher), static_cast<int>(cipher.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) == 1;
    common::WipeString(key);
    if (!ok) {
        common::WipeString(plain);
        return DscStatus::Mac;
    }
    const bool unpacked = Unpack(plain, limit, bitmap);
    common::WipeString(plain);
    return unpacked ? DscStatus::Ok : DscStatus::Format;
}

std::string Sha256(std::string_view data)
{
    std::string out(32, '\0');
    unsigned int len = 32;
    EVP_Digest(data.data(), data.size(), U(out), &len, EVP_sha256(), nullptr);
    return out;
}

// Makes 24 random bytes and sets each to odd parity for DES: bit 0 is cleared, then set when bits
// 1-7 hold an even number of ones. For example, 0x00 becomes 0x01, while 0x03 becomes 0x02 because
// it already has one bit set among bits 1-7.
std::string NewTripleDesKey()
{
    std::string key(24, '\0');
    RAND_bytes(U(key), 24);
    for (char& c : key) {
        unsigned char b = static_cast<unsigned char>(c) & 0xFE;
        int ones = 0;
        for (int i = 1; i < 8; ++i)
            ones += (b >> i) & 1;
        if (ones % 2 == 0)
            b |= 1;
        c = static_cast<char>(b);
    }
    return key;
}

// Reads a PEM SubjectPublicKeyInfo key, accepts only RSA of at least 2048 bits, and encrypts `key`
// with OAEP padding using SHA-256. The first encrypt call only sizes the output; the second fills
// it, and the result is trimmed to the length written. `out` is untouched on failure.
bool RsaWrap(std::string_view publicKeyPem, std::string_view key, std::string& out, std::string* error)
{
    auto fail = [error](const char* text) {
        if (error)
            *error = text;
        return false;
    };
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), BIO_free);
    if (!bio)
        return fail("out of memory");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
        return fail("not an RSA public key");
    if (EVP_PKEY_get_bits(pkey.get()) < 2048)
        return fail("RSA key shorter than 2048 bits");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, U(key), key.size()) != 1)
        return fail("RSA encryption failed");
    std::string result(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), U(result), &len, U(key), key.size()) != 1)
        return fail("RSA encryption failed");
    result.resize(len);
    out = std::move(result);
    return true;
}

// Uses CBC with a fresh random 8-byte IV and OpenSSL's default block padding, and outputs the IV
// followed by the ciphertext. The buffer has 8 spare bytes for padding: 10 plain bytes give 16
// ciphertext bytes and 24 out, and empty input still gives 16.
bool TripleDesEncrypt(std::string_view key, std::string_view plain, std::string& out)
{
    if (key.size() != 24)
        return false;
    std::string iv(8, '\0');
    if (RAND_bytes(U(iv), 8) != 1)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string cipher(plain.size() + 8, '\0');
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, U(key), U(iv)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), U(cipher), &len, U(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), U(cipher) + len, &fin) != 1)
        return false;
    cipher.resize(static_cast<size_t>(len + fin));
    out = iv + cipher;
    return true;
}

// Expects the layout of TripleDesEncrypt: the first 8 bytes are the IV, and at least one 8-byte
// block must follow. A wrong key usually shows as bad padding in the final step, which returns
// false and wipes the partial plaintext.
bool TripleDesDecrypt(std::string_view key, std::string_view data, std::string& out)
{
    if (key.size() != 24 || data.size() < 16 || data.size() % 8 != 0)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(data.size(), '\0');
    int len = 0, fin = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, U(key), U(data)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(data) + 8, static_cast<int>(data.size() - 8)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) != 1) {
        common::WipeString(plain);
        return false;
    }
    plain.resize(static_cast<size_t>(len + fin));
    out = std::move(plain);
    return true;
}

} // namespace pexa::crypto
