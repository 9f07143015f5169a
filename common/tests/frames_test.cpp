#include "common/frames.h"
#include "common/text.h"

#include <gtest/gtest.h>

using namespace common;

TEST(Crc, KnownValues)
{
    EXPECT_EQ(BytesToHex(Crc16Device("abc")), "EE60");
    EXPECT_EQ(BytesToHex(Crc16Device(std::string("\x00\x04\x04\xF6\x03", 5))), "E27B");
    EXPECT_EQ(Crc16Device(""), std::string(2, '\0'));
    EXPECT_EQ(BytesToHex(Crc16Umts("abc")), "CADB");
    EXPECT_EQ(Crc16UmtsValue("123456789"), 0xFEE8); // the public CRC-16/UMTS check value
    EXPECT_EQ(Lrc(std::string("\x01\x02\x04", 3)), 0x07);
    EXPECT_EQ(Lrc(""), 0);
}

TEST(Frames, FirstFormat)
{
    // Command F6 with no data: the worked example of the terminal link.
    EXPECT_EQ(BytesToHex(BuildFrameP0("\xF6", "")), "02000404F603E27B");
    const std::string f = BuildFrameP0("AB", "xyz");
    ASSERT_EQ(f.size(), 1u + 2 + 1 + 2 + 3 + 1 + 2);
    EXPECT_EQ(f[1], 0);
    EXPECT_EQ(f[2], 7); // data length + 4
    EXPECT_EQ(f.substr(f.size() - 2), Crc16Device(f.substr(1, f.size() - 3)));
}

TEST(Frames, SecondFormatSequenceWraps)
{
    SetFrameSequence(0);
    std::string f = BuildFrameP1("K", "12");
    EXPECT_EQ(BytesToHex(f.substr(0, 11)), "02010B010E014B00023132");
    EXPECT_EQ(static_cast<unsigned char>(f.back()), 0x03);
    EXPECT_EQ(f.substr(11, 2), Crc16Umts(f.substr(1, 10)));
    EXPECT_EQ(static_cast<unsigned char>(BuildFrameP1("", "")[6]), ' '); // empty command: a blank
    SetFrameSequence(254);
    EXPECT_EQ(static_cast<unsigned char>(BuildFrameP1("K", "")[1]), 255);
    EXPECT_EQ(static_cast<unsigned char>(BuildFrameP1("K", "")[1]), 1); // after 255 comes 1, never 0
}
