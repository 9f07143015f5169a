#pragma once
// Protects the journal's reversal data at rest: AES-256-GCM under a key of
// this installation, kept in its own file beside the journal (created once
// from the system's random source, owner-only, never logged). A sealed value
// is nonce (12) + ciphertext + tag (16); it opens only with the same key and
// only unchanged.
//
// The signature records of the agent are protected by the Pexa library's
// EncryptDSC, which takes a signature bitmap of fixed size and does not fit
// an arbitrary telegram; an authenticated cipher from OpenSSL does.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace journal {

class Sealer final
{
public:
    // Reads the key file, creating it (0600, exclusive) when missing.
    static common::Expected<Sealer> FromKeyFile(const std::string& path);
    static constexpr const char* kKeyFileName = "Journal.key";

    Sealer(const Sealer&) = default;
    Sealer& operator=(const Sealer&) = default;
    ~Sealer();

    common::Expected<std::string> Seal(std::string_view plain) const;
    common::Expected<std::string> Open(std::string_view sealed) const;

private:
    explicit Sealer(std::string key) : m_key(std::move(key)) {}
    std::string m_key; // 32 bytes
};

} // namespace journal
