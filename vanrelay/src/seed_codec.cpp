/*
 * Provides SEED in ECB mode through OpenSSL, along with the padding and hex text wrapped around
 * it. A private library context with the legacy and default providers is set up once. When SEED
 * cannot be fetched, seedAvailable is false and every encrypt or decrypt returns nullopt.
 * encryptToHex pads to whole 16-byte blocks, encrypts and writes uppercase hex. decryptHex
 * reverses the hex and the cipher but keeps the padding, which the caller strips by its own length
 * or by unpaddedLength.
 */
#include "seed_codec.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace vanrelay {

namespace {

struct CipherState
{
    OSSL_LIB_CTX* libctx = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* deflt = nullptr;
    EVP_CIPHER* seed = nullptr;

    CipherState()
    {
        libctx = OSSL_LIB_CTX_new();
        if (libctx == nullptr)
            return;
        legacy = OSSL_PROVIDER_load(libctx, "legacy");
        deflt = OSSL_PROVIDER_load(libctx, "default");
        // The fetch is tried only when both providers loaded; otherwise seed stays null.
        if (legacy != nullptr && deflt != nullptr)
            seed = EVP_CIPHER_fetch(libctx, "SEED-ECB", nullptr);
    }
    ~CipherState()
    {
        EVP_CIPHER_free(seed);
        if (deflt != nullptr)
            OSSL_PROVIDER_unload(deflt);
        if (legacy != nullptr)
            OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(libctx);
    }
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
};

CipherState& cipherState()
{
    // Built once, on first use, by whichever thread gets here first.
    static CipherState state;
    return state;
}

std::optional<SecureBytes> seedEcb(const SeedKey& key, std::span<const unsigned char> in, bool encrypt)
{
    // Padding is switched off below, so the input must already be whole 16-byte blocks.
    if (in.size() % 16 != 0)
        return std::nullopt;
    EVP_CIPHER* cipher = cipherState().seed;
    if (cipher == nullptr)
        return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return std::nullopt;
    // The 16 spare bytes give EVP room for a final block; the result is cut back to the input
    // length once the totals match.
    SecureBytes out(in.size() + 16);
    int n1 = 0;
    int n2 = 0;
    // ECB takes no IV, and with padding off the output is exactly as long as the input.
    bool ok = EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    if (ok && !in.empty())
        ok = EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx); // wipes the key schedule
    // Any failed step, or a byte total that differs from the input length, gives nullopt rather
    // than a partial result.
    if (!ok || static_cast<std::size_t>(n1 + n2) != in.size())
        return std::nullopt;
    out.shrinkTo(in.size());
    return out;
}

int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool seedAvailable()
{
    return cipherState().seed != nullptr;
}

std::optional<SecureBytes> seedEcbEncrypt(const SeedKey& key, std::span<const unsigned char> in)
{
    return seedEcb(key, in, true);
}

std::optional<SecureBytes> seedEcbDecrypt(const SeedKey& key, std::span<const unsigned char> in)
{
    return seedEcb(key, in, false);
}

std::size_t paddedLength(std::size_t plainLength)
{
    return (plainLength + 15) / 16 * 16;
}

SecureBytes padPlain(std::span<const unsigned char> plain)
{
    // Telegrams are a few kilobytes; this bound also keeps the size sum from wrapping.
    if (plain.size() > (std::size_t{1} << 30))
        return {};
    // Examples: 5 bytes pad to 16, with 0x80 at index 5 and zeros after it; 16 bytes stay 16 with
    // no marker.
    SecureBytes out(paddedLength(plain.size()), 0);
    if (!plain.empty())
        std::memcpy(out.data(), plain.data(), plain.size());
    if (out.size() != plain.size())
        out[plain.size()] = 0x80;
    return out;
}

std::size_t unpaddedLength(std::span<const unsigned char> plain)
{
    // The search runs down to the first byte: stopping at the third, as the
    // host's description has it, would hand a one-byte text back with its
    // fifteen padding bytes.
    const std::size_t n = plain.size();
    // i starts at n - 1 and is decremented before use, so the first pair checked is at n - 2 and n
    // - 1, and the highest pair wins: "AB", 0x80 and 13 zeros give 2.
    for (std::size_t i = n >= 2 ? n - 1 : 0; i-- > 0;) {
        if (plain[i] == 0x80 && plain[i + 1] == 0x00)
            return i;
    }
    // A 15-byte text pads with a single 0x80 and no zero after it, so that marker is found only
    // here: 16 bytes ending in 0x80 give 15.
    if (n > 0 && plain[n - 1] == 0x80)
        return n - 1;
    // With no marker at all, as for a text of exactly 16 bytes, the full length is returned.
    return n;
}

std::string toHex(std::span<const unsigned char> bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // Uppercase digits only: byte 0x3C becomes "3C".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::optional<SecureBytes> fromHex(std::span<const unsigned char> text)
{
    // An odd length, or any character outside 0-9, A-F and a-f, gives nullopt; upper and lower
    // case are both accepted.
    if (text.size() % 2 != 0)
        return std::nullopt;
    SecureBytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::string> encryptToHex(const SeedKey& key, std::span<const unsigned char> plain)
{
    const SecureBytes padded = padPlain(plain);
    const auto cipher = seedEcbEncrypt(key, padded);
    if (!cipher)
        return std::nullopt;
    return toHex(*cipher);
}

std::optional<SecureBytes> decryptHex(const SeedKey& key, std::span<const unsigned char> text)
{
    // 32 hex characters make one 16-byte block, so only whole blocks pass this check.
    if (text.size() % 32 != 0)
        return std::nullopt;
    const auto cipher = fromHex(text);
    if (!cipher)
        return std::nullopt;
    return seedEcbDecrypt(key, *cipher);
}

} // namespace vanrelay
