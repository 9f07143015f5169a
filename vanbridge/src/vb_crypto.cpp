/*
 * Gives the bridge SEED and DES in ECB mode, MD5, HMAC-MD5 and random bytes from one private
 * OpenSSL library context. context() builds that context on first call as a function-local static,
 * so setup runs once even when several callers arrive at the same time, and it is destroyed at
 * static destruction. The constructor loads the legacy and default providers and fetches each
 * algorithm once. Every entry point checks its own fetched object and returns false when it is
 * null, so a failed fetch disables only that primitive; cryptoAvailable reports whether all of
 * them are present.
 */
#include "vb_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <mutex>

namespace vb {
namespace {

// The library context lives as long as the library: it is created on first
// use and released when the library is unloaded.
struct CryptoContext final
{
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* deflt = nullptr;
    EVP_CIPHER* seed = nullptr;
    EVP_CIPHER* des = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MAC* hmac = nullptr;

    // When the library context cannot be created, every member stays null and all primitives
    // report failure.
    CryptoContext()
    {
        ctx = OSSL_LIB_CTX_new();
        if (!ctx)
            return;
        // In OpenSSL 3 single DES and SEED are offered only by the legacy provider; the default
        // provider supplies MD5, HMAC and the random generator.
        legacy = OSSL_PROVIDER_load(ctx, "legacy");
        deflt = OSSL_PROVIDER_load(ctx, "default");
        seed = EVP_CIPHER_fetch(ctx, "SEED-ECB", nullptr);
        des = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
        md5 = EVP_MD_fetch(ctx, "MD5", nullptr);
        hmac = EVP_MAC_fetch(ctx, "HMAC", nullptr);
    }
    // Algorithms are freed before the providers are unloaded, and the context is freed last. The
    // OpenSSL free calls accept null, so a partial setup unwinds the same way.
    ~CryptoContext()
    {
        EVP_MAC_free(hmac);
        EVP_MD_free(md5);
        EVP_CIPHER_free(des);
        EVP_CIPHER_free(seed);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (deflt)
            OSSL_PROVIDER_unload(deflt);
        OSSL_LIB_CTX_free(ctx);
    }
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;
};

CryptoContext& context()
{
    static CryptoContext c;
    return c;
}

bool ecb(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* key, const uint8_t* in, size_t len,
         uint8_t* out)
{
    if (!cipher)
        return false;
    // Only whole blocks are accepted. For example, 24 bytes pass for DES as three 8-byte blocks
    // but fail for SEED, whose block is 16 bytes. The upper bound keeps len within the int that
    // EVP_CipherUpdate takes.
    const int block = EVP_CIPHER_get_block_size(cipher);
    if (block <= 0 || len % static_cast<size_t>(block) != 0 || len > 0x7fffffff)
        return false;
    // Empty input succeeds without touching out.
    if (len == 0)
        return true;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (!c)
        return false;
    int outl = 0, finl = 0;
    // Padding is off, so the output is exactly len bytes and the final call adds none; ECB takes
    // no IV. Any step failing, or a total other than len, yields false.
    bool ok = EVP_CipherInit_ex2(c, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out, &outl, in, static_cast<int>(len)) == 1 &&
              EVP_CipherFinal_ex(c, out + outl, &finl) == 1 && static_cast<size_t>(outl + finl) == len;
    EVP_CIPHER_CTX_free(c); // clears the key schedule
    return ok;
}

} // namespace

bool cryptoAvailable()
{
    const CryptoContext& c = context();
    return c.ctx && c.seed && c.des && c.md5 && c.hmac;
}

bool seedEcb(bool encrypt, const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out)
{
    return ecb(context().seed, encrypt, key, in, len, out);
}

bool desEcb(bool encrypt, const uint8_t key[8], const uint8_t* in, size_t len, uint8_t* out)
{
    return ecb(context().des, encrypt, key, in, len, out);
}

bool md5(const uint8_t* data, size_t len, uint8_t out[16])
{
    const CryptoContext& c = context();
    if (!c.md5)
        return false;
    unsigned int n = 0;
    // One-shot digest; any result other than 16 bytes counts as failure.
    return EVP_Digest(data, len, out, &n, c.md5, nullptr) == 1 && n == 16;
}

bool hmacMd5(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[16])
{
    const CryptoContext& c = context();
    if (!c.hmac)
        return false;
    EVP_MAC_CTX* m = EVP_MAC_CTX_new(c.hmac);
    if (!m)
        return false;
    // The buffer is writable because the parameter constructor takes char*. A size of 0 lets
    // OpenSSL take the length from the string.
    char digest[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    size_t outl = 0;
    // The final call may write at most 16 bytes into out and must write exactly 16.
    bool ok = EVP_MAC_init(m, key, keyLen, params) == 1 && EVP_MAC_update(m, data, len) == 1 &&
              EVP_MAC_final(m, out, &outl, 16) == 1 && outl == 16;
    EVP_MAC_CTX_free(m);
    return ok;
}

bool randomBytes(uint8_t* out, size_t len)
{
    const CryptoContext& c = context();
    if (!c.ctx)
        return false;
    // Draws from the private context's generator at its default strength (0).
    return RAND_bytes_ex(c.ctx, out, len, 0) == 1;
}

void scrub(void* p, size_t n)
{
    // A null pointer or zero length is a no-op, so callers may scrub empty buffers.
    if (!p || n == 0)
        return;
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    // The writes go through a volatile pointer, so they are kept even though the memory is never
    // read again.
    for (size_t i = 0; i < n; ++i)
        v[i] = 0xAA;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0xFF;
    OPENSSL_cleanse(p, n);
}

} // namespace vb
