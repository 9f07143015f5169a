// A stand-in application for the updater's tests: opens a window with the
// given title on the message bus, notes each start and end in a file, and
// ends on SIGTERM (unless told to hold on).
//   updater-testapp --title T --log FILE [--ignore-term]

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "platform/winmsg.h"

namespace {

void note(const std::string& file, const std::string& what)
{
    if (FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "%s %ld\n", what.c_str(), static_cast<long>(getpid()));
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    std::string title = "TestApp";
    std::string log;
    bool ignoreTerm = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--title" && i + 1 < argc)
            title = argv[++i];
        else if (arg == "--log" && i + 1 < argc)
            log = argv[++i];
        else if (arg == "--ignore-term")
            ignoreTerm = true;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto window = platform::winmsg::Window::create(title, [](const platform::winmsg::Message&) { return 1; });
    if (!window)
        return 1;
    note(log, "start");
    std::printf("READY\n");
    std::fflush(stdout);
    for (;;) {
        const int sig = sigwaitinfo(&stop, nullptr);
        if (sig == SIGINT || (sig == SIGTERM && !ignoreTerm))
            break;
    }
    note(log, "end");
    return 0;
}
