/*
 * Seals and opens journal values with AES-256-GCM, using a 32-byte key kept in a file. FromKeyFile
 * creates the key file with fresh random bytes and mode 0600 if it does not exist, and otherwise
 * reads it back. Seal writes nonce, ciphertext and tag into one string. Open checks the tag and
 * the fixed context before it returns the plaintext. The key and any failed plaintext are wiped.
 */
#include "journal/Sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/wipe.h"

namespace journal {

namespace {
// A sealed value is laid out as a 12-byte nonce, then ciphertext of the same length as the
// plaintext, then a 16-byte tag.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Binds a sealed value to its use: a value sealed for something else does not open here.
constexpr std::string_view kContext = "orvantis journal reversal data 1";

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s)
{
    return reinterpret_cast<unsigned char*>(s.data());
}

common::Expected<std::string> readKey(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return common::unexpected(std::string("cannot read the journal key: ") + std::strerror(errno));
    // Asks for one byte more than the key size. A longer file then reads 33 bytes and is rejected,
    // just like a shorter one.
    std::string key(kKeySize + 1, '\0');
    const ssize_t n = read(fd, key.data(), key.size());
    close(fd);
    if (n != static_cast<ssize_t>(kKeySize)) {
        common::WipeString(key);
        return common::unexpected("the journal key file " + path + " is damaged");
    }
    key.resize(kKeySize);
    return key;
}
} // namespace

Sealer::~Sealer()
{
    common::WipeString(m_key);
}

common::Expected<Sealer> Sealer::FromKeyFile(const std::string& path)
{
    // O_EXCL makes creation succeed only when no file exists, and O_NOFOLLOW refuses a symlink at
    // the path. An existing key is therefore never overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        std::string key(kKeySize, '\0');
        bool ok = RAND_bytes(bytes(key), static_cast<int>(key.size())) == 1 &&
                  write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
        close(fd);
        // On any failure the half-made key file is removed, so the next call creates a new one
        // rather than reading a damaged file.
        if (!ok) {
            common::WipeString(key);
            unlink(path.c_str());
            return common::unexpected("cannot create the journal key " + path);
        }
        return Sealer(std::move(key));
    }
    // Only "already exists" falls through to reading the key. Any other open error is returned.
    if (errno != EEXIST)
        return common::unexpected("cannot create the journal key " + path + ": " + std::strerror(errno));
    auto key = readKey(path);
    if (!key)
        return common::unexpected(key.error());
    return Sealer(std::move(*key));
}

common::Expected<std::string> Sealer::Seal(std::string_view plain) const
{
    // A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes. The random nonce goes into the first 12
    // bytes and also serves as the IV.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    if (RAND_bytes(bytes(out), kNonceSize) != 1)
        return common::unexpected("no random nonce");
    Ctx c(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    // The IV length is set before the key and IV are given. kContext is fed as additional data
    // with a null output, so it is authenticated but not stored.
    if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(m_key), bytes(out)) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, bytes(kContext), static_cast<int>(kContext.size())) != 1 ||
        EVP_EncryptUpdate(c.get(), bytes(out) + kNonceSize, &n, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.get(), bytes(out) + kNonceSize + n, &m) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes(out) + kNonceSize + plain.size()) != 1)
        return common::unexpected("sealing failed");
    return out;
}

common::Expected<std::string> Sealer::Open(std::string_view sealed) const
{
    if (sealed.size() < kNonceSize + kTagSize)
        return common::unexpected("sealed data too short");
    // A 40-byte sealed value gives len = 40 - 12 - 16 = 12 bytes of ciphertext and plaintext.
    const size_t len = sealed.size() - kNonceSize - kTagSize;
    std::string plain(len, '\0');
    // The tag is copied out of the input and set just before the final step, which is where it is
    // checked.
    std::string tag(sealed.substr(kNonceSize + len));
    Ctx c(EVP_CIPHER_CTX_new());
    int n = 0, m = 0;
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(m_key), bytes(sealed)) != 1 ||
        EVP_DecryptUpdate(c.get(), nullptr, &n, bytes(kContext), static_cast<int>(kContext.size())) != 1 ||
        EVP_DecryptUpdate(c.get(), bytes(plain), &n, bytes(sealed) + kNonceSize, static_cast<int>(len)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1 ||
        EVP_DecryptFinal_ex(c.get(), bytes(plain) + n, &m) != 1) {
        // A failed tag check can leave decrypted bytes in plain, so they are wiped before the
        // error is returned.
        common::WipeString(plain);
        return common::unexpected("sealed data does not open (other key, or changed)");
    }
    return plain;
}

} // namespace journal
