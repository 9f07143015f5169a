#include "intake/HttpQuery.h"

#include <cctype>

#include "common/text.h"
#include "platform/cp949.h"

namespace intake {

namespace {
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
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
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
        if (i + len > text.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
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
    const std::string twice = UrlDecode(UrlDecode(rawQuery));
    if (!IsValidUtf8(twice))
        return twice;
    std::string converted = platform::utf8ToCp949(twice);
    return converted.empty() ? twice : converted;
}

std::string RearrangeCallback(std::string_view text)
{
    const size_t at = text.find("&callback");
    if (at == std::string_view::npos)
        return std::string(text);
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
    std::string pair = common::CutToken(rest, "&");
    common::CutToken(pair, "=");
    parts.callback = pair;
    parts.request = rest;
    return parts;
}

std::string_view QueryOfTarget(std::string_view target)
{
    const size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

bool IsLocalHostHeader(std::string_view host)
{
    if (host.empty())
        return true; // no Host header: not a browser page, so no rebinding through a name
    std::string_view name = host;
    if (name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view port = name.substr(close + 1);
        if (!port.empty() && port.front() != ':')
            return false;
        name = name.substr(0, close + 1);
    } else {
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
