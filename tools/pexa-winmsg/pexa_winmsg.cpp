// pexa-winmsg: a window on the message bus for people and tests.
//
// Exit codes: 0 done, 1 no such window, 2 wrong usage, 3 the message could not
// be delivered or the bus could not be used.

#include "platform/cp949.h"
#include "platform/winmsg.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace wm = platform::winmsg;

// failure() chooses between the codes for a missing window and a failed delivery, and main maps
// every UsageError to kExitUsage.
constexpr int kExitOk = 0;
constexpr int kExitNoWindow = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;

// Printed to stdout when --help appears anywhere on the command line, with exit 0.
const char* const kUsage = R"(Usage: pexa-winmsg COMMAND [OPTIONS]

Commands:
  listen --title T [--result N] [--count N]
        Act as a window titled T. Prints the window handle on the first line,
        then one line per arriving message; sends are answered with N (default 1).
        Ends after --count messages, or on Ctrl-C / SIGTERM.
  send --to H --dw N (--data TEXT | --hex HEX | --cb N) [--from H] [--timeout MS]
        Send a copy-data message and print the window's answer. --data is taken
        as UTF-8 and sent in CP949 (--raw sends the bytes as given); --cb N sends
        no data block, only the number N in cbData (a registration).
  post --to H --name NAME [--wparam N] [--lparam N] [--from H]
        Post a registered message.
  post --to H --dw N (--data TEXT | --hex HEX | --cb N) [--from H]
        Post a copy-data message without waiting for the answer.
  broadcast --name NAME [--wparam N] [--lparam N] [--from H]
        Post a registered message to every window; prints how many got it.
  list  Print the live windows: handle, process id, title (tab-separated).
  find --title T
        Print the handle of the window titled T (case does not matter).
  end --to H
        End the process that owns window H.

Handles and numbers are decimal or 0x-hexadecimal. The bus folder is
$PEXA_WINMSG_DIR, else $XDG_RUNTIME_DIR/pexa-winmsg.

Lines printed by listen:
  copydata from=S dw=N cb=N hex=HEX text=TEXT
  copydata from=S dw=N cb=N nodata
  registered from=S name=NAME wparam=N lparam=N

Exit codes: 0 done, 1 no such window, 2 wrong usage, 3 not delivered or bus unusable.
)";

// Thrown by option parsing and by the commands, and caught only in main. It has no base class, so
// only that handler sees it.
class UsageError final
{
public:
    explicit UsageError(std::string message) : text(std::move(message)) {}
    std::string text;
};

// Options given as --name VALUE or --name=VALUE; --raw is the only switch.
class Options final
{
public:
    // Arguments are scanned from index first. Each one must start with "--" and be longer than two
    // characters. With '=', the text is split at the first '=', so "--dw=2" stores dw as "2".
    // Otherwise the next argument is taken as the value even if it starts with "--". Repeating an
    // option keeps the last value.
    Options(int argc, char** argv, int first)
    {
        for (int i = first; i < argc; ++i) {
            std::string a = argv[i];
            if (a.rfind("--", 0) != 0 || a.size() == 2)
                throw UsageError("unexpected argument " + a);
            auto eq = a.find('=');
            if (eq != std::string::npos) {
                m_values[a.substr(2, eq - 2)] = a.substr(eq + 1);
            } else if (a == "--raw") {
                m_values["raw"] = "1";
            } else {
                if (i + 1 >= argc)
                    throw UsageError(a + " needs a value");
                m_values[a.substr(2)] = argv[++i];
            }
        }
    }
    // Every option given must be one the command knows.
    void allow(std::initializer_list<const char*> names) const
    {
        // Every stored key is checked, including "raw", so an empty list as given by list rejects
        // any option at all.
        for (const auto& [name, value] : m_values) {
            bool known = false;
            for (const char* n : names)
                known = known || name == n;
            if (!known)
                throw UsageError("unknown option --" + name);
        }
    }
    bool has(const std::string& name) const { return m_values.count(name) > 0; }
    // An option becomes required only when a command reads it through here, because a missing one
    // throws.
    std::string text(const std::string& name) const
    {
        auto it = m_values.find(name);
        if (it == m_values.end())
            throw UsageError("--" + name + " is required");
        return it->second;
    }
    // The fallback is used only when the option is absent; a value that is present must always
    // parse and fit in [min, max].
    int64_t number(const std::string& name, int64_t min, int64_t max,
                   std::optional<int64_t> fallback = {}) const
    {
        if (!has(name) && fallback)
            return *fallback;
        std::string t = text(name);
        // strtoll signals overflow only by setting errno to ERANGE and never clears it, so errno
        // is reset first.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(t.c_str(), &end, 0);
        // An empty string parses as 0 with end at the start, hence the explicit check. "*end"
        // rejects trailing text such as "12x". "0x10" is accepted and gives 16.
        if (t.empty() || errno != 0 || *end != '\0' || v < min || v > max)
            throw UsageError("--" + name + ": not a valid number: " + t);
        return v;
    }

private:
    std::map<std::string, std::string> m_values;
};

// Handles must fit in 0..UINT32_MAX. For --from the fallback of 0 is used, which the listener
// prints as from=0.
wm::Hwnd handleOption(const Options& o, const char* name, std::optional<int64_t> fallback = {})
{
    return static_cast<wm::Hwnd>(o.number(name, 0, UINT32_MAX, fallback));
}

// Spaces and colons are dropped before the digits are paired, so "02 00 04 03" becomes four bytes
// and "0 2" is the same as "02". Text with no digits gives an empty block.
std::string parseHex(const std::string& text)
{
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError("--hex: not a hex digit: " + std::string(1, c));
        digits.push_back(c);
    }
    // Pairing needs an even count, so "123" is refused here rather than having its last digit
    // dropped.
    if (digits.size() % 2 != 0)
        throw UsageError("--hex: odd number of hex digits");
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Each byte becomes two uppercase digits with no separator; for example 0xAB gives "AB". Iterating
// as unsigned char keeps bytes at 0x80 and above from shifting as negative values.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Data bytes shown as text: CP949 converted for the terminal, control bytes as dots.
std::string printable(const std::string& bytes)
{
    std::string text = platform::cp949ToUtf8(bytes);
    // Only single-byte controls are replaced, and this happens after conversion, so the UTF-8
    // bytes of converted characters, all at 0x80 or above, are left alone. The test's bytes 02 00
    // 04 03 print as "....".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '.';
    return text;
}

// hasData false means the --cb form: only dwData and a byte count are sent, with no block.
struct CopyData
{
    uint32_t dwData = 0;
    std::string data;
    bool hasData = true;
};

CopyData copyDataOptions(const Options& o)
{
    CopyData c;
    c.dwData = static_cast<uint32_t>(o.number("dw", 0, UINT32_MAX));
    // The bools add as 0 or 1, so any combination other than a single choice is refused.
    int given = o.has("data") + o.has("hex") + o.has("cb");
    if (given != 1)
        throw UsageError("give exactly one of --data, --hex and --cb");
    if (o.has("data"))
        c.data = o.has("raw") ? o.text("data") : platform::utf8ToCp949(o.text("data"));
    else if (o.has("hex"))
        c.data = parseHex(o.text("hex"));
    else
        c.hasData = false;
    // The limit is checked after conversion, so it applies to the bytes actually sent; a
    // 65537-byte --data is refused with exit 2.
    if (c.hasData && c.data.size() > wm::kMaxCopyData)
        throw UsageError("the data block is larger than 64 kB");
    return c;
}

int failure(wm::Hwnd target, const std::string& what)
{
    // The window's existence is checked only after a delivery has failed. A dead or unknown handle
    // then reports 1, and a live window that did not take the message reports 3.
    if (!wm::isWindow(target)) {
        std::cerr << "pexa-winmsg: window " << target << " does not exist\n";
        return kExitNoWindow;
    }
    std::cerr << "pexa-winmsg: window " << target << ": " << what << "\n";
    return kExitFailed;
}

// ---- commands ------------------------------------------------------------------

int listen(const Options& o)
{
    o.allow({"title", "result", "count"});
    std::string title = o.text("title");
    // Defaults: sends are answered with 1, and a count of 0 means keep listening until a stop
    // signal.
    auto result = static_cast<int32_t>(o.number("result", INT32_MIN, INT32_MAX, 1));
    int64_t count = o.number("count", 0, INT32_MAX, 0);

    // The signals are taken by sigtimedwait below; the window's thread inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // The mask must be set before Window::create so that the window's thread inherits it. If it
    // were not, a stop signal could be handled by the default action on that thread instead of by
    // sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The callback runs on the window's thread while this thread waits, so output goes through
    // outMutex and the message count is atomic.
    std::mutex outMutex;
    std::atomic<int64_t> received{0};
    std::string error;
    auto window = wm::Window::create(
        title,
        [&](const wm::Message& m) {
            std::string line;
            // The longest header, with three ten-digit values in "copydata from=… dw=… cb=…", is
            // 52 characters, which fits in 96.
            char head[96];
            if (m.kind == wm::Message::Kind::CopyData) {
                std::snprintf(head, sizeof head, "copydata from=%u dw=%u cb=%u", m.sender, m.dwData,
                              m.cbData);
                line = head;
                line +=
                    m.hasData ? " hex=" + hex(m.data) + " text=" + printable(m.data) : std::string(" nodata");
            } else {
                line = "registered from=" + std::to_string(m.sender) + " name=" + printable(m.name) +
                       " wparam=" + std::to_string(m.wParam) + " lparam=" + std::to_string(m.lParam);
            }
            // Each line is written and flushed whole under the lock, so lines never interleave and
            // a reader on a pipe sees each message as soon as it is handled.
            std::lock_guard lock(outMutex);
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
            ++received;
            // This value is the answer a sender receives and prints.
            return result;
        },
        &error);
    if (!window) {
        std::cerr << "pexa-winmsg: cannot create the window: " << error << "\n";
        return kExitFailed;
    }
    {
        std::lock_guard lock(outMutex);
        // The handle is the first line of output; tests read it before they can address the
        // window.
        std::printf("%u\n", window->handle());
        std::fflush(stdout);
    }
    // sigtimedwait returns a signal number on SIGINT, SIGTERM or SIGHUP, and -1 after each 100 ms
    // tick. The count is therefore checked at least every 100 ms. Both ways out return exit 0.
    timespec tick{0, 100 * 1000 * 1000};
    while (count == 0 || received.load() < count) {
        if (sigtimedwait(&stop, nullptr, &tick) > 0)
            break;
    }
    return kExitOk;
}

int sendOrPost(const Options& o, bool wait)
{
    o.allow({"to", "dw", "data", "hex", "cb", "from", "timeout", "raw"});
    wm::Hwnd to = handleOption(o, "to");
    // With no --from the sender handle is 0.
    wm::Hwnd from = handleOption(o, "from", 0);
    CopyData c = copyDataOptions(o);
    // cb is read from --cb only in the no-data form; with a block it stays 0 and is not used.
    auto cb = static_cast<uint32_t>(c.hasData ? 0 : o.number("cb", 0, UINT32_MAX));
    // A post reports only whether delivery succeeded; --timeout is accepted but not read on this
    // path.
    if (!wait) {
        bool ok = c.hasData ? wm::postCopyData(to, from, c.dwData, c.data)
                            : wm::postCopyDataNoData(to, from, c.dwData, cb);
        return ok ? kExitOk : failure(to, "the message was not delivered");
    }
    // The timeout is in milliseconds, from 1 to 600000, with a default of 5000.
    auto timeout = static_cast<int>(o.number("timeout", 1, 600000, 5000));
    int32_t result = 0;
    bool ok = c.hasData ? wm::sendCopyData(to, from, c.dwData, c.data, true, &result, timeout)
                        : wm::sendCopyDataNoData(to, from, c.dwData, cb, &result, timeout);
    if (!ok)
        return failure(to, "no answer");
    // The window's answer is printed as a signed decimal, for example "7" for a listener started
    // with --result 7.
    std::printf("%d\n", result);
    return kExitOk;
}

int postRegistered(const Options& o)
{
    o.allow({"to", "name", "wparam", "lparam", "from"});
    wm::Hwnd to = handleOption(o, "to");
    wm::Hwnd from = handleOption(o, "from", 0);
    std::string name = o.text("name");
    // The name length is limited to 1 to 255 characters; a 256-character name is refused with exit
    // 2.
    if (name.empty() || name.size() > 255)
        throw UsageError("--name must have 1 to 255 characters");
    // wparam and lparam accept the full int64 range and default to 0, so "--lparam 0x10" arrives
    // as 16.
    if (!wm::postRegistered(to, from, name, o.number("wparam", INT64_MIN, INT64_MAX, 0),
                            o.number("lparam", INT64_MIN, INT64_MAX, 0)))
        return failure(to, "the message was not delivered");
    return kExitOk;
}

int broadcast(const Options& o)
{
    o.allow({"name", "wparam", "lparam", "from"});
    std::string name = o.text("name");
    if (name.empty() || name.size() > 255)
        throw UsageError("--name must have 1 to 255 characters");
    // The count of windows reached is printed even when it is 0, and that still exits 0.
    int n =
        wm::broadcastRegistered(handleOption(o, "from", 0), name, o.number("wparam", INT64_MIN, INT64_MAX, 0),
                                o.number("lparam", INT64_MIN, INT64_MAX, 0));
    std::printf("%d\n", n);
    return kExitOk;
}

int list(const Options& o)
{
    o.allow({});
    // Each window is one line of handle, process id and title, tab-separated; the title is shown
    // through printable.
    for (const auto& w : wm::listWindows())
        std::printf("%u\t%" PRId64 "\t%s\n", w.handle, w.pid, printable(w.title).c_str());
    return kExitOk;
}

int find(const Options& o)
{
    o.allow({"title"});
    std::string title = o.text("title");
    // The test finds "POS Window" with "pos window", so the match does not depend on case.
    auto h = wm::findWindow(title);
    if (!h) {
        std::cerr << "pexa-winmsg: no window titled " << title << "\n";
        return kExitNoWindow;
    }
    std::printf("%u\n", *h);
    return kExitOk;
}

int end(const Options& o)
{
    o.allow({"to"});
    wm::Hwnd to = handleOption(o, "to");
    // A missing window or a failed end both go through failure(), which picks exit 1 or 3.
    if (wm::endWindowProcess(to))
        return kExitOk;
    return failure(to, "its process could not be ended");
}

} // namespace

int main(int argc, char** argv)
{
    // A missing command is a usage error and is reported without going through Options.
    if (argc < 2) {
        std::cerr << "pexa-winmsg: no command given\nTry 'pexa-winmsg --help'.\n";
        return kExitUsage;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return kExitOk;
    }
    try {
        // --help is looked for before parsing because Options would otherwise treat it as an
        // option needing a value. It also wins when it appears as another option's value.
        for (int i = 2; i < argc; ++i)
            if (std::string(argv[i]) == "--help") {
                std::cout << kUsage;
                return kExitOk;
            }
        Options o(argc, argv, 2);
        if (command == "listen")
            return listen(o);
        if (command == "send")
            return sendOrPost(o, true);
        if (command == "post")
            return o.has("name") ? postRegistered(o) : sendOrPost(o, false);
        if (command == "broadcast")
            return broadcast(o);
        if (command == "list")
            return list(o);
        if (command == "find")
            return find(o);
        if (command == "end")
            return end(o);
        // An unknown command is reported only after the options have parsed, so an option error is
        // reported first.
        throw UsageError("unknown command " + command);
    } catch (const UsageError& e) {
        std::cerr << "pexa-winmsg: " << e.text << "\nTry 'pexa-winmsg --help'.\n";
        return kExitUsage;
    }
}
