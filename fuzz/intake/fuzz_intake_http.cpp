// Bytes as the HTTP gateway receives them: the request head and the page it
// names, then the query decoded twice, converted, rearranged and split.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/origin.h"
#include "intake/BrowserSite.h"
#include "intake/HttpQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    intake::HttpHead head;
    const intake::HeadState state = intake::ParseHttpHead(bytes, head);
    if (state == intake::HeadState::Complete && head.size > bytes.size())
        __builtin_trap();
    const std::string raw =
        state == intake::HeadState::Complete ? std::string(intake::QueryOfTarget(head.target)) : bytes;
    (void)intake::IsLocalHostHeader(head.host);
    // Without an allow-list every page is served; with one that lists
    // nothing, no page whose headers name a site is.
    if (!intake::JudgeSite(head.browser, intake::ParseSiteList("")).allowed)
        __builtin_trap();
    const intake::SiteList list = intake::ParseSiteList(bytes.substr(0, 200));
    (void)intake::JudgeSite(head.browser, list);
    // A written origin reads back as itself.
    for (const std::string& origin : list.origins) {
        const auto again = common::ParseWebOrigin(origin);
        if (!again || again->Text() != origin)
            __builtin_trap();
    }
    const std::string text = intake::DecodeHttpQuery(raw);
    const intake::HttpQueryParts parts = intake::SplitHttpQuery(text);
    if (parts.q.size() != text.size() && parts.q.size() != text.size() + 1)
        __builtin_trap();
    (void)intake::HttpRequestLogText(parts.q, [](const std::string& q) { return q; });
    // An accepted callback name never carries anything a script could run besides the call.
    if (intake::IsCallbackName(parts.callback) &&
        parts.callback.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$.") != std::string::npos)
        __builtin_trap();
    (void)intake::HasRequest(parts.request);
    return 0;
}
