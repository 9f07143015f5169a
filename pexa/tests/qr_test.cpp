// EMV consumer-presented QR codes.
#include "pexa/qr.h"

#include <gtest/gtest.h>

using namespace pexa::qr;

namespace {

// The example payload of the public EMVCo consumer-presented QR standard.
const std::string kEmvcoExample = "hQVDUFYwMWETTwegAAAAVVVVUAhQcm9kdWN0MWETTwegAAAAZmZmUAhQcm9kdWN0MmJJWggSNF"
                                  "Z4kBI0WF8gDkNBUkRIT0xERVIvRU1WXy0Icn"
                                  "Vlc2RlZW5kIZ8QBwYBCgMAAACfJghYT9OF+iNLzJ82AgABnzcEbVjvEw==";

std::string Hex(std::string_view bytes)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        out += d[static_cast<uint8_t>(c) >> 4];
        out += d[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

TEST(ConsumerQr, EmvcoExampleDecodes)
{
    ChipData chip;
    std::string error;
    ASSERT_TRUE(DecodeConsumerQr(kEmvcoExample, chip, &error)) << error;
    EXPECT_EQ(chip.cardNumber, "1234567890123458");
    const std::string emv = Hex(chip.emv);
    // The first application's AID, the PAN, the cryptogram and its companions;
    // no names, labels or second AID.
    EXPECT_EQ(emv, "4F07A0000000555555"
                   "5A081234567890123458"
                   "9F100706010A03000000"
                   "9F2608584FD385FA234BCC"
                   "9F36020001"
                   "9F37046D58EF13");

    const std::string rec = ChipRecord(chip);
    EXPECT_EQ(rec.substr(0, 6), "QR0001");
    EXPECT_EQ(rec.substr(6, 40), "1234567890123458" + std::string(24, ' '));
    EXPECT_EQ(Hex(rec.substr(46, 2)), "0052"); // BCD length of the 52 chip-data bytes
    EXPECT_EQ(rec.size(), 46u + 2 + 52);
}

TEST(ConsumerQr, TrackTwoIsPreferredOverThePan)
{
    // 85 CPV01, 61 { 57 track 2 equivalent, 5A PAN }
    const std::string raw = std::string("\x85\x05"
                                        "CPV01"
                                        "\x61\x0F",
                                        9) +
                            std::string("\x57\x08\x12\x34\x56\x78\x90\x12\xD2\x5F", 10) +
                            std::string("\x5A\x03\x11\x22\x33", 5);
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < raw.size(); i += 3) {
        uint32_t n = static_cast<uint8_t>(raw[i]) << 16;
        if (i + 1 < raw.size())
            n |= static_cast<uint8_t>(raw[i + 1]) << 8;
        if (i + 2 < raw.size())
            n |= static_cast<uint8_t>(raw[i + 2]);
        text += b64[(n >> 18) & 63];
        text += b64[(n >> 12) & 63];
        text += i + 1 < raw.size() ? b64[(n >> 6) & 63] : '=';
        text += i + 2 < raw.size() ? b64[n & 63] : '=';
    }
    ChipData chip;
    ASSERT_TRUE(DecodeConsumerQr(text, chip));
    EXPECT_EQ(chip.cardNumber, "123456789012=25");
}

TEST(ConsumerQr, MalformedCodesAreRefused)
{
    const std::string cases[] = {
        "",
        "hQVDUFYw",                                        // payload indicator only: no card number
        "hQVDUFYwMg==",                                    // "CPV02"
        kEmvcoExample.substr(0, kEmvcoExample.size() - 4), // cut inside a template
        kEmvcoExample.substr(1),                           // not a multiple of four
        "hQVDUFYwMWE*" + kEmvcoExample.substr(12),         // foreign character
        "hQ==hQ==",                                        // padding in the middle
        "/////////////w==",                                // a tag that never ends
    };
    for (const std::string& c : cases) {
        ChipData chip;
        std::string error;
        EXPECT_FALSE(DecodeConsumerQr(c, chip, &error)) << c;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
