// orvantis-pos: send one request to the agent as a POS would and print the reply.
//
//   orvantis-pos 'REQ=GV'
//   orvantis-pos --http --callback f 'REQ=GT'
//   orvantis-pos --window 'REQ=D1^^1004^^^^^^^^^^^^{HWND}'
//
// Requests are typed in UTF-8; the socket carries CP949, the HTTP gateway
// takes UTF-8 in its query. Replies are printed in UTF-8.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/tcp.h"
#include "common/text.h"
#include "intake/HttpQuery.h"
#include "platform/cp949.h"
#include "platform/winmsg.h"

namespace {

const char* kUsage =
    "usage: orvantis-pos [options] REQUEST\n"
    "  REQUEST            the request text, e.g. 'REQ=GV' or 'REQ=D1^^1004' (UTF-8)\n"
    "  --http             go through the local HTTP gateway instead of the socket\n"
    "  --callback NAME    JSONP callback name for --http (default \"cb\")\n"
    "  --host ADDR        agent address (default 127.0.0.1)\n"
    "  --port N           socket port (default $ORVANTIS_TCP_PORT, else 15700)\n"
    "  --http-port N      HTTP gateway port (default $ORVANTIS_HTTP_PORT, else 8090)\n"
    "  --window           act as the POS window: its handle replaces \"{HWND}\" in the\n"
    "                     request (or fills field 15), status messages are printed\n"
    "  --wait SEC         with --window: keep listening SEC seconds after the reply (default 1)\n"
    "  --timeout SEC      reply time-out (default 600, a payment may take that long)\n"
    "  --raw              print the reply bytes as they came (no CP949 conversion)\n"
    "exit status: 0 a reply came, 1 no reply or an HTTP refusal (the reason on standard error), 2 usage\n";

// Held by Print so that each line, its newline and the flush go out as one unit.
std::mutex g_print;

// Flushes after every line, so status lines appear at once even when the output is piped.
void Print(const std::string& line)
{
    std::lock_guard lock(g_print);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An unset variable (null) becomes empty text, so StrToIntTrim is handed the fallback. For
// example, an unset ORVANTIS_TCP_PORT gives 15700.
int ParseInt(const char* text, int fallback)
{
    return common::StrToIntTrim(text ? text : "", fallback);
}

// Keeps letters, digits, -_.~ and also '=' and '&', so the query's name=value pairs and separators
// survive. Every other byte becomes %XX with uppercase hex. For example, "REQ=D1^^1004" becomes
// "REQ=D1%5E%5E1004", and each byte of a multi-byte UTF-8 character is encoded separately.
std::string PercentEncode(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~' || c == '=' || c == '&') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Field 15 (POS window handle) set to `handle`: in place of "{HWND}", or as
// field 15 itself (empty fields are added up to it).
std::string WithWindowHandle(const std::string& request, const std::string& handle)
{
    // Only the first "{HWND}" is replaced.
    const std::string placeholder = "{HWND}";
    const size_t at = request.find(placeholder);
    if (at != std::string::npos)
        return request.substr(0, at) + handle + request.substr(at + placeholder.size());
    // The request is split on '^' into fields. For "REQ=D1^^1004" that gives three fields, which
    // are padded with empty ones to fifteen, and the handle goes into the last.
    std::vector<std::string> fields;
    std::string rest = request;
    do
        fields.push_back(common::CutToken(rest, "^"));
    while (!rest.empty());
    // A request with more than fifteen fields keeps all of them. Only the fifteenth is
    // overwritten.
    if (fields.size() < 15)
        fields.resize(15);
    fields[14] = handle;
    std::string out = fields[0];
    for (size_t i = 1; i < fields.size(); ++i)
        out += "^" + fields[i];
    return out;
}

// A status frame: STX, length, 04, FB 11 33 00, code and text, ETX, CRC.
std::string DescribeStatus(const platform::winmsg::Message& m)
{
    const std::string& f = m.data;
    // Anything that is not copy-data of type 11, at least 15 bytes long and starting with STX is
    // summarised only by its type and size.
    if (m.dwData != 11 || f.size() < 15 || f[0] != '\x02')
        return "copy-data " + std::to_string(m.dwData) + ", " + std::to_string(f.size()) + " bytes";
    // The length is big-endian in bytes 1 and 2 and counts four bytes before the text. For
    // example, 0x0010 means 12 bytes from offset 8, so the frame must hold at least 20 bytes.
    const size_t length = (static_cast<unsigned char>(f[1]) << 8) | static_cast<unsigned char>(f[2]);
    // Requiring at least 4 keeps length - 4 from wrapping around. It also guarantees the
    // 4-character code that is read next.
    if (length < 4 || 8 + (length - 4) > f.size())
        return "status frame with a bad length";
    const std::string message = f.substr(8, length - 4);
    // The first four characters are the code, and the rest is CP949 text converted for the
    // terminal.
    return "status " + message.substr(0, 4) + " " + platform::cp949ToUtf8(message.substr(4));
}

} // namespace

int main(int argc, char** argv)
{
    bool http = false, window = false, raw = false;
    std::string callback = "cb", host = "127.0.0.1", request;
    // Environment values give the defaults, and --port or --http-port replace them.
    int port = ParseInt(std::getenv("ORVANTIS_TCP_PORT"), 15700);
    int httpPort = ParseInt(std::getenv("ORVANTIS_HTTP_PORT"), 8090), waitSec = 1, timeoutSec = 600;
    if (httpPort <= 0)
        httpPort = 8090; // 0 tells the agent to take any port; the tool must be told which
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the following argument for the current option, or exits 2 when it is missing.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvantis-pos: %s needs a value\n%s", arg.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--http") {
            http = true;
        } else if (arg == "--callback") {
            callback = value();
        } else if (arg == "--host") {
            host = value();
        } else if (arg == "--port") {
            // Unparsable port text becomes -1, which the range check below refuses with status 2.
            port = ParseInt(value(), -1);
        } else if (arg == "--http-port") {
            httpPort = ParseInt(value(), -1);
        } else if (arg == "--window") {
            window = true;
        } else if (arg == "--wait") {
            // For --wait and --timeout, the usual defaults are the fallbacks, so the range check
            // below sees those defaults rather than an error value.
            waitSec = ParseInt(value(), 1);
        } else if (arg == "--timeout") {
            timeoutSec = ParseInt(value(), 600);
        } else if (arg == "--raw") {
            raw = true;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::fprintf(stderr, "orvantis-pos: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (request.empty()) {
            request = arg;
        } else {
            std::fprintf(stderr, "orvantis-pos: one request at a time\n%s", kUsage);
            return 2;
        }
    }
    // Missing request text, a port outside 1 to 65535 or a timeout of zero or less prints usage
    // and exits 2.
    if (request.empty() || port <= 0 || port > 65535 || httpPort <= 0 || httpPort > 65535 ||
        timeoutSec <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::unique_ptr<platform::winmsg::Window> posWindow;
    if (window) {
        std::string error;
        // The window must exist before sending, because its handle is written into the request.
        // The handler returns 0 for messages other than copy-data and 1 after printing a status
        // line.
        posWindow = platform::winmsg::Window::create(
            "orvantis-pos",
            [](const platform::winmsg::Message& m) {
                // Registered messages are broadcasts to every window (the agent
                // looking for the reader gateway), not addressed to the POS.
                if (m.kind != platform::winmsg::Message::Kind::CopyData)
                    return 0;
                Print(DescribeStatus(m));
                return 1;
            },
            &error);
        if (!posWindow) {
            std::fprintf(stderr, "orvantis-pos: cannot create the POS window: %s\n", error.c_str());
            return 1;
        }
        // The handle is inserted as decimal text.
        request = WithWindowHandle(request, std::to_string(posWindow->handle()));
        std::fprintf(stderr, "orvantis-pos: POS window %u\n", posWindow->handle());
    }

    std::string reply;
    bool answered = false;
    if (!http) {
        // The request is converted to CP949, and the timeout is converted to milliseconds (600 s
        // gives 600000). Only a positive result counts as a reply. Otherwise the result and
        // whatever TcpExchange left in reply go to standard error.
        const int result =
            common::TcpExchange(host, port, platform::utf8ToCp949(request), timeoutSec * 1000, reply);
        answered = result > 0;
        if (!answered)
            std::fprintf(stderr, "orvantis-pos: %d %s\n", result, reply.c_str());
        else if (!raw)
            reply = platform::cp949ToUtf8(reply);
    } else {
        // URL encoding is turned off because PercentEncode has already encoded the target. The
        // callback comes first, so --callback f with REQ=GT asks for "/?callback=f&REQ=GT".
        httplib::Client client(host, httpPort);
        client.set_url_encode(false);
        client.set_read_timeout(timeoutSec, 0);
        const std::string target = "/?" + PercentEncode("callback=" + callback + "&" + request);
        auto res = client.Get(target.c_str());
        if (!res) {
            std::fprintf(stderr, "orvantis-pos: HTTP request failed (%s)\n",
                         httplib::to_string(res.error()).c_str());
        } else if (res->status != 200) {
            // The gateway refused the request itself (a callback name that is not an identifier path).
            std::fprintf(stderr, "orvantis-pos: HTTP %d\n", res->status);
        } else {
            answered = true;
            reply = res->body;
            // CHARSET "UTF-8" answers in UTF-8, "EUC-KR" in CP949.
            if (!raw && !intake::IsValidUtf8(reply))
                reply = platform::cp949ToUtf8(reply);
        }
    }
    // The reply is printed once, after either path, and only when one came.
    if (answered)
        Print(reply);
    // The window is kept alive after the reply so that late status messages are still printed. A
    // wait of zero or less does not sleep.
    if (posWindow)
        std::this_thread::sleep_for(std::chrono::seconds(waitSec > 0 ? waitSec : 0));
    return answered ? 0 : 1;
}
