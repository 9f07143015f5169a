#pragma once
// Which web pages may use the HTTP gateway. JSONP replies are readable by any
// page the cashier opens, so with a site allow-list (setting
// HTTP_ALLOW_ORIGINS) the gateway serves only pages of the listed sites. The
// page's site is judged from the headers a browser sets itself and a page
// cannot forge: Sec-Fetch-Site, Origin and Referer. Requests without any of
// them come from programs, not pages, and are always served. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace intake {

// The browser's headers of one request; a header that was not sent is empty.
struct BrowserHeaders
{
    std::optional<std::string> fetchSite; // Sec-Fetch-Site
    std::optional<std::string> origin;    // Origin
    std::optional<std::string> referer;   // Referer
};

// HTTP_ALLOW_ORIGINS: origins separated by blanks or commas
// ("https://pos.example.com http://localhost:8000"), and the words "local"
// (every page served from this computer: localhost, *.localhost, 127.x.x.x,
// [::1]) and "file" (pages that do not tell their address: local files, and
// also pages that hide their Referer). Entries that are none of these are
// kept in `refused` and match nothing.
struct SiteList
{
    bool set = false; // false: no allow-list, every page is served
    bool local = false;
    bool file = false;
    std::vector<std::string> origins; // written as common::WebOrigin::Text()
    std::vector<std::string> refused;
};
SiteList ParseSiteList(std::string_view setting);

struct SiteVerdict
{
    bool allowed = true;
    std::string site; // the page's site as judged, for the log ("" for programs)
};
// The site of the page that sent a request, and whether the list lets it in.
SiteVerdict JudgeSite(const BrowserHeaders& headers, const SiteList& list);

} // namespace intake
