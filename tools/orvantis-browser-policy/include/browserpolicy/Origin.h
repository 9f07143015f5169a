#pragma once
// Web origins as the administrator types them on the command line and as they
// stand in the browsers' managed policy files.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace browserpolicy {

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

} // namespace browserpolicy
