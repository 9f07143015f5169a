// The running transaction: its wipe leaves nothing of one request for the
// next, and its cancel token wakes a waiter raised from another thread.

#include "transaction/Transaction.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The bytes of a string's buffer after it was emptied (its capacity is kept).
bool BufferIsZero(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != 0)
            return false;
    }
    return true;
}

} // namespace

TEST(Transaction, WipeEmptiesAndOverwritesEverySecret)
{
    transaction::Transaction tx;
    const std::string card(40, '4'); // long enough to live on the heap
    struct Watched
    {
        std::string* s;
        const char* data;
        size_t size;
    };
    std::vector<Watched> watched;
    auto fill = [&](std::string& s, const std::string& v) {
        s = v;
        watched.push_back({&s, s.data(), s.size()});
    };
    for (int i = 1; i <= 50; ++i) {
        fill(tx.S[i], "S" + std::to_string(i) + card);
        fill(tx.R[i], "R" + std::to_string(i) + card);
    }
    for (int i = 1; i <= 36; ++i)
        fill(tx.Req[i], "Q" + std::to_string(i) + card);
    fill(tx.ApprovalReq, std::string(4096, 'A'));
    fill(tx.RawAnswer, "R07=0000;R26=" + card);
    fill(tx.CardData, card + "=2512");
    fill(tx.CardBin, card);
    fill(tx.CvmKind, card);
    fill(tx.EmvKind, card);
    fill(tx.CardTag, card);
    fill(tx.SignKey, card);
    tx.Steps = {1, 2, 3, 4, 5};
    tx.PlanNo = 7;
    tx.VanIdx = 3;
    tx.SignReq = false;
    tx.RowStatus = "N";
    tx.InputTimeoutSec = 30;
    tx.Counter = -2;
    const auto token = tx.Cancel;

    tx.Wipe();
    for (const auto& w : watched) {
        EXPECT_TRUE(w.s->empty());
        ASSERT_EQ(w.s->data(), w.data) << "buffer kept, so the check sees the wiped bytes";
        EXPECT_TRUE(BufferIsZero(w.data, w.size));
    }
    for (auto step : tx.Steps)
        EXPECT_EQ(step, 0);
    EXPECT_EQ(tx.PlanNo, 0);
    EXPECT_EQ(tx.VanIdx, 0);
    EXPECT_TRUE(tx.SignReq);
    EXPECT_EQ(tx.RowStatus, "");
    EXPECT_EQ(tx.InputTimeoutSec, 0);
    EXPECT_EQ(tx.Counter, 0);
    EXPECT_EQ(tx.Cancel, token);
}

TEST(Transaction, FieldsAndOptionsOutsideTheRangeAreBlank)
{
    transaction::Transaction tx;
    tx.Req[10] = "NNY";
    tx.Req[36] = "last";
    EXPECT_EQ(tx.Option(3), 'Y');
    EXPECT_EQ(tx.Option(4), ' ');
    EXPECT_EQ(tx.Option(0), ' ');
    EXPECT_EQ(tx.Field(36), "last");
    EXPECT_EQ(tx.Field(0), "");
    EXPECT_EQ(tx.Field(37), "");
    EXPECT_EQ(transaction::SendFieldName(12), "S12 (Amount)");
    EXPECT_EQ(transaction::SendFieldName(33), "S33");
    EXPECT_EQ(transaction::ResponseFieldName(7), "R07 (AnswerCode)");
}

TEST(CancelToken, WakesTheWaiterFromAnotherThreadOnce)
{
    transaction::CancelToken token;
    std::mutex lock;
    std::condition_variable changed;
    int wakes = 0;
    const int id = token.Subscribe([&] {
        std::lock_guard g(lock);
        ++wakes;
        changed.notify_all();
    });
    std::thread pos([&] { token.Cancel(); });
    {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return wakes > 0; });
    }
    pos.join();
    EXPECT_TRUE(token.Cancelled());
    EXPECT_EQ(wakes, 1);

    // A waiter that arrives after the cancel is woken at once; one that left is not.
    int late = 0;
    const int lateId = token.Subscribe([&] { ++late; });
    EXPECT_EQ(late, 1);
    token.Unsubscribe(id);
    token.Unsubscribe(lateId);
    token.Cancel();
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(late, 1);

    token.Clear();
    EXPECT_FALSE(token.Cancelled());
}

TEST(CancelToken, AWakeMaySubscribeOrLeaveWithoutDeadlock)
{
    // A waiter that ends inside its wake-up unsubscribes from there; the
    // token calls wake-ups outside its own lock.
    transaction::CancelToken token;
    int id = 0;
    bool woke = false;
    id = token.Subscribe([&] {
        woke = true;
        token.Unsubscribe(id);
    });
    token.Cancel();
    EXPECT_TRUE(woke);
}
