#pragma once
// `device::Wait`: the one way the agent waits on the main thread for
// something outside it: a terminal reply, the POS's cancel, a time-out, the
// link's break, and (for the customer input steps) the one-second count-down
// of the input time-out counter.
//
// A wait runs a local event loop, so the serial port, relayed window
// messages and timers keep being served while the caller waits; the loop
// sleeps until something happens (no polling, no sleep), so a waiting agent
// uses no CPU. Every condition is checked at the start and again whenever the
// wait is woken; the first that holds ends the wait, in this order: `until`
// (the awaited thing arrived), `brokenWhen`, the cancel token, the counter.
//
//     const uint64_t breaks = io.PexaPosV().BreakCount();
//     device::Wait w;
//     w.until([&] { return io.StoredReply().cmd == 0xC5; })  // checked on each wake-up
//         .wakeOn(io.ReplyWake())                            // the module says "stored"
//         .brokenWhen([&] { return io.PexaPosV().BreakCount() != breaks; })
//         .wakeOn(io.PexaPosV().ReplyWake())                 // ... and "the port died"
//         .cancelOn(tx.Cancel)                               // "CC" from a socket worker
//         .countDown(&tx.Counter, seconds > 0, [&](int left) { window.show(left); });
//     switch (w.run()) { case device::WaitEnd::Done: ...; case device::WaitEnd::Cancelled: ... }
//     // A step that ends without its reply tells the link, so the reply that
//     // may still come is dropped: io.AbandonCommand().
//
// Input steps (the count-down). `countDown(counter, limited, onTick)` ticks
// once a second from the start of the wait. `*counter` is the input time-out
// counter and belongs to the caller (the running transaction keeps it across
// steps): a value of 1 or more is the seconds left, -1 means cancelled, -2
// timed out. Each tick: when the polled cancel request (`pollCancel`) is
// raised the counter becomes -1; else, when `limited`, it goes down by one
// and becomes -2 when it reaches 0; then `onTick(*counter)` runs (also for
// the final -1 or -2, so a window can show it and close). Without `limited`
// (wait seconds "0" or empty) the counter stays and only the cancel ends the
// wait. A cancel from the token sets the counter to -1 at once. Anyone on the
// main thread may write -1 or -2 into the counter (a prompt window's cancel
// button) and call `wake()`: the wait ends with Cancelled or TimedOut; a
// counter already at -1 or -2 ends it at once.
//
// Nesting. A wait may start inside another (a handler that runs inside the
// outer wait's loop), but work that must never run inside a waiting command
// (the printing thread's pass-through to the terminal, a key download
// triggered by a reply) goes through `WhenIdle`: it runs on the main thread
// once no wait is running there. Nothing here holds a lock while the loop
// runs.
//
// Threads. A wait is built, run and woken on the main thread (the thread of
// the application object). The only thread-safe entries are the cancel
// token's wake-up, `waker()` and `WhenIdle`.

#include <functional>
#include <memory>
#include <vector>

namespace transaction {
class CancelToken;
}

namespace device {

class Wait;

// How a wait ended.
enum class WaitEnd {
    Done,      // `until` held
    Cancelled, // the token was raised, the polled cancel request was seen, or the counter is -1
    TimedOut,  // the time-out passed, or the counter reached -2
    Broken,    // `brokenWhen` held (the link was closed or died)
};

// A main-thread notification that waits listen to: the device link and the
// device I/O module raise it when they stored something a wait may look at.
class WakeSource final
{
public:
    WakeSource() = default;
    ~WakeSource();
    WakeSource(const WakeSource&) = delete;
    WakeSource& operator=(const WakeSource&) = delete;
    // Wakes every running wait that listens (their checks run after the
    // current event, so a wait sees the state after a whole batch of bytes).
    void notify();

private:
    friend class Wait;
    std::vector<Wait*> m_waits;
};

class Wait final
{
public:
    Wait();
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Ends the wait with Done when `done` returns true.
    Wait& until(std::function<bool()> done);
    // Ends the wait with Broken when `broken` returns true.
    Wait& brokenWhen(std::function<bool()> broken);
    // Ends the wait with TimedOut after `ms` (0 or less: no limit); `onTimeout`
    // runs first (a reply wait sends the terminal its cancel command there).
    Wait& timeout(int ms, std::function<void()> onTimeout = {});
    // Ends the wait with Cancelled as soon as the token is raised, from any thread.
    Wait& cancelOn(std::shared_ptr<transaction::CancelToken> token);
    // A cancel request that can only be looked at (a flag): read once a second.
    Wait& pollCancel(std::function<bool()> requested);
    // The input steps' count-down (see above). `counter` may be null (ticks only).
    Wait& countDown(int* counter, bool limited, std::function<void(int counter)> onTick = {});
    // Runs `action` once after `ms` without ending the wait.
    Wait& after(int ms, std::function<void()> action);
    // Re-checks the conditions when `source` is raised.
    Wait& wakeOn(WakeSource& source);

    // Runs the event loop until a condition holds. A wait runs once.
    WaitEnd run();
    // Main thread: check the conditions again (after the current event).
    void wake();
    // Any thread: a wake-up that stays safe to call after the wait has ended.
    std::function<void()> waker();

    // Waits running on this thread.
    static int Depth();
    // Any thread: runs `job` on the main thread once no wait runs there (at
    // once, through the event loop, when none does). Jobs run in order.
    static void WhenIdle(std::function<void()> job);

private:
    friend class WakeSource;
    struct State;
    bool evaluate();
    void finish(WaitEnd end);
    void tick();

    std::shared_ptr<State> m_state;
};

} // namespace device
