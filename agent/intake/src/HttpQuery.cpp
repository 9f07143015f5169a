/*
 * Decodes HTTP query strings, checks the pieces cut from them, and parses an HTTP request head.
 * DecodeHttpQuery percent-decodes twice and converts the result from UTF-8 to CP949 when it is
 * valid UTF-8. RearrangeCallback and SplitHttpQuery move a "&callback" tail to the front and split
 * off the callback name from the request text, which IsCallbackName and HasRequest then test.
 * ParseHttpHead fills an HttpHead from the request line and the Host, Sec-Fetch-Site, Origin and
 * Referer fields. QueryOfTarget and IsLocalHostHeader read its target and host. None of these
 * functions keeps state between calls.
 */
#include "intake/HttpQuery.h"

#include <cctype>

#include "common/text.h"
#include "platform/cp949.h"

namespace intake {

namespace {
// Gives 0..15 for a hex digit of either case and -1 for anything else, so UrlDecode can leave a
// malformed escape as it stands.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares ASCII letters without regard to case; the cast to unsigned char keeps bytes above 0x7F
// valid input for std::tolower.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
} // namespace

std::string UrlDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A "+" in a query stands for a space, as in form encoding.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // Example: "%4a" gives 4*16+10 = 74 as one byte, and i then skips both hex digits.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            // A "%" without two hex digits after it is copied as it is.
            out += c;
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text fails.
        if (i + len > text.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            // Example: "\xC3\xA9" gives (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
            // accepted. "\xC0\x80" gives 0 and is rejected as overlong.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::string DecodeHttpQuery(std::string_view rawQuery)
{
    // Two passes turn a doubly escaped query into plain text: "%2541" becomes "%41" and then "A".
    const std::string twice = UrlDecode(UrlDecode(rawQuery));
    // Bytes that are not UTF-8 come back decoded but unconverted.
    if (!IsValidUtf8(twice))
        return twice;
    std::string converted = platform::utf8ToCp949(twice);
    // An empty conversion result counts as a failed conversion, so the UTF-8 text is returned.
    return converted.empty() ? twice : converted;
}

std::string RearrangeCallback(std::string_view text)
{
    const size_t at = text.find("&callback");
    if (at == std::string_view::npos)
        return std::string(text);
    // Example: "REQ=AB^1&callback=cb" becomes "callback=cb&REQ=AB^1", dropping the "&" that led
    // the callback part.
    std::string out(text.substr(at + 1));
    out += '&';
    out += text.substr(0, at);
    return out;
}

HttpQueryParts SplitHttpQuery(std::string_view text)
{
    HttpQueryParts parts;
    parts.q = RearrangeCallback(text);
    std::string rest = parts.q;
    // In the example the first "&" token is "callback=cb". Its part after "=" becomes the callback
    // and the remaining "REQ=AB^1" becomes the request.
    std::string pair = common::CutToken(rest, "&");
    common::CutToken(pair, "=");
    parts.callback = pair;
    parts.request = rest;
    return parts;
}

bool IsCallbackName(std::string_view name)
{
    if (name.size() > kMaxCallbackName)
        return false;
    // partStart is true at the name's start and after each ".", where a digit or another "." is
    // refused. "a.b1" passes while "a.1b" fails.
    bool partStart = true;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            if (partStart)
                return false; // an empty part: ".a", "a..b"
            partStart = true;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && !partStart))
            return false;
        partStart = false;
    }
    // An empty name passes; otherwise the last character must have ended a part.
    return name.empty() || !partStart; // no trailing "."
}

bool HasRequest(std::string_view request)
{
    const std::string r = common::Trim(request);
    if (r.empty())
        return false;
    // "REQ=" alone, after trimming and in any case, counts as no request.
    return !(r.size() == 4 && equalsNoCase(r, "REQ="));
}

HeadState ParseHttpHead(std::string_view bytes, HttpHead& out)
{
    // The head ends at the first blank line, either CRLF CRLF or a bare LF LF, whichever comes
    // first. out.size covers the terminator as well.
    size_t end = bytes.find("\r\n\r\n");
    size_t endSize = 4;
    const size_t bare = bytes.find("\n\n");
    if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
        end = bare;
        endSize = 2;
    }
    // Without a terminator inside the limit, the head is Incomplete while fewer than kMaxHttpHead
    // bytes have arrived and TooLong after that.
    if (end == std::string_view::npos || end + endSize > kMaxHttpHead)
        return bytes.size() >= kMaxHttpHead ? HeadState::TooLong : HeadState::Incomplete;
    const std::string_view head = bytes.substr(0, end);
    // out is reset only when a whole head is present.
    out = HttpHead();
    out.size = end + endSize;

    size_t lineEnd = head.find('\n');
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Example: "GET /?REQ=GV HTTP/1.1" gives the method "GET" and the target "/?REQ=GV". An empty
    // method or target, or a missing "HTTP/", makes the head Bad.
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 || line.substr(sp2 + 1, 5) != "HTTP/")
        return HeadState::Bad;
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // The method may hold uppercase ASCII letters only.
    for (char c : out.method)
        if (c < 'A' || c > 'Z')
            return HeadState::Bad;

    bool hostSeen = false;
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 1;
        lineEnd = head.find('\n', start);
        std::string_view field =
            head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        if (!field.empty() && field.back() == '\r')
            field.remove_suffix(1);
        const size_t colon = field.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string_view::npos)
            continue;
        const std::string name = common::Trim(field.substr(0, colon));
        const std::string value = common::Trim(field.substr(colon + 1));
        if (equalsNoCase(name, "host")) {
            if (hostSeen)
                return HeadState::Bad; // two Host headers: which page is asking is unclear
            hostSeen = true;
            out.host = value;
        }
        // Each of the three browser headers may appear once; a repeat makes the whole head Bad
        // rather than keeping one of the values.
        for (auto [header, slot] :
             {std::pair{"sec-fetch-site", &out.browser.fetchSite}, std::pair{"origin", &out.browser.origin},
              std::pair{"referer", &out.browser.referer}}) {
            if (equalsNoCase(name, header)) {
                if (slot->has_value())
                    return HeadState::Bad; // the same for two pages
                *slot = value;
            }
        }
    }
    return HeadState::Complete;
}

std::string_view QueryOfTarget(std::string_view target)
{
    const size_t q = target.find('?');
    // A target without "?" gives an empty view.
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool IsLocalHostHeader(std::string_view host)
{
    if (host.empty())
        return true; // no Host header: not a browser page, so no rebinding through a name
    std::string_view name = host;
    // For a bracketed IPv6 literal, whatever follows "]" must be empty or start with ":". The
    // brackets are kept so the name compares with "[::1]".
    if (name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view port = name.substr(close + 1);
        if (!port.empty() && port.front() != ':')
            return false;
        name = name.substr(0, close + 1);
    } else {
        // Otherwise the last colon splits off a port made only of digits, possibly none.
        // "localhost:8080" becomes "localhost".
        const size_t colon = name.rfind(':');
        if (colon != std::string_view::npos) {
            const std::string_view port = name.substr(colon + 1);
            for (char c : port)
                if (c < '0' || c > '9')
                    return false;
            name = name.substr(0, colon);
        }
    }
    return name == "127.0.0.1" || equalsNoCase(name, "localhost") || name == "[::1]";
}

} // namespace intake
