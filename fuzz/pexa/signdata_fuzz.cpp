// Signature data from the terminal or the POS: the authenticated envelope and
// the packed bitmap inside it.
#include "pexa/crypto.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string secret(32, 'S');
    std::string out;
    pexa::crypto::UnprotectBitmap(secret, "KEY", bytes, 1086, out);
    if (pexa::crypto::Unpack(bytes, 1086, out) && out.size() > 1086)
        std::abort();
    // Packing any data unpacks to the same bytes.
    std::string back;
    if (!pexa::crypto::Unpack(pexa::crypto::Pack(bytes), bytes.size(), back) || back != bytes)
        std::abort();
    return 0;
}
