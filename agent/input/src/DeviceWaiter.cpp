/*
 * Implements the Waiter over `device::Wait`: each running WaitUntil pushes its wait's waker onto a
 * stack and pops it when the wait ends, Wake calls every waker on that stack, and Every hands out
 * a QTimer that ticks until its handle is destroyed.
 */
#include "input/DeviceWaiter.h"

#include "device/Wait.h"

#include <QTimer>

namespace input {

bool DeviceWaiter::WaitUntil(const std::function<bool()>& ready, int timeoutMs)
{
    // A zero time-out checks the condition once and never runs a wait.
    if (timeoutMs == 0)
        return ready();
    device::Wait wait;
    wait.until(ready);
    if (timeoutMs > 0)
        wait.timeout(timeoutMs);
    {
        std::lock_guard lock(m_lock);
        m_wakers.push_back(wait.waker());
    }
    const device::WaitEnd end = wait.run();
    {
        std::lock_guard lock(m_lock);
        m_wakers.pop_back();
    }
    return end == device::WaitEnd::Done;
}

void DeviceWaiter::Wake()
{
    // Every running wait looks again: an outer one goes on only after the inner one returned.
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(m_lock);
        // The wakers are copied under the lock and called outside it, so the lock is not held
        // while they run.
        wakers = m_wakers;
    }
    for (auto& w : wakers)
        w();
}

namespace {
struct TimerTicker final : Waiter::Ticker
{
    QTimer timer;
};
} // namespace

std::unique_ptr<Waiter::Ticker> DeviceWaiter::Every(int intervalMs, std::function<void()> tick)
{
    auto t = std::make_unique<TimerTicker>();
    QObject::connect(&t->timer, &QTimer::timeout, &t->timer, std::move(tick));
    t->timer.start(intervalMs);
    return t;
}

} // namespace input
