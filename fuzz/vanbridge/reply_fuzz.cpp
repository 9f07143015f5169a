// The framed VEL reply parser: whatever the host sends (up to one receive of
// 2,048 bytes) is inspected and, when complete, decrypted without reading or
// writing outside the received bytes.
#include "vb_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Any table will do for the parser; these are arbitrary values.
const uint16_t kTable[36] = {0x1a2b, 0x3c4d, 0x5e6f, 0x7081, 0x92a3, 0xb4c5, 0xd6e7, 0xf809, 0x1b2c,
                             0x3d4e, 0x5f60, 0x7182, 0x93a4, 0xb5c6, 0xd7e8, 0xf90a, 0x1c2d, 0x3e4f,
                             0x5061, 0x7283, 0x94a5, 0xb6c7, 0xd8e9, 0xfa0b, 0x1d2e, 0x3f40, 0x5162,
                             0x7384, 0x95a6, 0xb7c8, 0xd9ea, 0xfb0c, 0x1e2f, 0x3041, 0x5263, 0x7485};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > vb::kRecvMax)
        size = vb::kRecvMax;
    // Exactly the received bytes, so the sanitizer sees any overread.
    std::vector<uint8_t> in(data, data + size);
    const vb::ReplyFrame f = vb::inspectReply(in.data(), in.size());
    switch (f.kind) {
    case vb::ReplyFrame::Unframed:
    case vb::ReplyFrame::NeedHeader:
        break;
    case vb::ReplyFrame::TooLarge:
        if (f.paddedLen <= vb::kDecryptArea)
            std::abort();
        break;
    case vb::ReplyFrame::Framed: {
        if (f.frameLen != vb::kHeaderLen + f.paddedLen || f.paddedLen > vb::kDecryptArea || f.paddedLen % 16)
            std::abort();
        std::vector<uint8_t> out(in.size());
        const vb::DecodedReply d = vb::decodeFramedReply(kTable, in.data(), in.size(), out.data());
        if (d.ok != (in.size() >= f.frameLen))
            std::abort();
        if (d.ok) {
            if (std::strlen(d.lenDigits) > 4)
                std::abort();
            for (size_t i = static_cast<size_t>(f.plainLen); i < out.size(); ++i)
                if (out[i] != 0)
                    std::abort();
        }
        break;
    }
    }
    return 0;
}
