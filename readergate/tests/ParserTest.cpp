// The gateway's pure parts: the receiver, the frame rules, the reader's
// hardware information, the keyboard mapping, the loader packets and the
// upgrade server's answers and blocks.

#include "readergate/Firmware.h"
#include "readergate/ReaderInfo.h"
#include "readergate/Receiver.h"

#include "common/frames.h"
#include "common/text.h"

#include <gtest/gtest.h>

using namespace readergate;

namespace {

// Turns hex text into the raw bytes it spells, so that expected frames can be written as readable
// hex in the tests below.
std::string bytes(std::string_view hexText)
{
    return common::HexToBytes(std::string(hexText));
}

// Feeds one chunk of input through the receiver and returns only the events that this chunk
// produced. The Receiver keeps any partial frame between calls, which is what lets a test split
// one frame across two feeds.
std::vector<RxEvent> feed(Receiver& rx, const std::string& in)
{
    std::vector<RxEvent> out;
    rx.feed(in, out);
    return out;
}

} // namespace

TEST(Receiver, FramesAcksAndNaksComeOutWhole)
{
    Receiver rx;
    const std::string check = bytes("020004"
                                    "04F603E27B");
    // Split anywhere: the frame still comes out once.
    auto ev = feed(rx, check.substr(0, 3));
    // After three bytes nothing is emitted yet, but inFrame reports that the receiver holds an
    // open frame and is waiting for more bytes.
    EXPECT_TRUE(ev.empty());
    EXPECT_TRUE(rx.inFrame());
    // The rest of the frame, then three ACK bytes, then three NAK bytes gives exactly three
    // events. A run of three repeated ACK or NAK bytes is reported as one event, not three.
    ev = feed(rx, check.substr(3) + bytes("060606") + bytes("151515"));
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, RxEvent::Kind::Frame);
    EXPECT_EQ(ev[0].bytes, check);
    EXPECT_EQ(ev[1].kind, RxEvent::Kind::Ack);
    EXPECT_EQ(ev[2].kind, RxEvent::Kind::Nak);
    // Once the frame is complete, the receiver is no longer inside any frame.
    EXPECT_FALSE(rx.inFrame());
}

TEST(Receiver, AckAfterStrayBytesStillCounts)
{
    Receiver rx;
    // The three leading bytes belong to no frame or handshake. They come out as one Dropped event
    // ahead of the Ack, so garbage before a handshake does not hide it.
    auto ev = feed(rx, bytes("414243060606"));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, RxEvent::Kind::Dropped);
    EXPECT_EQ(ev[1].kind, RxEvent::Kind::Ack);
}

TEST(Receiver, ImpossibleLengthIsDroppedAtOnceAndTheNextFrameGoesThrough)
{
    Receiver rx;
    const std::string good = common::BuildFrameP0("\xF6", std::string_view("\x00\x00\x00", 3));
    // A header whose length cannot belong to a valid frame is discarded without waiting for the
    // frame timer. This lets the well-formed frame right behind it in the same chunk still be
    // found as the last event.
    auto ev = feed(rx, bytes("02FFFF04") + good);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, RxEvent::Kind::Dropped);
    EXPECT_EQ(ev.back().kind, RxEvent::Kind::Frame);
    EXPECT_EQ(ev.back().bytes, good);
}

TEST(Receiver, FrameThatNeverCompletesIsDroppedByTheTimer)
{
    Receiver rx;
    // A plausible length that the reader never fills.
    auto ev = feed(rx, bytes("02010004FB11"));
    // The header promises more bytes than arrive, so nothing is emitted and the receiver keeps
    // waiting.
    EXPECT_TRUE(ev.empty());
    // expire plays the frame timer firing: it discards the partial frame and appends one Dropped
    // event to the vector it is given.
    rx.expire(ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, RxEvent::Kind::Dropped);
    const std::string good = ReaderRequest(0xFB, 0x11, 0x26, "0");
    // After the drop the receiver starts clean, so the next complete request comes out alone and
    // byte for byte.
    ev = feed(rx, good);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].bytes, good);
}

TEST(Receiver, StrayBytesAreBounded)
{
    Receiver rx;
    // However much stray input arrives, buffered must stay at or below kStrayLimit.
    feed(rx, std::string(10000, 'x'));
    EXPECT_LE(rx.buffered(), Receiver::kStrayLimit);
}

TEST(ReaderFrame, CrcAndCodes)
{
    const std::string frame = ReaderRequest(0xFB, 0x11, 0x20,
                                            std::string("\x00"
                                                        "ABC",
                                                        4));
    // The data's leading zero byte is read as rcd, and only ABC is left as data.
    ReaderFrame r = InspectReaderFrame(frame);
    EXPECT_TRUE(r.crcOk);
    EXPECT_EQ(r.cmd, 0xFB);
    EXPECT_EQ(r.gcd, 0x11);
    EXPECT_EQ(r.jcd, 0x20);
    EXPECT_EQ(r.rcd, 0x00);
    EXPECT_EQ(r.data, "ABC");
    std::string bad = frame;
    // Flipping the lowest bit of the last byte breaks the check value, so crcOk must turn false.
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(InspectReaderFrame(bad).crcOk);
    // CMD and two bytes: too short to mean anything.
    EXPECT_TRUE(InspectReaderFrame(ReaderRequest(0xF6, 0, 0, std::string("\x00\x00", 2))).tooShort);
    // The connection check as the reader's documents write it.
    EXPECT_EQ(ReaderRequest(0xF6, 0, 0), bytes("02000404F603E27B"));
}

TEST(FrameRules, WhatGoesToTheReaderAndWhatComesBack)
{
    struct Case
    {
        int cmd, gcd;
        bool toReader, toPos;
    };
    // Each row gives cmd, gcd, whether ForwardsToReader accepts the frame and whether PassesToPos
    // returns true. F3 goes one way only, F5 only the other, and FB with gcd 10 or 04, as well as
    // C3, go neither way.
    const Case cases[] = {
        {0xF6, 0, true, true},      {0xF3, 0, true, false},     {0xF5, 0, false, true},
        {0xFB, 0x11, true, true},   {0xFB, 0x06, true, true},   {0xFB, 0x0E, true, true},
        {0xFB, 0x10, false, false}, {0xFB, 0x04, false, false}, {0xC3, 0, false, false},
    };
    for (const Case& c : cases) {
        // jcd 0x20 and DATA are the same in every row, so only cmd and gcd decide each outcome.
        const std::string frame = ReaderRequest(c.cmd, c.gcd, 0x20, "DATA");
        EXPECT_EQ(ForwardsToReader(frame), c.toReader) << std::hex << c.cmd << " " << c.gcd;
        EXPECT_EQ(PassesToPos(c.cmd, c.gcd), c.toPos) << std::hex << c.cmd << " " << c.gcd;
    }
    EXPECT_FALSE(ForwardsToReader(bytes("02000404F603E2"))); // shorter than 8 bytes
}

TEST(ReaderInfo, HardwareInformationWithAndWithoutVanBlock)
{
    // The layout is 8 characters of model, 12 of serial and 2 of protocol, then a space and two
    // bytes. The second of these is 1 here and 0 below. The van block then holds a 4-character
    // code, a 10-character name that comes back trimmed, a 4-character key version and a
    // 2-character key kind, followed by 12 spaces before the KTC number.
    const std::string withVan = std::string("417R0006SIM00000000101 ") + '\0' + '\x01' +
                                "PX01PEXA      000122" + "            #KTC123456";
    ReaderInfo r = ParseReaderInfo(withVan);
    EXPECT_EQ(r.model, "417R0006");
    EXPECT_EQ(r.serial, "SIM000000001");
    EXPECT_EQ(r.protocol, "01");
    EXPECT_TRUE(r.hasVan);
    EXPECT_EQ(r.vanCode, "PX01");
    EXPECT_EQ(r.vanName, "PEXA");
    EXPECT_EQ(r.keyVersion, "0001");
    EXPECT_EQ(r.keyKind, "22");
    EXPECT_EQ(r.ktcNo, "#KTC123456");

    // Byte B = 0: model, serial and protocol only.
    const std::string noVan = std::string("417R0007SIM00000000201 ") + '\0' + '\0' + std::string(21, 'F');
    // Without a van block the 21 trailing F characters are ignored, and vanName and ktcNo stay
    // empty.
    r = ParseReaderInfo(noVan);
    EXPECT_EQ(r.model, "417R0007");
    EXPECT_FALSE(r.hasVan);
    EXPECT_TRUE(r.vanName.empty());
    EXPECT_TRUE(r.ktcNo.empty());
}

TEST(Keyboard, UsLayoutVirtualKeys)
{
    // Each character becomes one virtual key code plus a shift flag; the carriage return maps to
    // 13.
    const std::vector<KeyPress> keys = KeyPressesFor("/==/\r");
    const std::vector<KeyPress> want = {{191, false}, {187, false}, {187, false}, {191, false}, {13, false}};
    EXPECT_EQ(keys, want);
    // Shifted characters use the key of their unshifted partner with shift set: '?' on the key of
    // '/', '!' on '1', ')' on '0'. A lowercase letter uses the uppercase letter's code without
    // shift.
    const std::vector<KeyPress> shifted = KeyPressesFor("A?!)~a_");
    const std::vector<KeyPress> want2 = {{'A', true}, {191, true},  {'1', true}, {'0', true},
                                         {192, true}, {'A', false}, {189, true}};
    EXPECT_EQ(shifted, want2);
    // jcd 0x09 with data Y and jcd 0x28 with data 3 give texts ending in a carriage return. Data 2
    // and 1 give an empty string, meaning nothing is typed.
    EXPECT_EQ(KeyboardTextFor(0x09, "Y"), "/==/\r");
    EXPECT_EQ(KeyboardTextFor(0x09, "2"), "");
    EXPECT_EQ(KeyboardTextFor(0x28, "3"), "/--/\r");
    EXPECT_EQ(KeyboardTextFor(0x28, "1"), "");
}

TEST(LoaderPackets, LayoutAndChecksum)
{
    const std::string start = FirmwarePacket(kStartPacket);
    ASSERT_EQ(start.size(), kPacketSize);
    // The start packet is kPacketSize bytes: 256 bytes of 0xFF filler, then 0xAA and 0x11 at
    // offsets 256 and 257, with the checksum at 263.
    EXPECT_EQ(start.substr(0, 256), std::string(256, '\xFF'));
    EXPECT_EQ(static_cast<unsigned char>(start[256]), 0xAA);
    EXPECT_EQ(static_cast<unsigned char>(start[257]), 0x11);
    EXPECT_EQ(static_cast<unsigned char>(start[263]), 0xBB); // (255 x 256 + 0xAA + 0x11) mod 256

    // The third block of a 513-byte file: one byte and 255 x 0xFF, block number low byte first.
    const std::string data = FirmwarePacket(kDataPacket, 0x01020304, "Z");
    // A one-byte payload fills the first of 256 data bytes, and the other 255 are padded with
    // 0xFF. The block number sits at offset 258 low byte first, followed by a zero byte.
    EXPECT_EQ(data[0], 'Z');
    EXPECT_EQ(data.substr(1, 255), std::string(255, '\xFF'));
    EXPECT_EQ(data.substr(258, 5), std::string("\x04\x03\x02\x01\x00", 5));
    unsigned sum = 0;
    // The last byte, at offset 263, is the low byte of the sum of bytes 0 to 262.
    for (size_t i = 0; i < 263; ++i)
        sum += static_cast<unsigned char>(data[i]);
    EXPECT_EQ(static_cast<unsigned char>(data[263]), sum & 0xFF);
    // Codes other than data carry block number 0.
    EXPECT_EQ(FirmwarePacket(kEndPacket, 7).substr(258, 4), std::string(4, '\0'));
    EXPECT_EQ(LoaderEntryFrame(), bytes("020006"
                                        "04FB110603"
                                        "99A3"));
}

TEST(LoaderPackets, AnswersAreRecognisedAtTheStart)
{
    struct Case
    {
        const char* hexText;
        LoaderAnswer answer;
        size_t used;
    };
    // Each row gives the input bytes, the answer ClassifyLoaderAnswer must find at their start and
    // how many bytes it reports as used. The trailing AA after a block confirmation is left
    // unused, and an incomplete frame or a two-byte prefix gives None with 0 used.
    const Case cases[] = {
        {"060606", LoaderAnswer::Ack, 3},
        {"FFF10000", LoaderAnswer::Ready, 4},
        {"01010101", LoaderAnswer::StartOk, 4},
        {"02020202AA", LoaderAnswer::BlockOk, 4},
        {"04040404", LoaderAnswer::EndOk, 4},
        {"A877FFFF", LoaderAnswer::VerifyErr, 4},
        {"02000404F603E27B", LoaderAnswer::Frame, 8},
        {"020004", LoaderAnswer::None, 0},
        {"0202", LoaderAnswer::None, 0},
    };
    for (const Case& c : cases) {
        // used starts at 99, so a None result that left it unset would fail the check against 0.
        size_t used = 99;
        EXPECT_EQ(ClassifyLoaderAnswer(bytes(c.hexText), &used), c.answer) << c.hexText;
        EXPECT_EQ(used, c.used) << c.hexText;
    }
}

TEST(UpgradeServer, AnswerAndBlocks)
{
    // A digits-only answer yields a block count and a size. An answer whose leading zeros are
    // followed by text is taken as no firmware, and the text is kept. A non-digit in the leading
    // part, or an answer too short, yields nothing.
    auto a = ParseFwAnswer("000300000700");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->blocks, 3);
    EXPECT_EQ(a->size, 700);
    a = ParseFwAnswer("0000NO FIRMWARE");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->noFirmware);
    EXPECT_EQ(a->text, "NO FIRMWARE");
    EXPECT_FALSE(ParseFwAnswer("00x1"));
    EXPECT_FALSE(ParseFwAnswer("01"));

    const std::string answer = "000100000003\x03";
    // The answer frame is STX, the payload and ETX, then an LRC computed over the payload together
    // with ETX.
    const std::string framed = "\x02" + answer + std::string(1, static_cast<char>(common::Lrc(answer)));
    // Without its last byte the frame is Incomplete rather than Bad, so a caller waits for more
    // bytes.
    FwUnit u = ParseFwAnswerFrame(framed.substr(0, framed.size() - 1));
    EXPECT_EQ(u.status, FwStatus::Incomplete);
    u = ParseFwAnswerFrame(framed + "rest");
    ASSERT_EQ(u.status, FwStatus::Complete);
    // Bytes after the frame are left alone, and size gives only the frame's own length, so a
    // caller can consume exactly that much.
    EXPECT_EQ(u.size, framed.size());
    EXPECT_EQ(u.payload, "000100000003");
    std::string badLrc = framed;
    badLrc.back() ^= 1;
    EXPECT_EQ(ParseFwAnswerFrame(badLrc).status, FwStatus::Bad);

    // Block: STX, LEN, SEQ, data, ETX, LRC over LEN..ETX.
    std::string block = std::string("\x00\x03\x05", 3) + "abc" + "\x03";
    block = "\x02" + block + std::string(1, static_cast<char>(common::Lrc(block)));
    // Five bytes hold only the header and the first data byte, so the block is Incomplete.
    u = ParseFwBlock(block.substr(0, 5));
    EXPECT_EQ(u.status, FwStatus::Incomplete);
    u = ParseFwBlock(block + "\xFF");
    ASSERT_EQ(u.status, FwStatus::Complete);
    EXPECT_EQ(u.size, block.size());
    EXPECT_EQ(u.seq, 5);
    EXPECT_EQ(u.payload, "abc");
    std::string corrupt = block;
    // Byte 5 is a data byte, so changing it breaks the LRC and makes the block Bad.
    corrupt[5] = 'X';
    EXPECT_EQ(ParseFwBlock(corrupt).status, FwStatus::Bad);
    EXPECT_EQ(ParseFwBlock(bytes("02FFFF00")).status, FwStatus::Bad); // longer than any block
    // Four 0xFF bytes form a complete unit of their own that marks the end.
    u = ParseFwBlock(bytes("FFFFFFFF"));
    EXPECT_EQ(u.status, FwStatus::Complete);
    EXPECT_TRUE(u.end);
}

TEST(UpgradeServer, RequestBody)
{
    const std::string body = FwRequestBody("SER1", "417R0006", "202612130930", "A1B2C3D4");
    // Fields are separated by 0x1C: a fixed prefix, the serial, the model, OPEN, then the
    // timestamp and terminal id run together. These are followed by 16 spaces, a newline and ETX.
    EXPECT_EQ(body, std::string("PEXA000\x1CSER1\x1C"
                                "417R0006\x1COPEN\x1C"
                                "202612130930A1B2C3D4") +
                        std::string(16, ' ') + "\n\x03");
}
