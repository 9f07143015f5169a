/*
 * Tests the text-file, registry, serial-port and version helpers, each inside a TempEnv that gives
 * it its own root folder. They cover write modes, file and folder permissions, the default log and
 * its debug switch, lines written from several threads, registry paths and roots, port sorting and
 * version lookup.
 */
#include "common/files.h"
#include "common/ini.h"
#include "common/sysinfo.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace common;

TEST(TextFiles, ModesAndMissingFiles)
{
    TempEnv env;
    const std::string f = env.root() + "/a.txt";
    // A missing file reads as empty rather than failing.
    EXPECT_EQ(ReadTextFile(f), "");
    ASSERT_TRUE(WriteTextFile("one", f, "N"));
    ASSERT_TRUE(WriteTextFile("two", f, "A"));
    EXPECT_EQ(ReadTextFile(f), "onetwo");
    // WriteLog ends each line with "\r\n", unlike WriteTextFile.
    ASSERT_TRUE(WriteLog("only", f, "N")); // mode N on an existing file leaves only the new line
    EXPECT_EQ(ReadTextFile(f), "only\r\n");
    EXPECT_FALSE(WriteTextFile("x", env.root() + "/no/such/dir/f.txt", "N"));
    // A missing folder and an empty path both make writing fail instead of creating anything.
    EXPECT_FALSE(WriteTextFile("x", "", "N"));
}

TEST(TextFiles, NewFilesAreTheOwnersWhateverTheUmask)
{
    TempEnv env;
    // With the umask cleared, the expected 0600 files and 0700 folders can only come from the
    // modes the code sets itself.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(WriteTextFile("one", env.root() + "/record.txt", "N"));
    // WriteLog without a path writes under the root's Log folder, which the second loop checks.
    ASSERT_TRUE(WriteLog("line"));
    ASSERT_TRUE(IniWriteString("DATA", "KEY", "value", env.root() + "/SETUP/new.ini"));
    ::umask(old);
    for (const char* name : {"/record.txt", "/SETUP/new.ini"}) {
        struct stat st = {};
        ASSERT_EQ(::stat((env.root() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    for (const char* name : {"/Log", "/SETUP"}) {
        struct stat st = {};
        ASSERT_EQ(::stat((env.root() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }
}

TEST(TextFiles, DefaultLogAndDebugSwitch)
{
    TempEnv env;
    ASSERT_TRUE(WriteLog("hello"));
    EXPECT_TRUE(DirectoryExists(env.root() + "/Log"));
    // With the switch off DebugLog writes nothing and returns false; it is reset at the end so
    // later tests start with it off.
    SetDebugLog("N");
    EXPECT_FALSE(DebugLog("hidden"));
    SetDebugLog("Y");
    EXPECT_TRUE(DebugLog("shown"));
    SetDebugLog("N");
}

TEST(TextFiles, ConcurrentWritersNeverInterleaveInsideALine)
{
    TempEnv env;
    const std::string f = env.root() + "/log.txt";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                WriteLog(std::string(50, static_cast<char>('a' + t)), f, "A");
        });
    for (auto& th : threads)
        th.join();
    std::ifstream in(f, std::ios::binary);
    std::string line;
    int lines = 0;
    // getline removes only '\n', so each line is 50 letters plus '\r'; the first byte differing
    // from the first letter must be that '\r', at index 50.
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 51u);
        EXPECT_EQ(line.find_first_not_of(line[0]), 50u);
        ++lines;
    }
    // Four threads writing 200 lines each give 800 lines.
    EXPECT_EQ(lines, 800);
}

TEST(Registry, ReadWriteThroughTheStandIn)
{
    TempEnv env;
    EXPECT_EQ(RegReadString(2, "\\SOFTWARE\\PEXA\\TAVOR\\", "HWND"), "");
    EXPECT_EQ(RegReadInt(2, "\\SOFTWARE\\PEXA\\TAVOR\\", "HWND"), 0);
    EXPECT_EQ(RegWriteString(2, "\\SOFTWARE\\PEXA\\TAVOR\\", "NAME", "gate"), 0);
    // Key paths match whatever their case and leading or trailing backslashes, and value names
    // match in any case.
    EXPECT_EQ(RegWriteInt(2, "SOFTWARE\\pexa\\tavor", "HWND", 1234), 0);
    EXPECT_EQ(RegReadString(2, "software\\PEXA\\TAVOR", "name"), "gate");
    EXPECT_EQ(RegReadInt(2, "\\SOFTWARE\\PEXA\\TAVOR\\", "HWND"), 1234);
    EXPECT_EQ(RegReadString(3, "\\SOFTWARE\\PEXA\\TAVOR\\", "NAME"), ""); // roots kept apart
    // A root number outside those accepted gives -1.
    EXPECT_EQ(RegWriteString(9, "X", "Y", "Z"), -1);
}

TEST(SerialPorts, SortedByNumber)
{
    EXPECT_EQ(SortPortNames({"COM10", "COM2"}), (std::vector<std::string>{"2", "10"}));
    // Blanks are trimmed, while names without a COM prefix or with no number are dropped.
    EXPECT_EQ(SortPortNames({"COM3", " COM1 ", "LPT1", "COMx"}), (std::vector<std::string>{"1", "3"}));
}

TEST(Version, ValueOrNotAvailable)
{
    VersionBlock b;
    b.values.emplace_back("FileVersion", "1.0.0.0");
    EXPECT_EQ(VersionValue("FileVersion", b), "1.0.0.0");
    EXPECT_EQ(VersionValue("Comments", b), " Comments not available");
    std::array<std::string, 10> info;
    ASSERT_TRUE(GetVersionInfo(info, "orvantis"));
    // Index 2 follows the order of platform::kVersionNames.
    EXPECT_FALSE(info[2].empty());
}
