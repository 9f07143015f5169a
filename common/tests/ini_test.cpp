#include "common/files.h"
#include "common/ini.h"
#include "test_env.h"

#include <QSettings>
#include <QString>

#include <gtest/gtest.h>

using namespace common;

TEST(IniText, LookupIsCaseInsensitiveAndTolerant)
{
    const std::string content = "garbage line without equals\r\n"
                                "; comment=1\r\n"
                                "[Setup]\r\n"
                                "  Van_Code = PEXA  \r\n"
                                "=no key\r\n"
                                "QUOTED=\"a b\"\r\n"
                                "[broken\r\n"
                                "[Other]\r\n"
                                "VAN_CODE=VEL\r\n";
    std::string v;
    ASSERT_TRUE(IniLookup(content, "SETUP", "van_code", &v));
    EXPECT_EQ(v, "PEXA");
    ASSERT_TRUE(IniLookup(content, "setup", "QUOTED", &v));
    EXPECT_EQ(v, "a b");
    ASSERT_TRUE(IniLookup(content, "OTHER", "van_code", &v));
    EXPECT_EQ(v, "VEL");
    EXPECT_FALSE(IniLookup(content, "Setup", "MISSING", &v));
    EXPECT_FALSE(IniLookup(content, "Nope", "VAN_CODE", &v));
}

TEST(IniText, UpdateKeepsOtherLinesAndCp949Bytes)
{
    const std::string korean = "\xC4\xAB\xB5\xE5"; // CP949 bytes kept as they are
    std::string c = "; head\r\n[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\n";
    c = IniUpdate(c, "a", "x", "3");
    c = IniUpdate(c, "A", "NEW", korean);
    c = IniUpdate(c, "C", "Z", "9");
    EXPECT_EQ(c, "; head\r\n[A]\r\nx=3\r\nNEW=" + korean + "\r\n\r\n[B]\r\nY=2\r\n[C]\r\nZ=9\r\n");
}

TEST(IniFile, WriteThroughAndReadBack)
{
    TempEnv env;
    const std::string file = env.root() + "/SETUP/OPTION.ini";
    EXPECT_EQ(IniReadString("SETUP", "PORT", file, "dflt"), "dflt"); // missing file
    ASSERT_TRUE(IniWriteString("SETUP", "PORT", "3", file));         // creates the folder too
    ASSERT_TRUE(IniWriteString("SETUP", "NAME", "shop 1", file));
    ASSERT_TRUE(IniWriteString("SHOP1", "TID", "1234567890", file));
    EXPECT_EQ(IniReadString("setup", "port", file, ""), "3");
    EXPECT_EQ(IniSections(file), "SETUP\r\nSHOP1\r\n");
    // Line breaks in a value would corrupt the file: refused, file untouched.
    EXPECT_FALSE(IniWriteString("SETUP", "PORT", "4\r\nEVIL=1", file));
    EXPECT_EQ(IniReadString("SETUP", "PORT", file, ""), "3");

    // An ordinary INI reader sees the same sections, keys and values.
    QSettings qs(QString::fromStdString(file), QSettings::IniFormat);
    EXPECT_EQ(qs.value(QStringLiteral("SETUP/PORT")).toString(), QStringLiteral("3"));
    EXPECT_EQ(qs.value(QStringLiteral("SETUP/NAME")).toString(), QStringLiteral("shop 1"));
    EXPECT_EQ(qs.value(QStringLiteral("SHOP1/TID")).toString(), QStringLiteral("1234567890"));
}

TEST(IniFile, SetupIniMeansTheProgramFolder)
{
    TempEnv env;
    ASSERT_TRUE(IniWriteString("S", "K", "V", "setup.ini"));
    EXPECT_EQ(ReadTextFile(env.root() + "/setup.ini"), "[S]\r\nK=V\r\n");
    EXPECT_EQ(IniPath("SETUP\\SHOP.ini"), env.root() + "/SETUP/SHOP.ini");
}

TEST(IniText, ValuesKeepLeadingControlCharacters)
{
    // Only blanks and tabs are trimmed: a BIN table stored as a value starts with STX.
    std::string v;
    ASSERT_TRUE(IniLookup("[BIN]\r\nDATA= \x02"
                          "0001ABC\x03 \r\n",
                          "BIN", "DATA", &v));
    EXPECT_EQ(v, "\x02"
                 "0001ABC\x03");
}
