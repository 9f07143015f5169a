#pragma once
// SEED-ECB (RFC 4269) with the relay's padding and hexadecimal text form.
// The cipher comes from OpenSSL's legacy provider, loaded into a library
// context of our own so the host application's OpenSSL state stays untouched.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "scrub.h"

namespace vanrelay {

using SeedKey = std::array<unsigned char, 16>;

// Loads the providers on first use; false when SEED is not available.
bool seedAvailable();

// Raw ECB over whole 16-byte blocks; nullopt when the length is not a
// multiple of 16 or the cipher is not available.
std::optional<SecureBytes> seedEcbEncrypt(const SeedKey& key, std::span<const unsigned char> in);
std::optional<SecureBytes> seedEcbDecrypt(const SeedKey& key, std::span<const unsigned char> in);

// Appends 0x80 and zero bytes up to a multiple of 16; a length that is
// already a multiple of 16 gets nothing.
SecureBytes padPlain(std::span<const unsigned char> plain);
std::size_t paddedLength(std::size_t plainLength);

// The host's padding removal: search backwards from the second-last byte
// for 0x80 followed by 0x00 and cut there; else drop a last byte of 0x80.
// Returns the length that remains.
std::size_t unpaddedLength(std::span<const unsigned char> plain);

// Upper-case hexadecimal text, two characters per byte.
std::string toHex(std::span<const unsigned char> bytes);
// nullopt on an odd length or a character that is not a hex digit.
std::optional<SecureBytes> fromHex(std::span<const unsigned char> text);

// Pad, encrypt, write as hex text.
std::optional<std::string> encryptToHex(const SeedKey& key, std::span<const unsigned char> plain);
// Hex text to plaintext with the padding still on; nullopt when the text
// is not hex or not whole blocks.
std::optional<SecureBytes> decryptHex(const SeedKey& key, std::span<const unsigned char> text);

} // namespace vanrelay
