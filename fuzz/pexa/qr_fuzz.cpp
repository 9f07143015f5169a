// EMV consumer-presented QR codes read by the terminal's scanner. The first
// byte chooses whether the rest is the Base64 text itself or raw TLV bytes
// that are Base64-encoded first (to reach the TLV walker more often).
#include "pexa/qr.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < rest.size(); i += 3) {
            uint32_t n = static_cast<uint8_t>(rest[i]) << 16;
            if (i + 1 < rest.size())
                n |= static_cast<uint8_t>(rest[i + 1]) << 8;
            if (i + 2 < rest.size())
                n |= static_cast<uint8_t>(rest[i + 2]);
            text += b64[(n >> 18) & 63];
            text += b64[(n >> 12) & 63];
            text += i + 1 < rest.size() ? b64[(n >> 6) & 63] : '=';
            text += i + 2 < rest.size() ? b64[n & 63] : '=';
        }
    } else {
        text = rest;
    }
    pexa::qr::ChipData chip;
    if (pexa::qr::DecodeConsumerQr(text, chip)) {
        const std::string rec = pexa::qr::ChipRecord(chip);
        if (rec.size() != 48 + chip.emv.size() || chip.cardNumber.size() > 40)
            std::abort();
    }
    return 0;
}
