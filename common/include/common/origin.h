#pragma once
// Web origins ("https://pos.example.com", "http://127.0.0.1:8000"): the
// scheme, host and port by which a browser names the site of a page (its
// Origin and Referer headers), and by which allow-lists name sites.

#include <optional>
#include <string>
#include <string_view>

namespace common {

struct WebOrigin
{
    std::string scheme; // "http" or "https"
    std::string host;   // lower case; an IPv6 address in brackets
    int port = 0;       // 0: the scheme's default port

    // "scheme://host[:port]", the port only when it is not the default.
    std::string Text() const;
    bool operator==(const WebOrigin&) const = default;
};

// A well-formed origin: "http" or "https", "://", a host (a DNS name of
// letters, digits and hyphens in labels of 1 to 63 characters, a dotted IPv4
// address, or an IPv6 address in brackets), an optional port 1 to 65535 and
// an optional single "/". Scheme and host are lower-cased and a default port
// (80, 443) is dropped. Anything else (paths, queries, fragments, user info,
// wildcards, blanks, other schemes) is refused.
std::optional<WebOrigin> ParseWebOrigin(std::string_view text);

// The origin of an http(s) URL with any path, query and fragment (the Referer
// a browser sends); nothing for other URLs and for URLs with user info.
std::optional<WebOrigin> OriginOfUrl(std::string_view url);

// "localhost", a name under ".localhost", 127.0.0.0/8 and [::1].
bool IsLoopbackHost(std::string_view host);

} // namespace common
