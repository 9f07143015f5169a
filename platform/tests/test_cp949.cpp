#include "platform/cp949.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Cp949, ConvertsBothWays)
{
    struct Case
    {
        std::string utf8;
        std::string cp949;
    } cases[] = {
        {"", ""},
        {"REQ=D1^1004", "REQ=D1^1004"},
        {"\xED\x95\x9C\xEA\xB8\x80", "\xC7\xD1\xB1\xDB"}, // Hangul from the KS X 1001 set
        {"\xEB\x98\xA0", "\x8C\x63"},                     // a syllable only the extended code page has
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::utf8ToCp949(c.utf8), c.cp949);
        EXPECT_EQ(platform::cp949ToUtf8(c.cp949), c.utf8);
    }
}

TEST(Cp949, BadInputIsReplacedNotFatal)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        std::string in;
        std::string out;
    } toCp949[] = {
        {"x\xF0\x9F\x98\x80y", "x?y"}, // no CP949 form: one '?' for the whole character
        {"\xFFz", "?z"},               // not UTF-8
        {"ok\xED\x95", "ok?"},         // cut off at the end
        {"\xC0\xAF", "??"},            // overlong form
    };
    for (const auto& c : toCp949)
        EXPECT_EQ(platform::utf8ToCp949(c.in), c.out);
    EXPECT_EQ(platform::cp949ToUtf8("\xFF"
                                    "A"),
              fffd + "A");
    EXPECT_EQ(platform::cp949ToUtf8("A\xC7"), "A" + fffd); // lead byte without its trail

    // Every byte string converts without harm.
    std::string all;
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 256; j += 17)
            all += {static_cast<char>(i), static_cast<char>(j)};
    EXPECT_FALSE(platform::cp949ToUtf8(all).empty());
    EXPECT_FALSE(platform::utf8ToCp949(all).empty());
}

TEST(Cp949, ThreadsConvertAtOnce)
{
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&bad, t] {
            for (int i = 0; i < 500; ++i)
                if (platform::cp949ToUtf8(platform::utf8ToCp949("\xED\x95\x9C\xEA\xB8\x80")) !=
                    "\xED\x95\x9C\xEA\xB8\x80")
                    ++bad[t];
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

} // namespace
