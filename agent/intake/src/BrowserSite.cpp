/*
 * Parses an allow-list setting into a SiteList and judges a browser request's fetch-site, Origin
 * and Referer headers against it. The verdict says whether the request is allowed and names a site
 * text for logging. An unset list allows every page.
 */
#include "intake/BrowserSite.h"

#include <algorithm>

#include "common/origin.h"

namespace intake {

namespace {

// Only ASCII letters change; every other byte passes through unchanged.
std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr const char* kHiddenLocal = "a page on this computer (address not sent)";
constexpr const char* kHiddenSite = "a local file or a page that does not send its address";

} // namespace

// Tokens are split on spaces, tabs and commas. "local" and "file" match in any case, parsable
// origins are kept once by their normalised text, and anything else is refused. Any token, even a
// refused one, sets list.set, so a setting of only bad entries refuses every page judged by its
// address.
SiteList ParseSiteList(std::string_view setting)
{
    SiteList list;
    size_t pos = 0;
    while (pos < setting.size()) {
        const size_t start = setting.find_first_not_of(" \t,", pos);
        if (start == std::string_view::npos)
            break;
        size_t end = setting.find_first_of(" \t,", start);
        if (end == std::string_view::npos)
            end = setting.size();
        const std::string entry(setting.substr(start, end - start));
        pos = end;
        list.set = true;
        const std::string word = lowered(entry);
        if (word == "local") {
            list.local = true;
        } else if (word == "file") {
            list.file = true;
        } else if (const auto origin = common::ParseWebOrigin(entry)) {
            const std::string text = origin->Text();
            if (std::find(list.origins.begin(), list.origins.end(), text) == list.origins.end())
                list.origins.push_back(text);
        } else {
            list.refused.push_back(entry);
        }
    }
    return list;
}

SiteVerdict JudgeSite(const BrowserHeaders& headers, const SiteList& list)
{
    if (!headers.fetchSite && !headers.origin && !headers.referer)
        return {true, {}}; // a program, not a page
    const std::string fetchSite = headers.fetchSite ? lowered(*headers.fetchSite) : std::string();
    if (fetchSite == "none")
        return {true, "an address typed or bookmarked in the browser"};

    // The page's own address: Origin where the browser sent one, else the Referer's.
    std::optional<common::WebOrigin> page;
    // An Origin of "null" counts as absent, so the Referer decides instead.
    if (headers.origin && *headers.origin != "null")
        page = common::ParseWebOrigin(*headers.origin);
    else if (headers.referer)
        page = common::OriginOfUrl(*headers.referer);

    if (page) {
        const std::string text = page->Text();
        const bool listed = std::find(list.origins.begin(), list.origins.end(), text) != list.origins.end();
        // Allowed when no list is set, when the origin is listed, or when "local" is listed and
        // the host is a loopback address.
        return {!list.set || listed || (list.local && common::IsLoopbackHost(page->host)), text};
    }
    // No address: "same-site" and "same-origin" put the page on the agent's
    // own host (the loopback address); anything else may be anywhere.
    if (fetchSite == "same-site" || fetchSite == "same-origin")
        return {!list.set || list.local, kHiddenLocal};
    // Cross-site requests or an unknown fetch-site with no address pass only under "file".
    return {!list.set || list.file, kHiddenSite};
}

} // namespace intake
