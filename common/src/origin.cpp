#include "common/origin.h"

#include <QHostAddress>
#include <QString>

namespace common {

namespace {

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isDnsChar(char c)
{
    return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-';
}

// Dotted IPv4 as browsers write it: four numbers 0-255 without leading zeros.
bool isIpv4(std::string_view host)
{
    int parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos)
            dot = host.size();
        const std::string_view part = host.substr(start, dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        int value = 0;
        for (char c : part) {
            if (!isDigit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4)
            return false;
        start = dot + 1;
        if (dot == host.size())
            break;
    }
    return parts == 4;
}

bool isDnsName(std::string_view host)
{
    if (host.empty() || host.size() > 253)
        return false;
    bool allNumeric = true;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        if (dot == std::string_view::npos)
            dot = host.size();
        const std::string_view label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!isDnsChar(c))
                return false;
            if (!isDigit(c))
                allNumeric = false;
        }
        if (dot == host.size())
            break;
        start = dot + 1;
    }
    return !allNumeric; // "1.2.3" is neither a name nor an address
}

// "[...]" holding an IPv6 address; written back in its short lower-case form.
std::optional<std::string> ipv6Host(std::string_view host)
{
    if (host.size() < 4 || host.front() != '[' || host.back() != ']')
        return std::nullopt;
    const std::string_view inner = host.substr(1, host.size() - 2);
    for (char c : inner)
        if (!(isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'))
            return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(inner.data(), static_cast<qsizetype>(inner.size()))) ||
        address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return "[" + address.toString().toLower().toStdString() + "]";
}

} // namespace

std::string WebOrigin::Text() const
{
    std::string out = scheme + "://" + host;
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

std::optional<WebOrigin> ParseWebOrigin(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        s.push_back(lower(c));
    WebOrigin origin;
    std::string_view rest(s);
    for (const char* scheme : {"https", "http"}) {
        const std::string prefix = std::string(scheme) + "://";
        if (rest.substr(0, prefix.size()) == prefix) {
            origin.scheme = scheme;
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    if (origin.scheme.empty())
        return std::nullopt;
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);

    // The port follows the last ":" outside the brackets of an IPv6 address.
    const size_t bracket = rest.rfind(']');
    const size_t colon = rest.rfind(':');
    std::string_view host = rest;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits[0] == '0')
            return std::nullopt;
        int port = 0;
        for (char c : digits) {
            if (!isDigit(c))
                return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return std::nullopt;
        origin.port = port;
        host = rest.substr(0, colon);
    }
    if (host.substr(0, 1) == "[") {
        const auto v6 = ipv6Host(host);
        if (!v6)
            return std::nullopt;
        origin.host = *v6;
    } else if (isIpv4(host) || isDnsName(host)) {
        origin.host = std::string(host);
    } else {
        return std::nullopt;
    }
    if ((origin.scheme == "http" && origin.port == 80) || (origin.scheme == "https" && origin.port == 443))
        origin.port = 0;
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

bool IsLoopbackHost(std::string_view host)
{
    std::string h;
    for (char c : host)
        h.push_back(lower(c));
    if (h == "localhost" || h == "[::1]")
        return true;
    if (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)
        return true;
    return isIpv4(h) && h.compare(0, 4, "127.") == 0;
}

} // namespace common
