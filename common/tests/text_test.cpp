#include "common/text.h"
#include "common/wipe.h"
#include "platform/cp949.h"

#include <gtest/gtest.h>

using namespace common;

TEST(CutToken, CutsAtFirstSeparatorAndLeavesTheRest)
{
    struct Case
    {
        std::string in, sep, token, rest;
    };
    const Case cases[] = {
        {"A^B", "^", "A", "B"},     {"A", "^", "A", ""}, {"^B", "^", "", "B"},
        {"A^B^C", "^", "A", "B^C"}, {"", "^", "", ""},   {"key=value;x", "=", "key", "value;x"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(CutToken(text, c.sep), c.token) << c.in;
        EXPECT_EQ(text, c.rest) << c.in;
    }
}

TEST(TextHelpers, PositionsCountsAndReplacement)
{
    EXPECT_EQ(NthPos("^", "a^b^c", 1), 2);
    EXPECT_EQ(NthPos("^", "a^b^c", 2), 4);
    EXPECT_EQ(NthPos("^", "a^b^c", 3), 0);
    EXPECT_EQ(CountChar("a^b^c", '^'), 2);
    EXPECT_EQ(RemoveChar("1,234,000", ','), "1234000");
    EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "a");
    EXPECT_EQ(ReplaceAll("x-y-z", "-", "--"), "x--y--z"); // would loop forever if repeated
    EXPECT_EQ(ReplaceAll("abc", "", "z"), "abc");
    EXPECT_EQ(RepeatChar(3, '*'), "***");
    EXPECT_EQ(RepeatChar(-1, '*'), "");
}

TEST(TextHelpers, Padding)
{
    EXPECT_EQ(PadRight("AB", 4, ' '), "AB  ");
    EXPECT_EQ(PadLeft("1", 3, '0'), "001");
    EXPECT_EQ(PadRight("ABCDEF", 3, ' '), "ABC");
    EXPECT_EQ(PadLeft("12345", 3, '0'), "345");
    EXPECT_EQ(PadLeft("12", 0, '0'), "");
}

TEST(TextHelpers, StrToIntTrim)
{
    EXPECT_EQ(StrToIntTrim(" 42 ", 7), 42);
    EXPECT_EQ(StrToIntTrim("-3", 7), -3);
    EXPECT_EQ(StrToIntTrim("4x", 7), 7);
    EXPECT_EQ(StrToIntTrim("", 7), 7);
    EXPECT_EQ(StrToIntTrim("99999999999", 7), 7);
}

TEST(Hex, PairsBytesAndDollarHex)
{
    EXPECT_EQ(HexPairToInt("1a"), 26);
    EXPECT_EQ(HexPairToInt(""), 0);
    EXPECT_EQ(HexPairToInt("F"), 0); // the missing character is a zero byte, not a digit
    EXPECT_EQ(HexPairToInt("zz"), 0);
    EXPECT_EQ(HexToBytes("0102ff7"), std::string("\x01\x02\xff", 3));
    EXPECT_EQ(BytesToHex(std::string("\x00\xab\x10", 3)), "00AB10");
    EXPECT_EQ(DollarHexDecode("$4142"), "AB");
    EXPECT_EQ(DollarHexDecode("4142"), "4142");
}

TEST(Bcd, BothDirections)
{
    EXPECT_EQ(BcdToInt(std::string("\x12\x34", 2)), 1234);
    EXPECT_EQ(BcdToInt(""), 0);
    EXPECT_EQ(DigitsToBcd("1234"), std::string("\x12\x34", 2));
    EXPECT_EQ(DigitsToBcd("123"), std::string("\x01\x23", 2)); // leading blank -> zero nibble
    EXPECT_EQ(BcdToInt(DigitsToBcd("0050000")), 50000);
}

TEST(Dates, ParseAndDayNames)
{
    const Ymd d = ParseYmd("20261213");
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.month, 12);
    EXPECT_EQ(d.day, 13);
    const Ymd bad = ParseYmd("20260230"); // no such day: the current date instead
    EXPECT_GE(bad.year, 2024);
    EXPECT_EQ(DayNameText("20261213", 0), "1"); // a Sunday
    EXPECT_EQ(DayNameText("20261214", 0), "2");
    EXPECT_EQ(platform::cp949ToUtf8(DayNameText("20261213", 1)), "일");
    EXPECT_EQ(platform::cp949ToUtf8(DayNameText("20261219", 2)), "7토");
}

TEST(Wipe, OverwritesAndEmpties)
{
    std::string secret = "9410123456789012";
    char* data = secret.data();
    const size_t n = secret.size();
    WipeString(secret);
    EXPECT_TRUE(secret.empty());
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(data[i], '\0');
    unsigned char buf[4] = {1, 2, 3, 4};
    WipeBuffer(buf, sizeof buf);
    for (unsigned char b : buf)
        EXPECT_EQ(b, 0);
    WipeBuffer(nullptr, 10); // ignored
}
