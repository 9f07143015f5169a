// Which pages the HTTP gateway serves with and without a site allow-list.
#include <gtest/gtest.h>

#include "intake/BrowserSite.h"
#include "intake/HttpQuery.h"

using namespace intake;

namespace {

std::optional<std::string> none;

TEST(BrowserSite, SiteListEntries)
{
    const SiteList list = ParseSiteList("  local,https://POS.example.com:443/ http://localhost:8000\tFILE "
                                        "https://pos.example.com https://*.example.com pos.example.com");
    EXPECT_TRUE(list.set);
    EXPECT_TRUE(list.local);
    EXPECT_TRUE(list.file);
    EXPECT_EQ(list.origins, (std::vector<std::string>{"https://pos.example.com", "http://localhost:8000"}));
    EXPECT_EQ(list.refused, (std::vector<std::string>{"https://*.example.com", "pos.example.com"}));
    EXPECT_FALSE(ParseSiteList(" , \t").set);
    EXPECT_FALSE(ParseSiteList("").set);
    // Only refused entries: a list all the same, which lets no page in.
    const SiteList bad = ParseSiteList("*");
    EXPECT_TRUE(bad.set);
    EXPECT_FALSE(JudgeSite({"cross-site", none, "https://pos.example.com/"}, bad).allowed);
}

TEST(BrowserSite, PagesJudgedByTheHeadersTheBrowserSets)
{
    const SiteList list = ParseSiteList("local https://pos.example.com");
    const SiteList withFile = ParseSiteList("file https://pos.example.com");
    const SiteList empty = ParseSiteList("");
    const struct
    {
        BrowserHeaders headers;
        bool allowed;         // with "local https://pos.example.com"
        bool allowedWithFile; // with "file https://pos.example.com"
        const char* site;
    } cases[] = {
        // Programs send none of the headers: always served.
        {{none, none, none}, true, true, ""},
        // A script tag of a page on the listed site (the Referer is its origin).
        {{"cross-site", none, "https://pos.example.com/"}, true, true, "https://pos.example.com"},
        {{"cross-site", none, "https://pos.example.com:443/pay?x=1"}, true, true, "https://pos.example.com"},
        {{"cross-site", none, "https://evil.example/"}, false, false, "https://evil.example"},
        // A look-alike host or another port is another site.
        {{"cross-site", none, "https://pos.example.com.evil.example/"},
         false,
         false,
         "https://pos.example.com.evil.example"},
        {{"cross-site", none, "https://pos.example.com:8443/"}, false, false, "https://pos.example.com:8443"},
        {{"cross-site", none, "http://pos.example.com/"}, false, false, "http://pos.example.com"},
        // Origin (fetch, CORS) wins over the Referer.
        {{"cross-site", "https://evil.example", "https://pos.example.com/"},
         false,
         false,
         "https://evil.example"},
        {{"cross-site", "https://pos.example.com", none}, true, true, "https://pos.example.com"},
        // Pages served from this computer.
        {{"cross-site", none, "http://localhost:8000/"}, true, false, "http://localhost:8000"},
        {{"same-site", none, "http://127.0.0.1:8000/"}, true, false, "http://127.0.0.1:8000"},
        {{"cross-site", none, "http://shop.localhost/"}, true, false, "http://shop.localhost"},
        // No address: on this host (same-site), or anywhere (a local file, a hidden Referer).
        {{"same-site", none, none}, true, false, "a page on this computer (address not sent)"},
        {{"cross-site", none, none}, false, true, "a local file or a page that does not send its address"},
        {{"cross-site", "null", none}, false, true, "a local file or a page that does not send its address"},
        {{none, "null", none}, false, true, "a local file or a page that does not send its address"},
        {{"cross-site", none, "file:///home/pos/index.html"},
         false,
         true,
         "a local file or a page that does not send its address"},
        // The cashier typed the gateway's address.
        {{"none", none, none}, true, true, "an address typed or bookmarked in the browser"},
        {{"NONE", none, none}, true, true, "an address typed or bookmarked in the browser"},
    };
    for (const auto& c : cases) {
        const std::string label = c.headers.fetchSite.value_or("-") + " " + c.headers.origin.value_or("-") +
                                  " " + c.headers.referer.value_or("-");
        const SiteVerdict verdict = JudgeSite(c.headers, list);
        EXPECT_EQ(verdict.allowed, c.allowed) << label;
        EXPECT_EQ(verdict.site, c.site) << label;
        EXPECT_EQ(JudgeSite(c.headers, withFile).allowed, c.allowedWithFile) << label;
        EXPECT_TRUE(JudgeSite(c.headers, empty).allowed) << label; // no list: as before
    }
}

TEST(BrowserSite, HeadersReadFromTheRequestHead)
{
    HttpHead head;
    ASSERT_EQ(ParseHttpHead("GET /?callback=f&REQ=GV HTTP/1.1\r\nHost: 127.0.0.1:8090\r\n"
                            "sec-fetch-site:  cross-site \r\nReferer: https://pos.example.com/\r\n\r\n",
                            head),
              HeadState::Complete);
    EXPECT_EQ(head.browser.fetchSite, "cross-site");
    EXPECT_EQ(head.browser.referer, "https://pos.example.com/");
    EXPECT_FALSE(head.browser.origin);
    // The same header twice names two pages: not served.
    EXPECT_EQ(
        ParseHttpHead("GET / HTTP/1.1\r\nReferer: https://a.example/\r\nReferer: https://b.example/\r\n\r\n",
                      head),
        HeadState::Bad);
    EXPECT_EQ(ParseHttpHead("GET / HTTP/1.1\r\nOrigin: null\r\norigin: https://b.example\r\n\r\n", head),
              HeadState::Bad);
}

} // namespace
