// Web origins: as an administrator types them (what is accepted, in which
// normal form, what is refused with which reason), as a browser's Referer
// names one, and which hosts are this computer.
#include <gtest/gtest.h>

#include <string>

#include "common/origin.h"

using common::NormaliseOrigin;

namespace {

TEST(WebOrigin, AcceptsPlainOriginsInTheirNormalForm)
{
    const std::string label63(63, 'a');
    // 4 labels of 63 and the dots: 255; three of 63 and one of 61: 253.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const struct
    {
        std::string given, normal;
    } cases[] = {
        {"https://pos.example.com", "https://pos.example.com"},
        {"HTTPS://POS.Example.COM/", "https://pos.example.com"},
        {"https://pos.example.com:443", "https://pos.example.com"},
        {"https://pos.example.com:00443/", "https://pos.example.com"},
        {"http://pos.example.com:80/", "http://pos.example.com"},
        {"http://pos.example.com:443", "http://pos.example.com:443"},
        {"https://pos.example.com:80", "https://pos.example.com:80"},
        {"https://pos.example.com:1", "https://pos.example.com:1"},
        {"https://pos.example.com:65535", "https://pos.example.com:65535"},
        {"https://localhost", "https://localhost"},
        {"https://xn--bj0bj06e.xn--3e0b707e", "https://xn--bj0bj06e.xn--3e0b707e"},
        {"https://a-b.c1.example-shop.kr", "https://a-b.c1.example-shop.kr"},
        {"https://3com.example", "https://3com.example"},
        {"https://" + label63 + ".example", "https://" + label63 + ".example"},
        {"https://" + name253, "https://" + name253},
        {"http://192.168.0.10:8080", "http://192.168.0.10:8080"},
        {"http://0.0.0.0", "http://0.0.0.0"},
        {"http://255.255.255.255:80", "http://255.255.255.255"},
        {"http://[::1]:8090", "http://[::1]:8090"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]"},
        {"https://[2001:DB8:0:0:1:0:0:1]:443", "https://[2001:db8::1:0:0:1]"},
        {"https://[2001:db8:0:0:0:1:0:0]", "https://[2001:db8::1:0:0]"},
        {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        {"http://[1::]", "http://[1::]"},
        {"http://[::]", "http://[::]"},
        {"http://[0001:02:003::]", "http://[1:2:3::]"},
        {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]"},
        {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]"},
    };
    for (const auto& c : cases) {
        const auto got = NormaliseOrigin(c.given);
        ASSERT_TRUE(got) << c.given << ": " << got.error();
        EXPECT_EQ(*got, c.normal) << c.given;
        const auto again = NormaliseOrigin(*got);
        ASSERT_TRUE(again) << *got << ": " << again.error();
        EXPECT_EQ(*again, *got) << "the normal form is its own normal form";
    }
}

TEST(WebOrigin, RefusesEverythingElseWithItsReason)
{
    const std::string label63(63, 'a');
    const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
    const struct
    {
        std::string given;
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {"pos.example.com", "scheme://host"},
        {"HTTP:pos.example.com", "scheme://host"},
        {"//pos.example.com", "scheme://host"},
        {"https:/pos.example.com", "scheme://host"},
        {"file:///etc/passwd", "http:// and https://"},
        {"javascript:alert(1)", "http:// and https://"},
        {"data:text/html,x", "http:// and https://"},
        {"ftp://pos.example.com", "http:// and https://"},
        {"wss://pos.example.com", "http:// and https://"},
        {"chrome://policy", "http:// and https://"},
        {"https://pos.example.com/pos", "path"},
        {"https://pos.example.com//", "path"},
        {"https://pos.example.com:8443/pos/", "path"},
        {"https://pos.example.com/?shop=1", "query"},
        {"https://pos.example.com?shop=1", "query"},
        {"https://pos.example.com#pay", "fragment"},
        {"https://clerk@pos.example.com", "user information"},
        {"https://clerk:secret@pos.example.com", "user information"},
        {"https://*.example.com", "wildcards"},
        {"https://[*.]example.com", "wildcards"},
        {"*", "scheme://host"},
        {"https://*", "wildcards"},
        {"https://pos example.com", "blanks"},
        {" https://pos.example.com", "blanks"},
        {"https://pos.example.com\t", "blanks"},
        {"https://pos.example.com\n", "control characters"},
        {std::string("https://pos\0.example.com", 24), "control characters"},
        {"https://pos.example.com\x7f", "control characters"},
        {"https://pos.ex\xc3\xa4mple.com", "xn--"},
        {"https://pos.example.com\\", "backslash"},
        {"https://", "host is empty"},
        {"https:///", "host is empty"},
        {"https:///pos", "host is empty"},
        {"https://:8443", "host is empty"},
        {"https://pos.example.com:", "port is empty"},
        {"https://pos.example.com:0", "1 to 65535"},
        {"https://pos.example.com:65536", "1 to 65535"},
        {"https://pos.example.com:443443", "1 to 65535"},
        {"https://pos.example.com:-1", "1 to 65535"},
        {"https://pos.example.com:+443", "1 to 65535"},
        {"https://pos.example.com:https", "1 to 65535"},
        {"https://-pos.example.com", "hyphen"},
        {"https://pos-.example.com", "hyphen"},
        {"https://pos..example.com", "empty label"},
        {"https://.pos.example.com", "empty label"},
        {"https://pos.example.com.", "empty label"},
        {"https://pos_1.example.com", "letters, digits"},
        {"https://pos%2eexample.com", "letters, digits"},
        {"https://pos.example.com]", "letters, digits"},
        {"https://" + label63 + "a.example", "63"},
        {"https://" + name255, "253"},
        {"http://256.1.1.1", "IPv4"},
        {"http://1.2.3", "IPv4"},
        {"http://1.2.3.4.5", "IPv4"},
        {"http://010.0.0.1", "IPv4"},
        {"http://1..2.3", "IPv4"},
        {"http://pos.123", "IPv4"},
        {"http://pos.0x1f", "IPv4"},
        {"http://::1", "brackets"},
        {"http://[::1", "closing bracket"},
        {"http://[::1]x", ":port"},
        {"http://[::1]:", "port is empty"},
        {"http://[]", "IPv6"},
        {"http://[fe80::1%25eth0]", "IPv6"},
        {"http://[1:2:3:4:5:6:7:8:9]", "IPv6"},
        {"http://[1:2:3:4:5:6:7]", "IPv6"},
        {"http://[1:2:3:4:5:6:7:8::]", "IPv6"},
        {"http://[1::2::3]", "IPv6"},
        {"http://[:1::]", "IPv6"},
        {"http://[1:]", "IPv6"},
        {"http://[12345::]", "IPv6"},
        {"http://[::g]", "IPv6"},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", "IPv6"},
        {"http://[::1.2.3]", "IPv6"},
    };
    for (const auto& c : cases) {
        const auto got = NormaliseOrigin(c.given);
        if (got) {
            ADD_FAILURE() << "accepted " << c.given << " as " << *got;
            continue;
        }
        EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.given << ": " << got.error();
    }
}

TEST(WebOrigin, PartsOfAnOrigin)
{
    const auto v6 = common::ParseWebOrigin("HTTP://[0:0::1]:8080/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->scheme, "http");
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 8080);
    const auto name = common::ParseWebOrigin("https://pos.example.com:443");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->host, "pos.example.com");
    EXPECT_EQ(name->port, 0);
    EXPECT_EQ(name->Text(), "https://pos.example.com");
    EXPECT_FALSE(common::ParseWebOrigin("https://pos.example.com/pay"));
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
