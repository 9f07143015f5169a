#pragma once
// The one way the input steps wait: the event loop runs (replies keep
// arriving, timers tick) until a condition holds, something wakes the wait,
// or a time-out passes. Nothing polls and nothing sleeps, so a step waiting
// for a customer uses no CPU between events.

#include <functional>
#include <memory>
#include <vector>

class QObject;
class QEventLoop;

namespace input {

class Waiter
{
public:
    virtual ~Waiter() = default;

    // Runs the event loop until `ready()` holds (checked first and after every
    // wake-up) or `timeoutMs` passed (below 0: no limit). True when ready.
    virtual bool WaitUntil(const std::function<bool()>& ready, int timeoutMs) = 0;
    // Makes a running wait check its condition again. Any thread.
    virtual void Wake() = 0;

    // A repeating timer on the waiting thread; it stops when the handle goes.
    struct Ticker
    {
        virtual ~Ticker() = default;
    };
    virtual std::unique_ptr<Ticker> Every(int intervalMs, std::function<void()> tick) = 0;
};

} // namespace input
