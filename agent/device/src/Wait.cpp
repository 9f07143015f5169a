/*
 * Runs a nested Qt event loop until a condition holds, a break condition holds, a deadline passes
 * or a cancel arrives. Conditions are rechecked only when something wakes the wait: a WakeSource
 * notify, a cancel token's waker, or its own timers. The builder methods fill a shared State.
 * run() evaluates once, then starts timers, subscribes to its sources, runs the loop and
 * unsubscribes. t_depth counts nested runs, and jobs given to WhenIdle are held back until the
 * outermost run ends.
 */
#include "device/Wait.h"

#include "transaction/Transaction.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <deque>

namespace device {

namespace {

// Per thread, so only waits on the same thread count as nested.
thread_local int t_depth = 0;

// Work held back while a wait runs (main thread only).
std::deque<std::function<void()>> g_idle;
// Ensures at most one queued flush at a time.
bool g_flushPending = false;

void flushIdle()
{
    // Queues a single job that runs held-back work in FIFO order. It stops as soon as a wait is
    // running, since a job may itself start one; that wait's run calls flushIdle again when it
    // ends.
    QCoreApplication* app = QCoreApplication::instance();
    if (g_idle.empty() || g_flushPending || !app)
        return;
    g_flushPending = true;
    QMetaObject::invokeMethod(
        app,
        [] {
            g_flushPending = false;
            while (!g_idle.empty()) {
                if (t_depth > 0)
                    return; // the wait that runs now flushes when it ends
                std::function<void()> job = std::move(g_idle.front());
                g_idle.pop_front();
                job();
            }
        },
        Qt::QueuedConnection);
}

void runWhenIdle(std::function<void()> job)
{
    // Runs at once only when no wait is running and nothing is queued, so jobs never overtake
    // earlier ones.
    if (t_depth > 0 || g_flushPending || !g_idle.empty()) {
        g_idle.push_back(std::move(job));
        flushIdle();
        return;
    }
    job();
}

} // namespace

struct Wait::State
{
    std::function<bool()> done, broken, pollCancel;
    std::function<void()> onTimeout;
    int timeoutMs = 0;
    std::shared_ptr<transaction::CancelToken> token;
    // An external counter where -1 means cancelled, -2 means expired and zero or more is ticks
    // left.
    int* counter = nullptr;
    bool countDown = false;
    bool limited = false;
    std::function<void(int)> onTick;
    std::vector<std::pair<int, std::function<void()>>> afters;
    std::vector<WakeSource*> sources;

    Wait* owner = nullptr;
    QEventLoop* loop = nullptr;
    bool ran = false;
    bool finished = false;
    // Folds repeated wakes into one queued evaluate.
    bool wakePending = false;
    WaitEnd end = WaitEnd::Done;
};

// --------------------------------------------------------------------------

WakeSource::~WakeSource()
{
    // Each wait this source is registered with forgets it, so that wait's run does not unregister
    // from a destroyed source.
    for (Wait* w : m_waits) {
        auto& list = w->m_state->sources;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
}

void WakeSource::notify()
{
    // Copied so the list can change while waits are woken.
    const std::vector<Wait*> waits = m_waits;
    for (Wait* w : waits)
        w->wake();
}

// --------------------------------------------------------------------------

Wait::Wait() : m_state(std::make_shared<State>())
{
    m_state->owner = this;
}

Wait::~Wait()
{
    // A waker queued before destruction finds no owner and does nothing.
    m_state->owner = nullptr;
}

Wait& Wait::until(std::function<bool()> done)
{
    m_state->done = std::move(done);
    return *this;
}

Wait& Wait::brokenWhen(std::function<bool()> broken)
{
    m_state->broken = std::move(broken);
    return *this;
}

Wait& Wait::timeout(int ms, std::function<void()> onTimeout)
{
    m_state->timeoutMs = ms;
    m_state->onTimeout = std::move(onTimeout);
    return *this;
}

Wait& Wait::cancelOn(std::shared_ptr<transaction::CancelToken> token)
{
    m_state->token = std::move(token);
    return *this;
}

Wait& Wait::pollCancel(std::function<bool()> requested)
{
    m_state->pollCancel = std::move(requested);
    return *this;
}

Wait& Wait::countDown(int* counter, bool limited, std::function<void(int)> onTick)
{
    m_state->countDown = true;
    m_state->counter = counter;
    m_state->limited = limited;
    m_state->onTick = std::move(onTick);
    return *this;
}

Wait& Wait::after(int ms, std::function<void()> action)
{
    m_state->afters.emplace_back(ms, std::move(action));
    return *this;
}

Wait& Wait::wakeOn(WakeSource& source)
{
    m_state->sources.push_back(&source);
    return *this;
}

bool Wait::evaluate()
{
    // First match wins, in this order: done, broken, token cancelled, counter -1, counter -2. Done
    // therefore beats a simultaneous break. Returns whether the wait has finished.
    State& s = *m_state;
    if (s.finished)
        return true;
    if (s.done && s.done()) {
        finish(WaitEnd::Done);
    } else if (s.broken && s.broken()) {
        finish(WaitEnd::Broken);
    } else if (s.token && s.token->Cancelled()) {
        if (s.counter)
            *s.counter = -1;
        finish(WaitEnd::Cancelled);
    } else if (s.counter && *s.counter == -1) {
        finish(WaitEnd::Cancelled);
    } else if (s.counter && *s.counter == -2) {
        finish(WaitEnd::TimedOut);
    }
    return s.finished;
}

void Wait::finish(WaitEnd end)
{
    State& s = *m_state;
    if (s.finished)
        return;
    s.finished = true;
    s.end = end;
    if (s.loop)
        s.loop->quit();
}

void Wait::tick()
{
    // Runs once a second. A cancel request sets the counter to -1, and a limited counter counts
    // down, turning 0 into -2. For example, counter 2 becomes 1, then 0 and -2 in the next tick,
    // and evaluate then ends the wait as TimedOut.
    State& s = *m_state;
    if (s.finished)
        return;
    const bool cancelled = s.pollCancel && s.pollCancel();
    if (cancelled) {
        if (s.counter)
            *s.counter = -1;
    } else if (s.counter && s.limited && *s.counter >= 0) {
        if (*s.counter > 0)
            --*s.counter;
        if (*s.counter == 0)
            *s.counter = -2;
    }
    if (s.onTick)
        s.onTick(s.counter ? *s.counter : 0);
    // With no counter to carry it, a polled cancel finishes the wait directly.
    if (cancelled && !s.counter)
        finish(WaitEnd::Cancelled);
    evaluate();
}

void Wait::wake()
{
    State& s = *m_state;
    // Ignored outside run or after finishing; repeats coalesce into one queued evaluate.
    if (!s.loop || s.finished || s.wakePending)
        return;
    s.wakePending = true;
    QMetaObject::invokeMethod(
        s.loop,
        [this] {
            m_state->wakePending = false;
            evaluate();
        },
        Qt::QueuedConnection);
}

std::function<void()> Wait::waker()
{
    std::weak_ptr<State> weak = m_state;
    // May be called from any thread: it only queues work on the main thread. There the weak
    // pointer and owner check drop wakes for a wait that has gone.
    return [weak] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // Runs on the main thread, where the wait lives and ends, so the
        // state cannot go away between the lock and the call.
        QMetaObject::invokeMethod(
            app,
            [weak] {
                if (std::shared_ptr<State> s = weak.lock(); s && s->owner)
                    s->owner->wake();
            },
            Qt::QueuedConnection);
    };
}

int Wait::Depth()
{
    return t_depth;
}

void Wait::WhenIdle(std::function<void()> job)
{
    // Always queued, even when idle; without an application object the job is dropped.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app, [job = std::move(job)]() mutable { runWhenIdle(std::move(job)); }, Qt::QueuedConnection);
}

WaitEnd Wait::run()
{
    State& s = *m_state;
    // A second run returns the first outcome without waiting.
    if (s.ran)
        return s.end;
    s.ran = true;
    ++t_depth;
    // Already satisfied conditions end the wait without entering a loop.
    if (!evaluate()) {
        QEventLoop loop;
        s.loop = &loop;

        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        // The deadline rechecks the conditions first, so one that became true just then wins over
        // the time-out. Otherwise onTimeout runs, then TimedOut.
        QObject::connect(&deadline, &QTimer::timeout, &loop, [this] {
            if (evaluate())
                return;
            if (m_state->onTimeout)
                m_state->onTimeout();
            finish(WaitEnd::TimedOut);
        });
        // Zero or less means no deadline.
        if (s.timeoutMs > 0)
            deadline.start(s.timeoutMs);

        QTimer ticker;
        ticker.setInterval(1000);
        QObject::connect(&ticker, &QTimer::timeout, &loop, [this] { tick(); });
        // The ticker runs only for a countdown or a polled cancel.
        if (s.countDown || s.pollCancel)
            ticker.start();

        std::vector<std::unique_ptr<QTimer>> afters;
        for (auto& after : s.afters) {
            auto t = std::make_unique<QTimer>();
            t->setSingleShot(true);
            std::function<void()>& action = after.second;
            // Once the wait has finished, after-actions are skipped. The captured reference into
            // s.afters stays valid because the list does not change during run.
            QObject::connect(t.get(), &QTimer::timeout, &loop, [this, &action] {
                if (!m_state->finished)
                    action();
            });
            // Negative delays run as soon as the loop starts.
            t->start(std::max(after.first, 0));
            afters.push_back(std::move(t));
        }

        // Sources know this wait only while the loop runs.
        for (WakeSource* src : s.sources)
            src->m_waits.push_back(this);
        const int subscription = s.token ? s.token->Subscribe(waker()) : 0;

        // A wait finished during setup skips the loop.
        if (!s.finished)
            loop.exec();

        if (s.token)
            s.token->Unsubscribe(subscription);
        for (WakeSource* src : s.sources)
            src->m_waits.erase(std::remove(src->m_waits.begin(), src->m_waits.end(), this),
                               src->m_waits.end());
        s.sources.clear();
        s.loop = nullptr;
    }
    --t_depth;
    // Only the outermost run releases held-back work.
    if (t_depth == 0)
        flushIdle();
    return s.end;
}

} // namespace device
