#pragma once
// Unwrapping of the local HTTP gateway's GET query into a socket request:
// the query is URL-decoded twice, converted from UTF-8 to CP949 when it is
// UTF-8, the callback pair is moved to the front, and the text is cut into
// the callback name and the request. Pure functions, fuzzed.

#include <string>
#include <string_view>

#include "intake/BrowserSite.h"

namespace intake {

// %XX escapes (either case) become their byte, "+" becomes a blank; a "%" not
// followed by two hexadecimal digits stays as it is.
std::string UrlDecode(std::string_view text);
bool IsValidUtf8(std::string_view text);
// The raw query, URL-decoded twice, then UTF-8 converted to CP949; text that
// is not valid UTF-8 (already CP949) is kept as decoded.
std::string DecodeHttpQuery(std::string_view rawQuery);
// When the text holds "&callback", the part from "callback" to the end moves
// to the front, followed by "&" and the part before "&callback".
std::string RearrangeCallback(std::string_view text);

struct HttpQueryParts
{
    std::string q;        // the whole (rearranged) text
    std::string callback; // N: the callback name
    std::string request;  // R: what goes to the socket server
};
HttpQueryParts SplitHttpQuery(std::string_view text);

// A JSONP callback name the gateway writes in front of its reply: a
// JavaScript identifier path ("cb", "jQuery3600123_456", "app.pos.$done"),
// dot-separated parts of ASCII letters, digits, "_" and "$" that do not begin
// with a digit, at most kMaxCallbackName characters. An empty name is
// allowed (the reply then goes back bare).
constexpr size_t kMaxCallbackName = 128;
bool IsCallbackName(std::string_view name);
// False when the request R of a query is missing: blank, or "REQ=" with nothing after it.
bool HasRequest(std::string_view request);

// The head of an HTTP request: request line, the Host header and the headers
// by which a browser names the page that sent it.
struct HttpHead
{
    std::string method, target, host;
    BrowserHeaders browser;
    size_t size = 0; // bytes up to and including the empty line
};
enum class HeadState {
    Complete,
    Incomplete,
    Bad,     // not an HTTP request head
    TooLong, // no end within kMaxHttpHead bytes
};
constexpr size_t kMaxHttpHead = 16384;
HeadState ParseHttpHead(std::string_view bytes, HttpHead& out);

// The query part of a request target ("/path?query" -> "query").
std::string_view QueryOfTarget(std::string_view target);
// True for a Host header that names the loopback address or "localhost"
// (with or without a port), and for a missing Host header.
bool IsLocalHostHeader(std::string_view host);

// The text the "Recv Msg" log line shows: print requests ("&REQ=EP",
// "&REQ=KP") are cut before their print data, everything else is passed to
// `maskRequest` (the request log mask).
template <typename Mask> std::string HttpRequestLogText(const std::string& q, Mask maskRequest)
{
    if (q.find("&REQ=EP") != std::string::npos || q.find("&REQ=KP") != std::string::npos) {
        const size_t p = q.find("&REQ=EP");
        const size_t pos = p == std::string::npos ? 0 : p + 1; // counted from 1, 0 when absent
        return q.substr(0, pos + 6) + ":Print Data .....'";
    }
    return maskRequest(q);
}

} // namespace intake
