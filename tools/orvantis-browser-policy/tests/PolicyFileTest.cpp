// Our policy file's content: what is read as ours, what is left alone, and the
// lists after adding and removing origins.
#include <gtest/gtest.h>

#include "browserpolicy/PolicyFile.h"

using namespace browserpolicy;

namespace {

using List = std::vector<std::string>;

// Rendering sorts and drops the repeated b; the exact text pins the four-space indent and final
// newline, and parsing it gives the same list back.
TEST(BrowserPolicyFile, WritesSortedOriginsOnceAndReadsThemBack)
{
    const std::string text =
        RenderPolicy({"https://b.example", "http://a.example:8080", "https://b.example"});
    EXPECT_EQ(text, "{\n"
                    "    \"LocalNetworkAccessAllowedForUrls\": [\n"
                    "        \"http://a.example:8080\",\n"
                    "        \"https://b.example\"\n"
                    "    ]\n"
                    "}\n");
    const auto back = ParsePolicy(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (List{"http://a.example:8080", "https://b.example"}));

    // Entries written by hand in another spelling of the same origin count once.
    const auto mixed = ParsePolicy(R"({"LocalNetworkAccessAllowedForUrls":
        ["HTTPS://B.example:443/", "https://b.example", "http://[0::1]:8090"]})");
    ASSERT_TRUE(mixed) << mixed.error();
    EXPECT_EQ(*mixed, (List{"http://[::1]:8090", "https://b.example"}));
    // An empty list is a valid file of ours, read as an empty list rather than an error.
    const auto empty = ParsePolicy(R"({"LocalNetworkAccessAllowedForUrls": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(BrowserPolicyFile, ContentOfAnotherShapeIsNotOurs)
{
    // Each case names part of the expected error; the order of the checks in ParsePolicy decides
    // which, e.g. {} fails on the missing key.
    const struct
    {
        const char* json;
        const char* reason;
    } cases[] = {
        {"", "not valid JSON"},
        {"{\"LocalNetworkAccessAllowedForUrls\": [\"https://a.example\"]", "not valid JSON"},
        {"[\"https://a.example\"]", "not a JSON object"},
        {"{}", "holds no LocalNetworkAccessAllowedForUrls"},
        {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example"], "HomepageLocation": "x"})",
         "\"HomepageLocation\""},
        {R"({"LocalNetworkAccessAllowedForUrls": "https://a.example"})", "is not a list"},
        {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example", 7]})", "entry 2 of"},
        {R"({"LocalNetworkAccessAllowedForUrls": ["https://[*.]example.com"]})", "wildcards"},
        {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example/pos"]})", "path"},
        {R"({"LocalNetworkAccessAllowedForUrls": ["https://a.example\u0000"]})", "control"},
        {R"({"x\nLocalNetworkAccessAllowedForUrls": []})", "\"x\\nLocal"},
    };
    for (const auto& c : cases) {
        const auto got = ParsePolicy(c.json);
        // A case read as ours is a failure on its own; continue avoids calling error() on a
        // success.
        if (got) {
            ADD_FAILURE() << "read as ours: " << c.json;
            continue;
        }
        EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.json << ": " << got.error();
    }
}

TEST(BrowserPolicyFile, AddingAndRemovingSayWhatChanged)
{
    // b is already listed and c is asked for twice, so changed holds a and c once each.
    const Change added = AddOrigins({"https://b.example"}, {"https://c.example", "https://b.example",
                                                            "https://a.example", "https://c.example"});
    EXPECT_EQ(added.origins, (List{"https://a.example", "https://b.example", "https://c.example"}));
    EXPECT_EQ(added.changed, (List{"https://a.example", "https://c.example"}));
    EXPECT_EQ(added.unchanged, (List{"https://b.example"}));

    const Change removed = RemoveOrigins(added.origins, {"https://b.example", "https://z.example"});
    EXPECT_EQ(removed.origins, (List{"https://a.example", "https://c.example"}));
    EXPECT_EQ(removed.changed, (List{"https://b.example"}));
    EXPECT_EQ(removed.unchanged, (List{"https://z.example"}));

    // Removing every origin leaves an empty list, which WritePolicyFile turns into deleting the
    // file.
    const Change none = RemoveOrigins(removed.origins, {"https://a.example", "https://c.example"});
    EXPECT_TRUE(none.origins.empty());
    EXPECT_EQ(none.changed.size(), 2u);
}

} // namespace
