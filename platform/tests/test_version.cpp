#include "platform/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(Version, ProgramsCarryTheirBlock)
{
    for (const char* program : {"orvantis", "readergate", "updater", "pexa", "vanbridge", "vanrelay"}) {
        platform::VersionInfo info;
        ASSERT_TRUE(platform::versionInfo(program, &info)) << program;
        EXPECT_EQ(info.values[0], "Orvantis");
        EXPECT_FALSE(info.values[1].empty());
        EXPECT_TRUE(std::regex_match(info.values[2], std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << info.values[2];
        EXPECT_EQ(info.values[3], program);
        EXPECT_EQ(info.values[8], info.values[2]);
    }
    platform::VersionInfo agent;
    platform::versionInfo("orvantis", &agent);
    EXPECT_EQ(agent.values[1], "Orvantis payment agent");
    // An unknown program returns false, even when no output block is given.
    EXPECT_FALSE(platform::versionInfo("notepad", nullptr));
}

} // namespace
