// quentorhost: the QUENTOR approval host simulator. See docs/vanrelay.md.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "quentor_host.h"
#include "seed_codec.h"
#include "settings.h"

namespace {

// Set by the signal handler. The main loop reads it every 20 ms, so this atomic flag is all the
// handler touches.
std::atomic<bool> g_quit{false};

void onSignal(int)
{
    g_quit = true;
}

void usage(FILE* out)
{
    std::fputs("usage: quentorhost [options]\n"
               "  --listen ADDR          address to listen on (default 127.0.0.1)\n"
               "  --port N               port; 0 picks a free one (default 0)\n"
               "  --keys FILE            key table (section QNT_KEY, KEY_0..KEY_9);\n"
               "                         default: QntRelayKey.INI in the QUENTOR folder\n"
               "  --scenario LIST        behaviours per connection, comma-separated, the last repeats:\n"
               "                         approve refuse unframed mismatch hangup silent short\n"
               "                         oversized split bad-plain-length bad-hex (default approve)\n"
               "  --reply TEXT           fixed reply text for every request (default: the agent's\n"
               "                         VAN telegrams get a telegram answer, other requests a fixed text)\n"
               "  --reply-hex HEX        the same as hex bytes\n"
               "  --refuse-reply TEXT    refusal reply telegram\n"
               "  --reply-header TEXT    29-byte header of relay replies (default: the request's)\n"
               "  --delay-ms N           wait before answering\n"
               "  --hold-ms N            longest a silent connection stays open (default 10000)\n"
               "  --record FILE          append every decoded request as a JSON line\n"
               "  --max-connections N    exit after N connections were handled\n"
               "  --idle-exit SECONDS    exit after that long without a connection\n"
               "  --refuse-amount-over N refuse the agent's sales above N won (cancellations are\n"
               "                         judged by the approvals this run issued)\n",
               out);
}

// Parses a whole decimal string into [lo, hi]. An empty string, trailing characters, overflow or a
// value out of range fail and leave out unchanged. For example, "65536" fails for --port, and
// "12x" fails for every option.
bool toInt(const char* s, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    quentorhost::HostOptions options;
    // Used unless --keys names another file; the table is loaded only after all options have been
    // parsed.
    std::string keysPath = vanrelay::quentorFolder() + "/" + vanrelay::kKeyFile;
    // Zero for either limit means no limit.
    long maxConnections = 0;
    long idleExit = 0;

    // Every option except --help takes the next argument as its value and consumes it here, so an
    // option given last without a value is rejected.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "quentorhost: %s needs a value\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        long n = 0;
        bool ok = true;
        if (arg == "--listen") {
            options.address = value;
        } else if (arg == "--port") {
            // n stays 0 when parsing fails, but the bad-value check below exits before the port is
            // ever used.
            ok = toInt(value, 0, 65535, n);
            options.port = static_cast<std::uint16_t>(n);
        } else if (arg == "--keys") {
            keysPath = value;
        } else if (arg == "--scenario") {
            const auto s = quentorhost::parseScenario(value);
            ok = s.has_value();
            if (ok)
                options.scenario = *s;
        } else if (arg == "--reply") {
            options.reply = value;
            // A fixed reply turns off telegram answers, so every request gets the same text.
            options.telegramAnswers = false;
        } else if (arg == "--reply-hex") {
            const std::string_view hex(value);
            // On bad hex the reply is left as it was, and the program exits with status 2 below.
            const auto bytes =
                vanrelay::fromHex(std::span(reinterpret_cast<const unsigned char*>(hex.data()), hex.size()));
            ok = bytes.has_value();
            if (ok)
                options.reply.assign(bytes->begin(), bytes->end());
            options.telegramAnswers = false;
        } else if (arg == "--refuse-reply") {
            options.refuseReply = value;
        } else if (arg == "--reply-header") {
            options.replyHeader = value;
        } else if (arg == "--delay-ms") {
            ok = toInt(value, 0, 600000, n);
            options.delayMs = static_cast<int>(n);
        } else if (arg == "--hold-ms") {
            ok = toInt(value, 0, 3600000, n);
            options.holdMs = static_cast<int>(n);
        } else if (arg == "--record") {
            options.recordPath = value;
        } else if (arg == "--max-connections") {
            ok = toInt(value, 0, 1000000, maxConnections);
        } else if (arg == "--idle-exit") {
            ok = toInt(value, 0, 86400, idleExit);
        } else if (arg == "--refuse-amount-over") {
            ok = toInt(value, 0, 999999999999L, n);
            options.refusal.amountOver = n;
        } else {
            std::fprintf(stderr, "quentorhost: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "quentorhost: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }

    const vanrelay::KeyLoad keys = vanrelay::loadKeyTableFile(keysPath);
    // Without a usable table, every problem name the loader reported is listed after the path.
    if (!keys.table) {
        std::string names;
        for (const auto& p : keys.problems)
            names += " " + p;
        std::fprintf(stderr, "quentorhost: key table %s unusable, missing or malformed:%s\n",
                     keysPath.c_str(), names.c_str());
        return 2;
    }
    options.keys = *keys.table;
    // Checked before listening, so a missing cipher fails at start instead of on the first
    // request.
    if (!vanrelay::seedAvailable()) {
        std::fprintf(stderr, "quentorhost: SEED is not available from the OpenSSL legacy provider\n");
        return 2;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Ignoring SIGPIPE keeps a write to a connection the client has closed from ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    quentorhost::QuentorHost host(options);
    std::string error;
    if (!host.start(&error)) {
        std::fprintf(stderr, "quentorhost: cannot listen on %s:%u: %s\n", options.address.c_str(),
                     static_cast<unsigned>(options.port), error.c_str());
        return 1;
    }
    // Prints the port actually bound, which differs from the option when port 0 asked for a free
    // one. The flush lets a parent reading stdout through a pipe see the line at once.
    std::printf("listening %s:%u\n", options.address.c_str(), static_cast<unsigned>(host.port()));
    std::fflush(stdout);

    auto lastActivity = std::chrono::steady_clock::now();
    int seen = 0;
    // Wakes every 20 ms to check for a signal, the connection limit or the idle limit.
    while (!g_quit.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A newly accepted connection counts as activity; a connection finishing does not.
        if (host.connections() != seen) {
            seen = host.connections();
            lastActivity = std::chrono::steady_clock::now();
        }
        // Counts connections that have been fully served, not just accepted.
        if (maxConnections > 0 && host.finished() >= maxConnections)
            break;
        // The idle clock can end the program only while no connection is in progress. Because the
        // clock starts when a connection is accepted, one that outlasts the idle time ends the
        // program as soon as it finishes. For example, with --idle-exit 5, a single connection
        // accepted at 0 s and finished at 8 s exits at about 8 s.
        if (idleExit > 0 && host.connections() == host.finished() &&
            std::chrono::steady_clock::now() - lastActivity > std::chrono::seconds(idleExit))
            break;
    }
    // Joins the acceptor and every worker before returning.
    host.stop();
    return 0;
}
