// The wait primitive on its own: what ends a wait, the input count-down, and
// work from other threads held back while a wait runs.

#include "TestEnv.h"

#include "device/Wait.h"
#include "transaction/Transaction.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using device::Wait;
using device::WaitEnd;

TEST(Wait, EachConditionEndsTheWaitWithItsOwnResult)
{
    {
        // The awaited thing, announced by its wake source.
        device::WakeSource source;
        bool stored = false;
        QTimer::singleShot(20, [&] {
            stored = true;
            source.notify();
        });
        Wait w;
        EXPECT_EQ(w.until([&] { return stored; }).wakeOn(source).timeout(5000).run(), WaitEnd::Done);
    }
    {
        // Already there: no loop at all.
        Wait w;
        EXPECT_EQ(w.until([] { return true; }).run(), WaitEnd::Done);
    }
    {
        bool cancelSent = false;
        Wait w;
        EXPECT_EQ(w.until([] { return false; }).timeout(50, [&] { cancelSent = true; }).run(),
                  WaitEnd::TimedOut);
        EXPECT_TRUE(cancelSent);
    }
    {
        device::WakeSource source;
        bool closed = false;
        QTimer::singleShot(20, [&] {
            closed = true;
            source.notify();
        });
        Wait w;
        EXPECT_EQ(w.until([] { return false; }).brokenWhen([&] { return closed; }).wakeOn(source).run(),
                  WaitEnd::Broken);
    }
    {
        // A reply that arrived wins over a break seen at the same moment.
        Wait w;
        EXPECT_EQ(w.until([] { return true; }).brokenWhen([] { return true; }).run(), WaitEnd::Done);
    }
}

TEST(Wait, ACancelFromAnotherThreadEndsTheWaitAtOnce)
{
    auto token = std::make_shared<transaction::CancelToken>();
    int counter = 30;
    std::unique_ptr<std::thread> worker;
    QTimer::singleShot(0, [&] { worker = std::make_unique<std::thread>([token] { token->Cancel(); }); });
    Wait w;
    EXPECT_EQ(w.cancelOn(token).countDown(&counter, true).timeout(20000).run(), WaitEnd::Cancelled);
    EXPECT_EQ(counter, -1);
    ASSERT_TRUE(worker);
    worker->join();

    // A token raised before the wait starts ends it at once.
    Wait again;
    EXPECT_EQ(again.cancelOn(token).timeout(20000).run(), WaitEnd::Cancelled);
}

TEST(Wait, TheInputCountDownTicksOnceASecondAndEndsAtMinusTwo)
{
    int counter = 2;
    std::vector<int> ticks;
    Wait w;
    EXPECT_EQ(w.countDown(&counter, true, [&](int c) { ticks.push_back(c); }).run(), WaitEnd::TimedOut);
    EXPECT_EQ(ticks, (std::vector<int>{1, -2}));
    EXPECT_EQ(counter, -2);
}

TEST(Wait, TheCounterWrittenByAWindowOrAPolledRequestEndsTheWait)
{
    {
        // A prompt window's cancel button writes -1 and wakes the wait.
        int counter = 0; // wait seconds "0": no limit
        Wait w;
        QTimer::singleShot(20, [&] {
            counter = -1;
            w.wake();
        });
        EXPECT_EQ(w.countDown(&counter, false).run(), WaitEnd::Cancelled);
    }
    {
        // The POS's cancel as a flag, seen at the next tick; without a limit
        // the counter does not move before it.
        std::atomic<bool> requested{false};
        int counter = 7;
        std::vector<int> ticks;
        QTimer::singleShot(1200, [&] { requested = true; });
        Wait w;
        EXPECT_EQ(w.countDown(&counter, false, [&](int c) { ticks.push_back(c); })
                      .pollCancel([&] { return requested.load(); })
                      .run(),
                  WaitEnd::Cancelled);
        EXPECT_EQ(ticks, (std::vector<int>{7, -1}));
    }
}

TEST(Wait, WorkFromAnotherThreadNeverRunsInsideAWait)
{
    std::atomic<bool> posted{false};
    bool ranInside = false, ran = false;
    devicetest::EventWait idle; // woken by the work once it ran
    const std::function<void()> wake = idle.waker();
    std::unique_ptr<std::thread> printer;
    Wait w;
    w.until([] { return false; })
        .after(0,
               [&] {
                   printer = std::make_unique<std::thread>([&] {
                       Wait::WhenIdle([&] {
                           ran = true;
                           ranInside = Wait::Depth() > 0;
                           wake();
                       });
                       posted = true;
                   });
               })
        // The wait goes on well after the work was handed over.
        .after(300, [] {})
        .timeout(400);
    EXPECT_EQ(w.run(), WaitEnd::TimedOut);
    ASSERT_TRUE(printer);
    printer->join();
    ASSERT_TRUE(posted);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(idle.until([&] { return ran; }, 3000));
    EXPECT_FALSE(ranInside);
}
