/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the Qt event loop's thread. The signal handler
 * only writes one byte to a non-blocking pipe. A socket notifier on the read end then calls the
 * handler once per byte, with a running count.
 */
#include "platform/quit_signals.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace platform {

namespace {
int g_pipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 1;
    // Only write is used here, as one of the calls POSIX allows inside a signal handler. If the
    // non-blocking pipe is full, the byte is dropped rather than the handler blocking.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &c, 1);
}
} // namespace

void quitOnSignals(QCoreApplication& app)
{
    onQuitSignals(app, [&app](int) { app.quit(); });
}

void onQuitSignals(QCoreApplication& app, std::function<void(int count)> handler)
{
    // If the pipe cannot be made, no handler is installed and the signals keep their default
    // action.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [handler = std::move(handler)] {
        static int count = 0;
        char buffer[16];
        ssize_t n = 0;
        while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                handler(++count);
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

} // namespace platform
