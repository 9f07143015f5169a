#pragma once
// EMV consumer-presented QR codes: Base64 text of BER-TLV data that starts
// with the payload-format indicator (tag 85, "CPV01").
#include <string>
#include <string_view>

namespace pexa::qr {

// Entry-mode field that marks a card number read from a QR code.
constexpr std::string_view kEntryMode = "QR0001";

// Strict Base64 (standard alphabet, "=" padding only at the end).
bool Base64Decode(std::string_view text, std::string& out);

struct ChipData
{
    std::string cardNumber; // track-2 equivalent data ("=" for the separator), else the PAN
    std::string emv;        // the primitive data objects as TLV bytes, for the EMV field
};

// Decodes one QR payload; false (and `error`) for anything malformed.
bool DecodeConsumerQr(std::string_view base64, ChipData& out, std::string* error = nullptr);

// The card-reply layout the device component reads: entry mode (6), card
// number padded to 40, then the EMV field (2-byte BCD length and the bytes).
std::string ChipRecord(const ChipData& data);

} // namespace pexa::qr
