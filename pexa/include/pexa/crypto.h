#pragma once
// Signature protection, digests and the device service's key exchange.
#include <string>
#include <string_view>

namespace pexa::crypto {

// Run-length packing (PackBits) of the signature bitmap before it is
// encrypted: a signature is mostly paper, so this keeps the protected data
// inside the 1,086 bytes the caller provides.
std::string Pack(std::string_view data);
// False when the packed data is malformed or would unpack beyond `limit` bytes.
bool Unpack(std::string_view packed, size_t limit, std::string& out);

// Protected signature data: version byte 01, the two-letter mode ("DK", "DJ"),
// a 12-byte nonce, the AES-256-GCM ciphertext of the packed bitmap and the
// 16-byte tag. The AES key is HMAC-SHA256(secret, "PEXA-DSC-1" + key), key
// being the first 32 characters of the signature key (space padded).
constexpr size_t kDscOverhead = 1 + 2 + 12 + 16;
enum class DscStatus { Ok, Format, Mac };
std::string ProtectBitmap(std::string_view secret, std::string_view signKey, std::string_view mode,
                          std::string_view bitmap);
DscStatus UnprotectBitmap(std::string_view secret, std::string_view signKey, std::string_view data,
                          size_t limit, std::string& bitmap);

std::string Sha256(std::string_view data);

// A 24-byte triple-DES key with odd parity in every byte.
std::string NewTripleDesKey();
// RSA-OAEP (SHA-256) encryption of `key` to a PEM public key of at least 2048 bits.
bool RsaWrap(std::string_view publicKeyPem, std::string_view key, std::string& out, std::string* error);
// Triple-DES CBC with PKCS#7 padding; the output starts with the random 8-byte IV.
bool TripleDesEncrypt(std::string_view key, std::string_view plain, std::string& out);
bool TripleDesDecrypt(std::string_view key, std::string_view data, std::string& out);

} // namespace pexa::crypto
