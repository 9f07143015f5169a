// Cryptographic primitives of the VAN bridge, all from a private OpenSSL
// library context so that the host application's own OpenSSL state (default
// properties, loaded providers) is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vb {

// True when the private context has SEED, DES, MD5 and HMAC available.
bool cryptoAvailable();

// ECB over whole blocks (len a multiple of 16 for SEED, of 8 for DES); in and
// out may be the same buffer. False when a primitive is missing or fails.
bool seedEcb(bool encrypt, const uint8_t key[16], const uint8_t* in, size_t len, uint8_t* out);
bool desEcb(bool encrypt, const uint8_t key[8], const uint8_t* in, size_t len, uint8_t* out);

bool md5(const uint8_t* data, size_t len, uint8_t out[16]);
bool hmacMd5(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[16]);

// Cryptographically secure random bytes.
bool randomBytes(uint8_t* out, size_t len);

// Overwrites with 0xAA, then 0xFF, then 0x00 in a way the compiler keeps.
void scrub(void* p, size_t n);

} // namespace vb
