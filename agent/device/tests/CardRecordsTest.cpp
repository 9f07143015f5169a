/*
 * Tests for the card-record parsers. Builders here assemble terminal records byte by byte, with
 * packed lengths, security entries and PIN blocks. Each test feeds a whole, cut or lying record to
 * a parser, then checks the parsed fields and the reply data built from them. bcd2 and cardRecord
 * produce all input for the card-data tests, so their layout is the one the assertions assume.
 * Other tests cover the RF/EMV, old security and text reply layouts, slot and card-number
 * extraction, QR detection and log masking.
 */
#include "device/CardRecords.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace device;

namespace {

// Four-digit zero-padded decimal length packed by DigitsToBcd, as every length prefix in these
// records is; for example 7 becomes "0007" before packing.
std::string bcd2(size_t n)
{
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", n);
    return common::DigitsToBcd(digits);
}

struct Entry
{
    std::string company, type, data;
};

// A card-data record as the terminal sends it.
std::string cardRecord(const std::string& cardField, const std::string& version,
                       const std::vector<Entry>& entries, const std::string& emv, int pinCount,
                       const std::string& sign, const std::string* member)
{
    std::string block;
    // With no entries the block is left out entirely, count byte included; one entry gives a count
    // byte of 1.
    if (!entries.empty()) {
        block.push_back(static_cast<char>(entries.size()));
        for (const Entry& e : entries) {
            // Each entry body is company, a four-byte filler, the type, a two-byte filler and the
            // data, prefixed by its length as four ASCII digits; KICC/01/"abc" gives 4+4+2+2+3 =
            // 15, so "0015".
            const std::string body = e.company + "XXXX" + e.type + "YY" + e.data;
            char len[8];
            std::snprintf(len, sizeof len, "%04zu", body.size());
            block += len + body;
        }
    }
    std::string r = "IC0001";
    // A counts everything from the card-field length to the end of the security block: 2 length
    // bytes, the field, 8 model, 12 serial, 2 version and the block; for kTrack (23 characters)
    // with no block that is 47.
    const size_t a = 2 + cardField.size() + 8 + 12 + 2 + block.size();
    r += bcd2(a) + bcd2(cardField.size()) + cardField + "MODEL-01" + "SERIAL000001" + version + block;
    r += bcd2(emv.size()) + emv;
    // The PIN count is one packed-decimal byte, so 2 becomes 0x02 and 12 would become 0x12; each
    // PIN block that follows is nine 0x11 bytes.
    r.push_back(static_cast<char>(((pinCount / 10) << 4) | (pinCount % 10)));
    r += std::string(static_cast<size_t>(pinCount) * 9, '\x11');
    r += bcd2(sign.size()) + sign;
    // The member field is written only when a pointer is given, so nullptr yields a record that
    // ends after the signature.
    if (member)
        r += bcd2(member->size()) + *member;
    return r;
}

// Too few characters follow "=" for SlotFromCardNo, so this track gives no slot.
const std::string kTrack = "2:9410999999990001=4912"; // an obvious test card

} // namespace

TEST(CardRecord, Version31AppendsTheRawFieldsToTheReplyData)
{
    const std::string member = "MEMBER";
    // The card number ends at the 0x1C separator, and the "2:" marker is dropped.
    const std::string data = cardRecord(kTrack + "\x1C"
                                                 "rest",
                                        "31", {}, "EMVDATA", 1, "", &member);
    const CardDataRecord r = ParseCardDataRecord(data);
    EXPECT_EQ(r.rfFlag, "IC0001");
    EXPECT_EQ(r.cardNo, "9410999999990001=4912");
    EXPECT_EQ(r.model, "MODEL-01");
    EXPECT_EQ(r.serial, "SERIAL000001");
    EXPECT_FALSE(r.hasSecurity);
    EXPECT_EQ(r.emvField, bcd2(7) + "EMVDATA");
    EXPECT_EQ(r.pinField, std::string("\x01") + std::string(9, '\x11'));
    EXPECT_EQ(r.memberField, bcd2(6) + "MEMBER");
    std::string card = r.cardNo;
    card.resize(40, ' ');
    // The reply data pads the card number to 40 characters and keeps the EMV and member fields
    // with their packed lengths. It writes the PIN field as hex: count byte "01", then eighteen
    // '1' for the nine 0x11 bytes.
    EXPECT_EQ(CardRecordRData(r), "IC0001" + card + bcd2(7) + "EMVDATA" + "01" + std::string(18, '1') +
                                      bcd2(0) + bcd2(6) + "MEMBER");
}

TEST(CardRecord, Version32GivesTheFixedHeadAndNinetyCharacterEntries)
{
    const CardDataRecord none = ParseCardDataRecord(cardRecord(kTrack, "32", {}, "", 0, "", nullptr));
    const std::string head = CardRecordRData(none);
    // Version 32 with no entries gives a 56-character head; its last two characters are the entry
    // count and characters 46 to 53 are the model.
    EXPECT_EQ(head.size(), 56u);
    EXPECT_EQ(head.substr(54), "00");
    EXPECT_EQ(head.substr(46, 8), "MODEL-01");

    const CardDataRecord two = ParseCardDataRecord(
        cardRecord(kTrack, "32", {{"KICC", "01", "cryptogram-one"}, {"NICE", "02", std::string(100, 'c')}},
                   "EMV", 0, "", nullptr));
    ASSERT_TRUE(two.hasSecurity);
    ASSERT_EQ(two.entries.size(), 2u);
    EXPECT_EQ(two.emvField, bcd2(3) + "EMV");
    const std::string rdata = CardRecordRData(two);
    ASSERT_EQ(rdata.size(), 56u + 180u);
    EXPECT_EQ(rdata.substr(54, 2), "02");
    EXPECT_EQ(rdata.substr(56, 6), "KICC01");
    EXPECT_EQ(rdata.substr(62, 84), "cryptogram-one" + std::string(70, ' '));
    // Each entry takes 90 characters: six for company and type, then the data padded with spaces
    // or cut to 84, so the 100-character data loses its last 16.
    EXPECT_EQ(rdata.substr(146, 90), "NICE02" + std::string(84, 'c'));
}

TEST(CardRecord, HashSeparatedCardFieldOfTheNewerLayout)
{
    const std::string hash32(32, 'H');
    // After the marker the field splits at '#'. A second part of exactly 32 characters is the
    // hash, and the parts after it are app, point card, reader auth and key. Any other second
    // part, such as 31 characters, is taken as the app name instead. A field without "2:" loses
    // only its first character.
    struct Case
    {
        std::string field;
        std::string cardNo, hash, app, point, auth, key;
    } cases[] = {
        {"2:9410999999990001#" + hash32 + "#APP#PNT#AUTH#KEY", "9410999999990001", hash32, "APP", "PNT",
         "AUTH", "KEY"},
        {"2:9410999999990001#" + hash32, "9410999999990001", hash32, "", "", "", ""},
        {"2:9410999999990001#" + std::string(31, 'A'), "9410999999990001", "", std::string(31, 'A'), "", "",
         ""},
        {"2:9410999999990001#A#B", "9410999999990001", "", "A", "B", "", ""},
        {"X9410999999990001", "9410999999990001", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const CardDataRecord r = ParseCardDataRecord(cardRecord(c.field, "32", {}, "", 0, "", nullptr));
        EXPECT_EQ(r.cardNo, c.cardNo) << c.field;
        EXPECT_EQ(r.cardHash, c.hash) << c.field;
        EXPECT_EQ(r.appName, c.app) << c.field;
        EXPECT_EQ(r.pointCardNo, c.point) << c.field;
        EXPECT_EQ(r.readerAuthNo, c.auth) << c.field;
        EXPECT_EQ(r.keyInfo, c.key) << c.field;
    }
}

TEST(CardRecord, SlotFromTheCardNumber)
{
    // The slot is the third and fourth characters after "=", kept only for 01 to 12 and only when
    // at least eleven characters follow "=".
    EXPECT_EQ(SlotFromCardNo("9410999999990001=9807123456789"), "07");
    EXPECT_EQ(SlotFromCardNo("9410999999990001=9812123456789"), "12");
    EXPECT_EQ(SlotFromCardNo("9410999999990001=9813123456789"), "");
    EXPECT_EQ(SlotFromCardNo("9410999999990001=9800123456789"), "");
    EXPECT_EQ(SlotFromCardNo("9410999999990001=98071234567"), "07"); // eleven after "="
    EXPECT_EQ(SlotFromCardNo("9410999999990001=9807123456"), "");    // ten after "="
    EXPECT_EQ(SlotFromCardNo("9410999999990001=4912"), "");
}

TEST(CardRecord, CardNumberAfterTheTrackMarker)
{
    // With true the number stops at 0x1C; with false everything after the marker is kept.
    EXPECT_EQ(CardNumberFromField("2:9410999999990001\x1C"
                                  "x",
                                  true),
              "9410999999990001");
    EXPECT_EQ(CardNumberFromField("2:9410999999990001\x1C"
                                  "x",
                                  false),
              "9410999999990001\x1C"
              "x");
    // A field without "2:" loses one leading character; an empty field gives an empty number.
    EXPECT_EQ(CardNumberFromField("A9410", true), "9410");
    EXPECT_EQ(CardNumberFromField("", true), "");
}

TEST(CardRecord, EveryTruncationGivesShortenedFieldsAndNoOverread)
{
    const std::string member = "MEMBERSHIP";
    const std::string full =
        cardRecord(kTrack, "31", {{"KICC", "01", "abc"}}, "EMVDATA", 2, "SIGNATURE", &member);
    // Every prefix length, from zero to the whole record, must parse without reading past the cut.
    // The fields together never exceed the bytes given, and building reply data from a partial
    // record must not fail.
    for (size_t n = 0; n <= full.size(); ++n) {
        const std::string cut = full.substr(0, n);
        const CardDataRecord r = ParseCardDataRecord(cut);
        EXPECT_LE(r.cardField.size() + r.emvField.size() + r.pinField.size() + r.signField.size() +
                      r.memberField.size(),
                  cut.size());
        (void)CardRecordRData(r);
    }
    // Lengths that lie: A and P far beyond the data.
    std::string liar = "IC0001" + bcd2(9999) + bcd2(9999) + "2:1234";
    // Lengths beyond the data are clipped to what is present, so the card field is the six bytes
    // that remain and nothing is left for EMV.
    const CardDataRecord r = ParseCardDataRecord(liar);
    EXPECT_EQ(r.cardField, "2:1234");
    EXPECT_TRUE(r.emvField.empty());
}

TEST(CardRecord, QrPaymentIsRecognisedByItsBase64Start)
{
    // Only the full 40-character string counts; its first eight characters alone and a plain card
    // number do not.
    EXPECT_TRUE(IsQrPayment("hQVDUFYwMWEaTwegAAAAAwEBYQ1hBgQBAQEhAgMF"));
    EXPECT_FALSE(IsQrPayment("hQVDUFYw"));
    EXPECT_FALSE(IsQrPayment("9410999999990001"));
}

TEST(RfEmvRecord, FieldsAndPinBlocksWithoutTheirCount)
{
    std::string card = "9410999999990001";
    card.resize(40, ' ');
    // RF layout: flag, card number padded to 40, EMV field with packed length, PIN count byte
    // (here two blocks of nine), packed sign length and sign.
    const std::string data =
        "RF0001" + card + bcd2(3) + "EMV" + "\x02" + std::string(18, 'p') + bcd2(4) + "SIGN";
    const RfEmvRecord r = ParseRfEmvRecord(data);
    EXPECT_EQ(r.rfFlag, "RF0001");
    EXPECT_EQ(r.cardNo, "9410999999990001");
    EXPECT_EQ(r.emvField, bcd2(3) + "EMV");
    EXPECT_EQ(r.pinBlocks, std::string(18, 'p'));
    EXPECT_EQ(r.signData, "SIGN");
    // At 50 bytes the cut falls inside the EMV data: 6 flag + 40 card + 2 length + 2 data bytes.
    // The field keeps "EM" and nothing is left for the PIN blocks.
    const RfEmvRecord cut = ParseRfEmvRecord(data.substr(0, 50));
    EXPECT_EQ(cut.emvField, bcd2(3) + "EM"); // shortened to what is there
    EXPECT_TRUE(cut.pinBlocks.empty());
}

TEST(OldSecurityRecord, EntriesAndReplyData)
{
    const std::string field = "2:9410999999990001=9803123456789\x1C";
    std::string entry = "NICEHEADER" + bcd2(2) + "ab" + std::string(21, 'z');
    // Old layout: packed field length, field, model and serial, version "32", an entry count of 1
    // and the entry, whose first four characters are the company.
    const std::string data = bcd2(field.size()) + field + "MODEL-01SERIAL00000132" + "\x01" + entry;
    const OldSecurityRecord r = ParseOldSecurityRecord(data);
    EXPECT_EQ(r.cardNo, "9410999999990001=9803123456789");
    EXPECT_EQ(r.slot, "03");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].company, "NICE");
    EXPECT_EQ(r.entries[0].raw, entry);
    // Reply data is model, serial and version followed by the card number without marker or
    // separator; slot "03" comes from the card number as in SlotFromCardNo.
    EXPECT_EQ(r.rdata, "MODEL-01SERIAL00000132" + r.cardNo);
    // Each shorter prefix must parse without failing.
    for (size_t n = 0; n < data.size(); ++n)
        (void)ParseOldSecurityRecord(data.substr(0, n));
}

TEST(TextReply, CardTextWithTaggedFields)
{
    // Status and TID are six and eight fixed characters. After them, each field is a tag letter,
    // four ASCII length digits and the value: B for the card number, C for the cash number.
    const TextReply t = ParseTextReply("IN0000TID00001B00169410999999990001C00100101234567");
    EXPECT_EQ(t.status, "IN0000");
    EXPECT_EQ(t.tid, "TID00001");
    EXPECT_EQ(t.cardNo, "9410999999990001");
    EXPECT_EQ(t.cashNo, "0101234567");
    EXPECT_EQ(t.rdata, "IN0000TID00001B00169410999999990001C00100101234567");

    // An unknown tag sets status IN9999, but fields already read are kept.
    const TextReply broken = ParseTextReply("IN0000TID00001B00169410999999990001Z0003abc");
    EXPECT_EQ(broken.status, "IN9999");
    EXPECT_EQ(broken.cardNo, "9410999999990001");

    // A length past the end is clipped, leaving the three characters present.
    const TextReply lying = ParseTextReply("IN0000TID00001B9999941");
    EXPECT_EQ(lying.cardNo, "941");
}

TEST(TextReply, SignatureTag)
{
    const std::string key(32, 'K'), seq = "SEQ00000000000000001";
    // Tag "S", 4-digit length, then from character 6: two filler characters,
    // key (8-39), serial (40-59), packed length (60-61), data.
    std::string sign = "S";
    const std::string payload = "xx" + key + seq + bcd2(5) + "ABCDE";
    char len[8];
    std::snprintf(len, sizeof len, "%04zu", payload.size());
    sign += len + payload;
    const TextReply t = ParseTextReply("IN0000TID00001" + sign);
    ASSERT_TRUE(t.hasSign);
    EXPECT_EQ(t.signKey, key);
    EXPECT_EQ(t.seqNo, seq);
    EXPECT_EQ(t.signData, "ABCDE");
}

TEST(TextReply, StatusMsAndLongBitmapTexts)
{
    // In MS replies the card number follows a space after the TID, and trailing spaces are trimmed
    // from it and from the reply data.
    const TextReply ms = ParseTextReply("MS0000TID00001 9410999999990001  ");
    EXPECT_EQ(ms.tid, "TID00001");
    EXPECT_EQ(ms.cardNo, "9410999999990001");
    EXPECT_EQ(ms.rdata, "MS0000TID00001 9410999999990001");

    const std::string head = "D" + std::string(149, 'h');
    const std::string bmp = "BM" + std::string(400, 'b');
    // "BM" at offset 150 is split off into bmp, leaving the head as reply data; "BM" at offset 51
    // stays inside the text.
    const TextReply withBmp = ParseTextReply(head + bmp);
    EXPECT_EQ(withBmp.bmp, bmp);
    EXPECT_EQ(withBmp.rdata, head);
    const std::string early = "D" + std::string(50, 'h') + "BM" + std::string(500, 'b');
    const TextReply noBmp = ParseTextReply(early);
    EXPECT_TRUE(noBmp.bmp.empty());
    EXPECT_EQ(noBmp.rdata, early);
}

TEST(Masking, CardNumbersAndTracksNeverReachALogInClear)
{
    // The first six digits stay and the rest become '*'; a number of four digits is not changed.
    EXPECT_EQ(MaskCardNumber("9410999999990001"), "941099**********");
    EXPECT_EQ(MaskCardNumber("9410"), "9410");
    // Command bytes stay as hex, while track digits after the sixth are written as 2A in the dump,
    // so no run of four '9' digits (39393939) appears.
    const std::string dump = MaskedHexForLog("\xFB\x11\x20"
                                             "9410999999990001=4912101");
    EXPECT_EQ(dump.substr(0, 6), "FB1120");
    EXPECT_EQ(dump.find("39393939"), std::string::npos);
    EXPECT_NE(dump.find("3934313039392A2A"), std::string::npos);
    // Packed digits.
    const std::string packed = MaskedHexForLog(std::string("\x94\x10\x99\x99\x99\x99\x00\x01", 8));
    // Packed digits keep their first three bytes, that is six digits, and each later byte is
    // written as 2A.
    EXPECT_EQ(packed, "9410992A2A2A2A2A");
    // Short numbers (amounts, dates) stay readable.
    EXPECT_EQ(MaskedHexForLog("20261213"), common::BytesToHex("20261213"));
}
