// The INI reader, the key table, the log settings, the log file and its retention.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "relay_log.h"
#include "settings.h"
#include "test_support.h"

using namespace vanrelay;

TEST(RelayIni, ProfileRules)
{
    // Mixes CRLF and LF lines, padded keys and values, and a section name in another case.
    const IniFile ini = IniFile::parse("; comment\r\n"
                                       "[Local_Log]\r\n"
                                       "  log_date = 7 \r\n"
                                       "LOG_WIN=1abc\r\n"
                                       "LOG_DATE=9\r\n" // the first entry wins
                                       "EMPTY=\r\n"
                                       "QUOTED=\" a b \"\r\n"
                                       "BAD=x1\r\n"
                                       "[OTHER]\nLOG_DATE=3\n");
    // Sections and keys match case-insensitively and surrounding spaces are trimmed, so "
    // log_date = 7 " gives 7 and the later LOG_DATE=9 is ignored.
    EXPECT_EQ(ini.intValue("LOCAL_LOG", "LOG_DATE", -1), 7);
    // intValue reads leading digits: "1abc" gives 1, while "x1" has none and returns the default
    // -5.
    EXPECT_EQ(ini.intValue("LOCAL_LOG", "LOG_WIN", 0), 1);
    EXPECT_EQ(ini.intValue("LOCAL_LOG", "BAD", -5), -5);
    EXPECT_EQ(ini.intValue("LOCAL_LOG", "MISSING", 42), 42);
    EXPECT_EQ(ini.value("LOCAL_LOG", "EMPTY"), std::string());
    // Surrounding quotes are removed; the spaces inside them are kept.
    EXPECT_EQ(ini.value("LOCAL_LOG", "QUOTED"), std::string(" a b "));
    EXPECT_EQ(ini.intValue("other", "LOG_DATE", 0), 3);
}

TEST(RelayFolder, FollowsEnvironment)
{
    ::setenv("QUENTOR_LOG_DIR", "/tmp/q-here/", 1);
    // The order tried is QUENTOR_LOG_DIR with its trailing slash dropped, then
    // XDG_STATE_HOME/Quentor_log, then HOME/.local/state/Quentor_log.
    EXPECT_EQ(quentorFolder(), "/tmp/q-here");
    ::unsetenv("QUENTOR_LOG_DIR");
    ::setenv("XDG_STATE_HOME", "/tmp/xdg-state", 1);
    EXPECT_EQ(quentorFolder(), "/tmp/xdg-state/Quentor_log");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "/tmp/some-home", 1);
    EXPECT_EQ(quentorFolder(), "/tmp/some-home/.local/state/Quentor_log");
}

TEST(RelayKeyTable, ValidAndBrokenValues)
{
    std::string good = "[QNT_KEY]\n";
    for (int i = 0; i < 10; ++i)
        good += "KEY_" + std::to_string(i) + "=TESTKEY-VALUE-0" + std::to_string(i) + "\n";
    const KeyLoad ok = parseKeyTable(good);
    ASSERT_TRUE(ok.table);
    EXPECT_EQ(std::string(ok.table->keys[3].begin(), ok.table->keys[3].end()), "TESTKEY-VALUE-03");

    struct Case
    {
        std::string from, to, problem;
    };
    // Each case breaks one entry; the load then gives no table and exactly one problem, naming
    // that key.
    const Case cases[] = {
        {"KEY_3=TESTKEY-VALUE-03\n", "", "KEY_3"},                           // missing
        {"KEY_5=TESTKEY-VALUE-05", "KEY_5=SHORT", "KEY_5"},                  // not 16 characters
        {"KEY_0=TESTKEY-VALUE-00", "KEY_0=TESTKEY-VALUE-000", "KEY_0"},      // 17 characters
        {"KEY_9=TESTKEY-VALUE-09", "KEY_9=TESTKEY-VALU\xC7\xD1-9", "KEY_9"}, // not ASCII
    };
    for (const Case& c : cases) {
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        const KeyLoad bad = parseKeyTable(text);
        EXPECT_FALSE(bad.table) << c.problem;
        ASSERT_EQ(bad.problems.size(), 1u) << c.problem;
        EXPECT_EQ(bad.problems[0], c.problem);
    }
    // Empty text lacks all ten keys, so there are ten problems.
    const KeyLoad none = parseKeyTable("");
    EXPECT_EQ(none.problems.size(), 10u);
}

TEST(RelayKeyTable, FileInQuentorFolder)
{
    test::QuentorFolder folder;
    const KeyLoad missing = loadKeyTable(folder.path());
    ASSERT_EQ(missing.problems.size(), 1u);
    // A missing file is reported once, by file name, not as ten missing keys.
    EXPECT_EQ(missing.problems[0], "QntRelayKey.INI");
    folder.installDevKeys();
    EXPECT_TRUE(loadKeyTable(folder.path()).table);
}

TEST(RelayLogRetention, DateArithmetic)
{
    CivilDate d;
    EXPECT_TRUE(parseLogFileName("vanrelay_20260301.LOG", d));
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 1);
    // The name must be exactly vanrelay_YYYYMMDD.LOG: a seven-digit date, month 13, lower-case
    // extension or name, a letter in the date, and a trailing suffix all fail.
    for (const char* bad : {"vanrelay_2026030.LOG", "vanrelay_20261301.LOG", "vanrelay_20260301.log",
                            "Vanrelay_20260301.LOG", "vanrelay_2026030x.LOG", "vanrelay_20260301.LOG.bak"})
        EXPECT_FALSE(parseLogFileName(bad, d)) << bad;

    const CivilDate today{2026, 3, 1};
    // Across a month end in a leap-less February: 2026-02-26 is three days before 2026-03-01.
    EXPECT_FALSE(logFileExpired({2026, 2, 26}, today, 3)); // exactly three days old stays
    // A file expires only when older than the day count; 2026-02-25 is four days back.
    EXPECT_TRUE(logFileExpired({2026, 2, 25}, today, 3));
    // Zero or negative retention never expires anything.
    EXPECT_FALSE(logFileExpired({2000, 1, 1}, today, 0));
    EXPECT_FALSE(logFileExpired({2000, 1, 1}, today, -1));
    EXPECT_EQ(daysFromCivil({1970, 1, 1}), 0);
    // 2024 is a leap year, so 28 Feb to 1 Mar spans two days.
    EXPECT_EQ(daysFromCivil({2024, 3, 1}) - daysFromCivil({2024, 2, 28}), 2);
}

namespace {
std::string logName(const CivilDate& d)
{
    char name[64];
    std::snprintf(name, sizeof name, "vanrelay_%04d%02d%02d.LOG", d.year, d.month, d.day);
    return name;
}
CivilDate daysAgo(int n)
{
    // Subtracts n whole days of seconds from now, then converts in local time.
    const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(n) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}
} // namespace

TEST(RelayLogRetention, PassAtConfigure)
{
    struct Case
    {
        std::string settings;
        bool oldRemoved;
    };
    // The old file is five days back and the kept one two. With LOG_DATE=3 only the five-day file
    // goes, and the .TXT file never matches the name pattern.
    const Case cases[] = {
        {"[LOCAL_LOG]\nLOG_DATE=3\n", true},
        {"[LOCAL_LOG]\nLOG_DATE=0\n", false},
        {"", false},                                     // default -1 keeps all
        {"[LOCAL_LOG]\nLOG_DATE=3\nLOG_WIN=1\n", false}, // no log files, no pass
    };
    for (const Case& c : cases) {
        test::QuentorFolder folder;
        folder.write("QntSignOcx.INI", c.settings);
        const std::string old = logName(daysAgo(5));
        const std::string kept = logName(daysAgo(2));
        folder.write(old, "x\n");
        folder.write(kept, "x\n");
        folder.write("vanrelay_19990101.TXT", "x\n");
        RelayLog log;
        log.configure(folder.path());
        EXPECT_EQ(std::filesystem::exists(folder.file(old)), !c.oldRemoved) << c.settings;
        EXPECT_TRUE(std::filesystem::exists(folder.file(kept)));
        EXPECT_TRUE(std::filesystem::exists(folder.file("vanrelay_19990101.TXT")));
    }
}

TEST(RelayLogFile, LevelsAndSwitch)
{
    test::QuentorFolder folder;
    RelayLog log;
    log.configure(folder.path());
    // With default settings, diagnostic lines are written.
    log.write(LogLevel::Diagnostic, "szIp [%s] Port[%d]", "127.0.0.1", 9);
    log.write(LogLevel::Failure, "Data Recv error");
    const std::string today = folder.read(logName(daysAgo(0)));
    EXPECT_NE(today.find("szIp [127.0.0.1] Port[9]"), std::string::npos);
    EXPECT_NE(today.find("Data Recv error"), std::string::npos);
    EXPECT_EQ(today.front(), '[');

    folder.write("QntSignOcx.INI", "[LOCAL_LOG]\nLOG_LEVEL=0\n");
    // Today's file is removed before each reconfigure, so each read sees only that stage's lines.
    std::filesystem::remove(folder.file(logName(daysAgo(0))));
    log.configure(folder.path());
    log.write(LogLevel::Diagnostic, "diagnostic line");
    log.write(LogLevel::Failure, "failure line");
    const std::string quiet = folder.read(logName(daysAgo(0)));
    EXPECT_EQ(quiet.find("diagnostic line"), std::string::npos);
    EXPECT_NE(quiet.find("failure line"), std::string::npos);

    folder.write("QntSignOcx.INI", "[LOCAL_LOG]\nLOG_WIN=1\n");
    std::filesystem::remove(folder.file(logName(daysAgo(0))));
    log.configure(folder.path());
    log.write(LogLevel::Failure, "failure line");
    // LOG_WIN=1 writes no log file at all.
    EXPECT_FALSE(std::filesystem::exists(folder.file(logName(daysAgo(0)))));
}
