// velhost: the VEL approval host simulator.
#include "velhost.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Every record line is on disk when it is written: ending at once loses nothing.
void onSignal(int)
{
    _exit(0);
}

const char kUsage[] =
    "usage: velhost --settings FILE [--listen 127.0.0.1] [--port N] [--record FILE]\n"
    "               [--script MODE,...] [--reply TEXT] [--kv-reply TEXT] [--refuse-reply TEXT]\n"
    "               [--refuse-kv-reply TEXT] [--raw-reply TEXT] [--announce N]\n"
    "               [--refuse-card PREFIX,...] [--refuse-amount-over N]\n"
    "               [--split-at N,...] [--split-delay-ms N] [--sign-wait-ms N] [--kv-sign-wait-ms N]\n"
    "               [--idle-exit-ms N] [--max-connections N]\n"
    "MODE: approve refuse unframed badlen oversize short split hangup silent\n"
    "      (one per connection in order; the last one repeats)\n"
    "The agent's VAN telegrams get answer telegrams (approved, or refused by the\n"
    "script, by S09 prefix or by S12 above N); --reply TEXT answers every telegram\n"
    "request with that fixed text instead.\n"
    "TEXT may hold escapes \\x1c \\n \\r \\\\\n";

} // namespace

int main(int argc, char** argv)
{
    velhost::Options options;
    std::string error;
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!velhost::parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "velhost: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    velhost::Server server(options);
    if (!server.start(error)) {
        std::fprintf(stderr, "velhost: %s\n", error.c_str());
        return 1;
    }
    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("listening %s:%d\n", options.listen.c_str(), server.port());
    std::fflush(stdout);
    server.run();
    return 0;
}
