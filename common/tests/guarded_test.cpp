// Guarded: readers share, a writer is alone, and a thread that asks again
// for a lock it holds is stopped instead of waiting for itself.
#include "common/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair
{
    std::string a, b; // a writer keeps both equal
};

} // namespace

TEST(Guarded, ReadersSeeOnlyWholeWrites)
{
    common::Guarded<Pair> value(Pair{"0", "0"});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                auto r = value.Read();
                if (r->a != r->b)
                    ++torn;
                ++reads;
            }
        });
    for (int i = 1; i <= 20000; ++i) {
        auto w = value.Write();
        w->a = std::to_string(i);
        w->b = std::to_string(i); // strings long enough to change their buffer now and then
    }
    while (reads < 1000)
        std::this_thread::yield();
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(value.Copy().a, "20000");
}

TEST(Guarded, ReadersShareAndAWriterWaitsForThem)
{
    common::Guarded<int> value(1);
    std::mutex m;
    std::condition_variable cv;
    bool firstHolds = false, release = false;
    std::thread first([&] {
        auto r = value.Read();
        {
            std::lock_guard g(m);
            firstHolds = true;
        }
        cv.notify_all();
        std::unique_lock g(m);
        cv.wait(g, [&] { return release; });
    });
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return firstHolds; });
    }
    // A second reader gets in while the first still holds its view.
    auto second = std::async(std::launch::async, [&] { return *value.Read(); });
    EXPECT_EQ(second.get(), 1);
    // A writer does not: it finishes only once the first reader let go.
    std::atomic<bool> written{false};
    auto writer = std::async(std::launch::async, [&] {
        *value.Write() = 2;
        written = true;
    });
    EXPECT_FALSE(written.load());
    {
        std::lock_guard g(m);
        EXPECT_FALSE(written.load()) << "the writer got in beside a reader";
        release = true;
    }
    cv.notify_all();
    first.join();
    writer.get();
    EXPECT_EQ(value.Copy(), 2);
}

TEST(GuardedDeathTest, ANestedViewOnTheSameThreadStopsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    common::Guarded<int> value(1);
    EXPECT_DEATH(
        {
            auto r = value.Read();
            auto w = value.Write();
        },
        "already holds");
    EXPECT_DEATH(
        {
            auto r = value.Read();
            auto again = value.Read();
        },
        "already holds");
    // Views of two different values, and one after another, are fine.
    common::Guarded<int> other(2);
    {
        auto r = value.Read();
        auto w = other.Write();
        *w = *r;
    }
    *value.Write() = 3;
    EXPECT_EQ(value.Copy() + other.Copy(), 4);
}
