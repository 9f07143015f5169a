/*
 * Checks a web origin typed by an administrator and rewrites it in one canonical form, then offers
 * helpers that read such origins back. NormaliseOrigin first screens the characters, the scheme
 * and what follows "://". It then sends a bracketed host through ParseIpv6 and Ipv6Text, a host of
 * digits and dots through ParseIpv4 and any other host through CheckName, and drops a default
 * port. ParseWebOrigin splits that canonical text into a WebOrigin, and OriginOfUrl cuts a full
 * URL down to its origin before doing the same. Every rejection comes back as an unexpected
 * message meant for the person who typed the value.
 */
#include "common/origin.h"

#include <array>
#include <cstdint>

namespace common {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsLower(char c)
{
    return c >= 'a' && c <= 'z';
}
bool IsHex(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Folds only ASCII capitals; every other byte, including bytes from 0x80 up, passes through
// unchanged.
char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string Lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = Lower(c);
    return out;
}
// An empty string passes any predicate, which EndsInNumber relies on for a bare "0x".
bool AllOf(std::string_view s, bool (*pred)(char))
{
    for (char c : s)
        if (!pred(c))
            return false;
    return true;
}

// Accepts a letter first and then letters, digits, '+', '-' or '.', in either case, so "HTTP" and
// "web+app" count as scheme text.
bool IsSchemeText(std::string_view s)
{
    if (s.empty() || !IsLower(Lower(s.front())))
        return false;
    for (char c : s)
        if (!IsLower(Lower(c)) && !IsDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// Four decimal numbers 0 to 255 without leading zeros: browsers read "010" as
// octal, so such an address would not be the one the administrator meant.
std::optional<uint32_t> ParseIpv4(std::string_view s)
{
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (true) {
        const size_t dot = s.find('.', i);
        const std::string_view part = s.substr(i, dot == std::string_view::npos ? s.npos : dot - i);
        // Rejects empty parts ("1..2.3"), more than three characters, non-digits and a leading
        // zero such as "01", while a lone "0" is kept.
        if (part.empty() || part.size() > 3 || !AllOf(part, IsDigit) || (part.size() > 1 && part[0] == '0'))
            return std::nullopt;
        int n = 0;
        for (char c : part)
            n = n * 10 + (c - '0');
        // Counting here stops a fifth part at once instead of after the whole string is read.
        if (n > 255 || ++parts > 4)
            return std::nullopt;
        value = value << 8 | static_cast<uint32_t>(n);
        if (dot == std::string_view::npos)
            break;
        i = dot + 1;
    }
    // Fewer than four parts, as in "10.0.0", fail even though each part was valid.
    if (parts != 4)
        return std::nullopt;
    return value;
}

using Ipv6 = std::array<uint16_t, 8>;

// Reads the colon-separated hex form into eight 16-bit groups, allowing one "::" and an IPv4
// address as the last 32 bits. Groups are stored in g in reading order, and n counts them.
// compress records how many groups came before the "::", and the groups after it are moved to the
// end once reading is done.
std::optional<Ipv6> ParseIpv6(std::string_view s)
{
    Ipv6 g{};
    int n = 0;
    // -1 means no "::" seen yet; otherwise it is the group index where the zeros go.
    int compress = -1;
    size_t i = 0;
    if (s.substr(0, 2) == "::") {
        compress = 0;
        i = 2;
    } else if (s.empty() || s.front() == ':') {
        return std::nullopt;
    }
    while (i < s.size()) {
        // A ninth group is refused before it is read.
        if (n == 8)
            return std::nullopt;
        size_t j = i;
        // Scanning up to five characters lets the check below spot a group that is one hex digit
        // too long.
        while (j < s.size() && IsHex(s[j]) && j - i < 5)
            ++j;
        if (j < s.size() && s[j] == '.') {
            // An IPv4 address in the last 32 bits.
            const auto v4 = n <= 6 ? ParseIpv4(s.substr(i)) : std::nullopt;
            if (!v4)
                return std::nullopt;
            g[n++] = static_cast<uint16_t>(*v4 >> 16);
            g[n++] = static_cast<uint16_t>(*v4 & 0xffff);
            break;
        }
        // An empty group comes from a stray colon; more than four hex digits cannot fit 16 bits.
        if (j == i || j - i > 4)
            return std::nullopt;
        unsigned v = 0;
        for (size_t k = i; k < j; ++k)
            v = v * 16 + static_cast<unsigned>(IsDigit(s[k]) ? s[k] - '0' : Lower(s[k]) - 'a' + 10);
        g[n++] = static_cast<uint16_t>(v);
        i = j;
        if (i == s.size())
            break;
        // A colon must follow the group, and a trailing single colon such as "1:" is rejected
        // here.
        if (s[i] != ':' || ++i == s.size())
            return std::nullopt;
        // A second colon marks the "::" at the current group count; "1::" ends the loop right
        // after, leaving a zero tail.
        if (s[i] == ':') {
            if (compress >= 0)
                return std::nullopt;
            compress = n;
            ++i;
        }
    }
    // Without "::", exactly eight groups are required.
    if (compress < 0)
        return n == 8 ? std::optional<Ipv6>(g) : std::nullopt;
    // "::" stands for at least one group of zeros.
    if (n == 8)
        return std::nullopt;
    // The groups after "::" move to the end, copied from the last one so none is overwritten:
    // "1:2::3" reads g = [1,2,3] with compress 2 and tail 1, so g[7] = 3 and g[2] to g[6] become
    // zero.
    const int tail = n - compress;
    for (int k = 0; k < tail; ++k)
        g[7 - k] = g[n - 1 - k];
    for (int k = compress; k < 8 - tail; ++k)
        g[k] = 0;
    return g;
}

// The form browsers show (RFC 5952): lower-case hex without leading zeros, the
// first longest run of two or more zero groups written "::".
std::string Ipv6Text(const Ipv6& g)
{
    // Starting bestLen at 1 means a lone zero group is never shortened to "::".
    int best = -1, bestLen = 1;
    for (int k = 0; k < 8;) {
        int len = 0;
        while (k + len < 8 && g[k + len] == 0)
            ++len;
        // The strict comparison keeps the first of two equally long runs: [1,0,0,2,0,0,0,3]
        // chooses the run at 4 and prints "1:0:0:2::3".
        if (len > bestLen) {
            best = k;
            bestLen = len;
        }
        // A run is skipped whole, so the next scan starts after its last zero.
        k += len ? len : 1;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 8;) {
        if (k == best) {
            out += "::";
            k += bestLen;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = g[k] >> shift & 0xf;
            // Leading zero nibbles are dropped, but the last nibble is always written so a zero
            // group prints "0".
            if (d || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        // No colon goes before the compressed run, since the "::" written for it already supplies
        // both.
        if (k + 1 < 8 && k + 1 != best)
            out += ':';
        ++k;
    }
    return out;
}

// Accepts lower case only, as callers lower the host first.
bool IsNameChar(char c)
{
    return IsLower(c) || IsDigit(c) || c == '-';
}

// Browsers read a name whose last label is a number ("10.0.0.300",
// "pos.123", "pos.0x1f") as an IPv4 address, not as a name.
bool EndsInNumber(std::string_view lastLabel)
{
    if (AllOf(lastLabel, IsDigit))
        return true;
    // "0x" with nothing after it also counts as a number, because AllOf is true on an empty rest.
    return lastLabel.substr(0, 2) == "0x" && AllOf(lastLabel.substr(2), IsHex);
}

// Checks a lower-cased host against the length and label rules of DNS names, label by label
// between dots. label keeps the last label after the loop for the number test. Returns the host
// unchanged on success.
common::Expected<std::string> CheckName(std::string_view host)
{
    // 253 is the longest host name DNS allows in dotted text.
    if (host.size() > 253)
        return unexpected("the host name is longer than 253 characters");
    size_t i = 0;
    std::string_view label;
    while (true) {
        const size_t dot = host.find('.', i);
        label = host.substr(i, dot == std::string_view::npos ? host.npos : dot - i);
        if (label.empty())
            return unexpected("the host name has an empty label (two dots together, or a dot at either end)");
        if (label.size() > 63)
            return unexpected("a label of the host name is longer than 63 characters");
        if (!AllOf(label, IsNameChar))
            return unexpected("the host name may hold only letters, digits, hyphens and dots");
        if (label.front() == '-' || label.back() == '-')
            return unexpected("a label of the host name starts or ends with a hyphen");
        if (dot == std::string_view::npos)
            break;
        i = dot + 1;
    }
    // A host such as "pos.123" is refused even though each label passed, as stated in the comment
    // above EndsInNumber.
    if (EndsInNumber(label))
        return unexpected("the host is neither a name nor an IPv4 address (four numbers 0 to 255, "
                          "without leading zeros)");
    return std::string(host);
}

} // namespace

common::Expected<std::string> NormaliseOrigin(std::string_view text)
{
    if (text.empty())
        return unexpected("the origin is empty");
    // The whole text is screened byte by byte before any parsing, so later checks only see
    // printable ASCII without blanks.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ' || c == '\t')
            return unexpected("blanks are not allowed");
        if (c < 0x20 || c == 0x7f)
            return unexpected("control characters are not allowed");
        if (c >= 0x80)
            return unexpected("only ASCII is allowed: write an international domain name in its xn-- form");
    }

    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) {
        const size_t colon = text.find(':');
        // Text such as "ftp:x" gets the scheme message, while text without a recognisable scheme,
        // or "https:host" missing its slashes, gets the general format message.
        if (colon != std::string_view::npos && IsSchemeText(text.substr(0, colon))) {
            const std::string scheme = Lowered(text.substr(0, colon));
            if (scheme != "http" && scheme != "https")
                return unexpected("only http:// and https:// origins are allowed");
        }
        return unexpected("an origin is written scheme://host[:port], for example https://pos.example.com");
    }
    const std::string scheme = Lowered(text.substr(0, sep));
    if (scheme != "http" && scheme != "https")
        return unexpected("only http:// and https:// origins are allowed");

    std::string_view rest = text.substr(sep + 3);
    // Each of these characters would change what a browser takes as the host, so each is refused
    // with its own message.
    if (rest.find('@') != std::string_view::npos)
        return unexpected("user information (name@) is not allowed");
    if (rest.find('*') != std::string_view::npos)
        return unexpected("wildcards are not allowed: allow each site by its own origin");
    if (rest.find('?') != std::string_view::npos)
        return unexpected("a query (?...) is not allowed");
    if (rest.find('#') != std::string_view::npos)
        return unexpected("a fragment (#...) is not allowed");
    if (rest.find('\\') != std::string_view::npos)
        return unexpected("a backslash is not allowed");
    // One trailing slash is allowed and removed; a second, as in "host//", leaves a slash behind
    // and fails as a path.
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.empty() || rest.front() == '/')
        return unexpected("the host is empty");
    if (rest.find('/') != std::string_view::npos)
        return unexpected("a path is not allowed: the origin ends after the host and port");

    std::string host;
    std::string_view port;
    bool hasPort = false;
    // A bracketed host must be IPv6; the host is replaced by its canonical text so equal addresses
    // compare equal.
    if (rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return unexpected("an IPv6 address needs its closing bracket");
        const auto address = ParseIpv6(rest.substr(1, close - 1));
        if (!address)
            return unexpected("the host is not a valid IPv6 address");
        host = "[" + Ipv6Text(*address) + "]";
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            // Text right after ']' must start a port, so "[::1]x" fails while "[::1]:" goes on and
            // fails later as an empty port.
            if (after.front() != ':')
                return unexpected("only a :port may follow the IPv6 address");
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        // The first colon splits name and port; a further colon in the port means an unbracketed
        // IPv6 address.
        const size_t colon = rest.find(':');
        const std::string_view name = rest.substr(0, colon);
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = rest.substr(colon + 1);
            if (port.find(':') != std::string_view::npos)
                return unexpected("an IPv6 address goes between brackets, as in http://[::1]:8080");
        }
        if (name.empty())
            return unexpected("the host is empty");
        host = Lowered(name);
        // A host of only digits and dots must be a strict IPv4 address; anything else goes through
        // the name rules, which also refuse number-like last labels.
        if (AllOf(host, [](char c) { return IsDigit(c) || c == '.'; })) {
            if (!ParseIpv4(host))
                return unexpected("the host is not a valid IPv4 address (four numbers 0 to 255, "
                                  "without leading zeros)");
        } else if (auto checked = CheckName(host); !checked) {
            return checked;
        }
    }

    std::string out = scheme + "://" + host;
    if (hasPort) {
        if (port.empty())
            return unexpected("the port is empty");
        // At most five digits keeps the sum below overflow before the range check; "0" and "65536"
        // both fail it.
        if (port.size() > 5 || !AllOf(port, IsDigit))
            return unexpected("the port must be a number from 1 to 65535");
        unsigned value = 0;
        for (char c : port)
            value = value * 10 + static_cast<unsigned>(c - '0');
        if (value < 1 || value > 65535)
            return unexpected("the port must be a number from 1 to 65535");
        const unsigned defaultPort = scheme == "http" ? 80 : 443;
        if (value != defaultPort)
            out += ":" + std::to_string(value);
    }
    return out;
}

// A port of 0 means the default and is not written.
std::string WebOrigin::Text() const
{
    std::string out = scheme + "://" + host;
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

// Splits the canonical text into scheme, host and port; returns nothing when NormaliseOrigin
// rejects the text. As default ports are dropped by normalising, they come back as port 0.
std::optional<WebOrigin> ParseWebOrigin(std::string_view text)
{
    const auto normal = NormaliseOrigin(text);
    if (!normal)
        return std::nullopt;
    // "scheme://host[:port]": the port follows the last ":" after the host's brackets.
    const std::string& s = *normal;
    WebOrigin origin;
    const size_t sep = s.find("://");
    origin.scheme = s.substr(0, sep);
    std::string rest = s.substr(sep + 3);
    const size_t colon = rest.rfind(':');
    const size_t bracket = rest.rfind(']');
    // A colon counts as the port separator only after the last ']', so the colons inside "[::1]"
    // are left in the host.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        // After normalising, the port text is always one to five digits within 1 to 65535.
        origin.port = std::stoi(rest.substr(colon + 1));
        rest.resize(colon);
    }
    origin.host = rest;
    return origin;
}

std::optional<WebOrigin> OriginOfUrl(std::string_view url)
{
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::nullopt;
    const size_t end = url.find_first_of("/?#", sep + 3);
    const std::string_view head = url.substr(0, end);
    if (head.find('@') != std::string_view::npos)
        return std::nullopt;
    return ParseWebOrigin(head);
}

// Compares case-insensitively against "localhost", any name ending in ".localhost" and the
// canonical "[::1]"; an IPv4 host must be a strict dotted address starting with 127.
bool IsLoopbackHost(std::string_view host)
{
    const std::string h = Lowered(host);
    if (h == "localhost" || h == "[::1]")
        return true;
    // The size test needs at least one character before ".localhost", so ".localhost" itself does
    // not match here.
    if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)
        return true;
    return ParseIpv4(h) && h.compare(0, 4, "127.") == 0;
}

} // namespace common
