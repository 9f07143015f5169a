#pragma once
// Layouts of the terminal's card replies as pure functions. Every length read
// from a record is checked against the bytes actually there: a record that
// does not fit gives empty or shortened fields, never a read past its end.
// Positions in comments count from 1 at the first data byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace device {

// One entry of the security block of a card-data record.
struct SecurityEntry
{
    std::string raw;        // the whole entry (after its 4-digit length)
    std::string company;    // entry bytes 1-4
    std::string cryptoType; // entry bytes 9-10
    std::string cryptoData; // entry bytes 13 onward
};

// Card-data record of replies FB 11 20/21/26.
struct CardDataRecord
{
    std::string rfFlag;    // entry-mode field, 6 bytes
    std::string cardField; // as read
    std::string cardNo;
    std::string cardHash; // 32 raw bytes, or empty
    std::string appName, pointCardNo, readerAuthNo, keyInfo;
    std::string model;   // reader model/version text, 8
    std::string serial;  // reader serial number, 12
    std::string version; // protocol version, 2 digits
    bool hasSecurity = false;
    std::vector<SecurityEntry> entries;
    std::string emvField;    // 2-byte BCD length and the EMV data
    std::string pinField;    // count byte and the 9-byte PIN blocks
    std::string signField;   // 2-byte BCD length and the signature data
    std::string memberField; // 2-byte BCD length and the membership data, or empty
    std::string slot;        // record slot "01".."12", or empty

    bool newLayout() const; // protocol version "32" and above (compared as text)
    std::string signData() const { return signField.size() > 2 ? signField.substr(2) : std::string(); }
};

CardDataRecord ParseCardDataRecord(std::string_view data);
// The reply data the record gives to the reply event (and to `EncCardData` in
// the newer layout). Uses the record's fields as they stand, so a QR payment
// that replaced the card number and EMV field is reported with its new values.
std::string CardRecordRData(const CardDataRecord& record);

// Card number of a card field: the text after the first "2:" (after the first
// character when there is none), cut at the first FS when `cutAtFs`.
std::string CardNumberFromField(std::string_view field, bool cutAtFs);
// Record slot of a card number: "=" followed by "98" and more than ten
// characters after the "="; the two characters after "98" when they read as
// 1 to 12. Empty otherwise.
std::string SlotFromCardNo(std::string_view cardNo);

// Starts like the Base64 form of an EMV consumer-presented QR code.
bool IsQrPayment(std::string_view cardNo);

// RF/EMV record of reply EC.
struct RfEmvRecord
{
    std::string rfFlag;
    std::string cardNo;    // bytes 7-46, trimmed
    std::string emvField;  // with its 2-byte BCD length
    std::string pinBlocks; // the blocks, without their count
    std::string signData;  // without its length
};
RfEmvRecord ParseRfEmvRecord(std::string_view data);

// Security record, older form (reply FB 11 05).
struct OldSecurityEntry
{
    std::string raw;
    std::string company;
};
struct OldSecurityRecord
{
    std::string cardNo;
    std::string slot;
    std::string model, serial, version;
    std::vector<OldSecurityEntry> entries;
    std::string rdata;
};
OldSecurityRecord ParseOldSecurityRecord(std::string_view data);

// Text replies (reply FD).
struct TextReply
{
    std::string status;     // the first 6 characters; "IN9999" when the tag list was broken
    bool cardReply = false; // "IN0000": every card property is emptied first
    std::string tid, cardNo, cashNo;
    bool hasSign = false;
    std::string signKey, seqNo, signData;
    std::string bmp;         // bitmap split off a long text, or empty
    bool bmpDecided = false; // a long D/I/U text: `bmp` replaces the kept bitmap (empty clears it)
    std::string rdata;       // data of the reply event
};
TextReply ParseTextReply(std::string_view text);

// Masks a card number for storage outside the transaction: the first six
// characters, then one "*" for every further character.
std::string MaskCardNumber(std::string_view cardNo);
// Hexadecimal dump for a log with card numbers and track data masked: runs of
// twelve or more digits (track separators "=" and "D" included) keep their
// first six digits and show "*" (2A) for the rest.
std::string MaskedHexForLog(std::string_view bytes);

} // namespace device
