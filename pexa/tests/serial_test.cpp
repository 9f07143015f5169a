// The request serial kept in PEXA_SERIAL: one more on every call, back to 1
// after 99999999, and the file holds exactly the last number given out.

#include "pexa/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class Serial : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("pexa-serial-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        setenv("PEXA_LIB_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PEXA_LIB_DIR");
        std::filesystem::remove_all(dir);
    }
    void Store(const std::string& text) { std::ofstream(dir / "PEXA_SERIAL", std::ios::binary) << text; }
    std::string Stored() const
    {
        std::ifstream in(dir / "PEXA_SERIAL", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir;
};

TEST_F(Serial, CountsUpAndWrapsWithTheFileHoldingTheLastNumber)
{
    EXPECT_EQ(pexa::settings::NextSerial(), "00000001"); // no file yet
    EXPECT_EQ(pexa::settings::NextSerial(), "00000002");
    EXPECT_EQ(Stored(), "2");
    Store("99999998");
    EXPECT_EQ(pexa::settings::NextSerial(), "99999999");
    // The shorter number replaces the longer one whole.
    EXPECT_EQ(pexa::settings::NextSerial(), "00000001");
    EXPECT_EQ(Stored(), "1");
    EXPECT_EQ(pexa::settings::NextSerial(), "00000002");
}

} // namespace
