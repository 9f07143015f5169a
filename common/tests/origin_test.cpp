#include "common/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(WebOrigin, AcceptsOriginsAndWritesThemInOneForm)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://pos.example.com", "https://pos.example.com"},
        {"HTTPS://POS.Example.COM/", "https://pos.example.com"},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"http://localhost:80", "http://localhost"},
        {"https://shop.example.com:443/", "https://shop.example.com"},
        {"https://shop.example.com:8443", "https://shop.example.com:8443"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"http://xn--9n3b.example", "http://xn--9n3b.example"},
        {"http://a-b.c1", "http://a-b.c1"},
    };
    for (const auto& c : cases) {
        const auto origin = common::ParseWebOrigin(c.in);
        ASSERT_TRUE(origin) << c.in;
        EXPECT_EQ(origin->Text(), c.out) << c.in;
    }
}

TEST(WebOrigin, RefusesEverythingThatIsNotAnOrigin)
{
    for (const char* in : {"",
                           "pos.example.com",
                           "ftp://pos.example.com",
                           "file:///tmp/pos.html",
                           "javascript:alert(1)",
                           "https://",
                           "https:///",
                           "https://pos.example.com/pay",
                           "https://pos.example.com//",
                           "https://pos.example.com?x=1",
                           "https://pos.example.com#top",
                           "https://user@pos.example.com",
                           "https://*.example.com",
                           "https://[*.]example.com",
                           "https://pos example.com",
                           "https://pos.example.com\n",
                           " https://pos.example.com",
                           "https://-pos.example.com",
                           "https://pos-.example.com",
                           "https://pos..example.com",
                           "https://pos.example.com.",
                           "https://pos_1.example.com",
                           "http://1.2.3",
                           "http://256.1.1.1",
                           "http://01.1.1.1",
                           "http://localhost:0",
                           "http://localhost:65536",
                           "http://localhost:080",
                           "http://localhost:",
                           "http://localhost:8a",
                           "http://[::g]",
                           "http://[127.0.0.1]",
                           "http://::1",
                           "http://[::1",
                           "http://한글.example"}) {
        EXPECT_FALSE(common::ParseWebOrigin(in)) << in;
    }
    EXPECT_FALSE(common::ParseWebOrigin("https://" + std::string(64, 'a') + ".example"));
    EXPECT_TRUE(common::ParseWebOrigin("https://" + std::string(63, 'a') + ".example"));
}

TEST(WebOrigin, OriginOfAReferer)
{
    EXPECT_EQ(common::OriginOfUrl("https://pos.example.com/sale?id=7#x")->Text(), "https://pos.example.com");
    EXPECT_EQ(common::OriginOfUrl("http://localhost:8000/")->Text(), "http://localhost:8000");
    EXPECT_EQ(common::OriginOfUrl("http://127.0.0.1:8000?x")->Text(), "http://127.0.0.1:8000");
    EXPECT_FALSE(common::OriginOfUrl("file:///home/pos/index.html"));
    EXPECT_FALSE(common::OriginOfUrl("https://user:pw@pos.example.com/"));
    EXPECT_FALSE(common::OriginOfUrl("about:blank"));
    EXPECT_FALSE(common::OriginOfUrl(""));
}

TEST(WebOrigin, LoopbackHosts)
{
    for (const char* host : {"localhost", "LOCALHOST", "pos.localhost", "127.0.0.1", "127.8.9.10", "[::1]"})
        EXPECT_TRUE(common::IsLoopbackHost(host)) << host;
    for (const char* host :
         {"localhost.example.com", "127.example.com", "128.0.0.1", "[::2]", "10.0.0.1", ""})
        EXPECT_FALSE(common::IsLoopbackHost(host)) << host;
}

} // namespace
