#pragma once
// Web origins ("https://pos.example.com", "http://127.0.0.1:8000"): the
// scheme, host and port by which a browser names the site of a page (its
// Origin and Referer headers), and by which allow-lists name sites.

#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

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

// Checks one origin, "scheme://host[:port]" with an optional single trailing
// "/", and returns its normal form: scheme and host in lower case, no trailing
// "/", no default port (80 for http, 443 for https), an IPv6 address in its
// compressed form between brackets. The scheme is http or https; the host a
// DNS name (letters, digits and hyphens in dot-separated labels of 1 to 63
// characters, no hyphen at either end of a label, 253 characters at most), a
// dotted IPv4 address or an IPv6 address in brackets; the port 1 to 65535.
// Anything else (paths, queries, fragments, user info, wildcards, blanks,
// control characters, other schemes) is refused with the reason, in words an
// administrator can act on; the reason never repeats the input.
common::Expected<std::string> NormaliseOrigin(std::string_view text);

// The same, cut into its parts.
std::optional<WebOrigin> ParseWebOrigin(std::string_view text);

// The origin of an http(s) URL with any path, query and fragment (the Referer
// a browser sends); nothing for other URLs and for URLs with user info.
std::optional<WebOrigin> OriginOfUrl(std::string_view url);

// "localhost", a name under ".localhost", 127.0.0.0/8 and [::1].
bool IsLoopbackHost(std::string_view host);

} // namespace common
