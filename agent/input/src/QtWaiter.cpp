// The input steps' waits over Qt's event loop. This is the one place where
// they meet QEventLoop and QTimer; the device link's own wait primitive can
// take its place behind `Waiter`.

#include "input/Waiter.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <atomic>

namespace input {

struct QtWaiter::State
{
    QObject context;                  // lives on the waiting thread
    std::vector<QEventLoop*> loops;   // running waits, innermost last
    std::atomic<bool> pending{false}; // a wake-up not yet seen by a wait
};

QtWaiter::QtWaiter() : m_state(std::make_shared<State>()) {}

QtWaiter::~QtWaiter() = default;

bool QtWaiter::WaitUntil(const std::function<bool()>& ready, int timeoutMs)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    if (timeoutMs >= 0)
        deadline.start(timeoutMs);
    for (;;) {
        m_state->pending = false;
        if (ready())
            return true;
        if (timeoutMs >= 0 && !deadline.isActive())
            return false;
        // A wake-up that came while the condition was checked is not lost.
        if (m_state->pending)
            continue;
        QEventLoop loop;
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        m_state->loops.push_back(&loop);
        loop.exec();
        m_state->loops.pop_back();
    }
}

void QtWaiter::Wake()
{
    m_state->pending = true;
    // Every running wait looks again: an outer wait can only go on once the
    // inner one has returned, so the inner one must not swallow its wake-up.
    QMetaObject::invokeMethod(
        &m_state->context,
        [state = m_state.get()] {
            for (QEventLoop* loop : state->loops)
                loop->quit();
        },
        Qt::QueuedConnection);
}

namespace {
struct QtTicker final : Waiter::Ticker
{
    QTimer timer;
};
} // namespace

std::unique_ptr<Waiter::Ticker> QtWaiter::Every(int intervalMs, std::function<void()> tick)
{
    auto t = std::make_unique<QtTicker>();
    QObject::connect(&t->timer, &QTimer::timeout, &t->timer, std::move(tick));
    t->timer.start(intervalMs);
    return t;
}

} // namespace input
