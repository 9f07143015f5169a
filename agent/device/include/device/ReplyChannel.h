#pragma once
// Where a terminal reply goes once the link has checked and split it: the
// last reply that reply waits look at, the event copy that the published
// properties (`CMD`, `RcvData`, ...) read, the spacing of reply events (at
// least 100 ms apart, kept by a timer, never by sleeping), and the question
// which command a reply answers.
//
// Late replies. The terminal's replies carry no request number, so a reply
// that comes after its command's wait has ended (the terminal was slow, the
// wait timed out or was cancelled) would be taken as the answer to whatever
// command comes next. The channel remembers the replies still owed by
// commands whose wait ended without them (and by commands nobody waited for
// when the next command goes out); such a reply is dropped when it arrives,
// unless the command now running awaits the same codes. A reply event still
// waiting for its turn when a newer command goes out is dropped as well.
//
// Main thread only, except the accessors of the last reply and the event
// copy, which take the reply lock.

#include "device/FrameCodec.h"
#include "device/Wait.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class QTimer;

namespace device {

// CMD, GCD and JCD of a reply (GCD and JCD are 0 unless CMD is 0xFB).
struct ReplyCodes
{
    int cmd = 0, gcd = 0, jcd = 0;
    bool operator==(const ReplyCodes&) const = default;
};

// The reply a command is answered with, or none for the commands that get
// only an ACK (cancel, drawer, key injection).
std::optional<ReplyCodes> AwaitedReply(int cmd, int gcd, int jcd);

class ReplyChannel final : public QObject
{
public:
    static constexpr int kSpacingMs = 100;
    static constexpr int kLateReplyMs = 60000; // how long a reply stays owed
    static constexpr size_t kOwedLimit = 8;

    explicit ReplyChannel(QObject* parent = nullptr);
    ~ReplyChannel() override;

    // The clock in milliseconds (replaceable for tests).
    void setClock(std::function<int64_t()> now);
    int64_t now() const { return m_now(); }
    void setSpacingMs(int ms) { m_spacingMs = ms; }

    // ---- commands ----
    // A command went out: its reply is now awaited.
    void beginCommand(int cmd, int gcd, int jcd);
    // The running command's wait ended without its reply.
    void abandonCommand();
    // True (and the reply forgotten) when `r` is owed to an earlier command.
    bool isLate(const ReplyCodes& r);

    // ---- the last reply ----
    Reply last() const;
    void setLast(const Reply& r); // wakes the waits
    void clearLast();
    void clearAll(); // last reply and event copy
    WakeSource& wake() { return m_wake; }

    // ---- the event copy and the paced events ----
    Reply event() const;
    void setEventData(std::string data);
    // Raises the event now, or after the spacing when the previous one was
    // less than the spacing ago; events keep their order.
    void fire(Reply r);
    bool eventPending() const { return !m_pending.empty(); }
    // Delivery of one event (after the event copy was written).
    std::function<void(const Reply&)> OnEvent;
    // A pending event dropped because a newer command went out.
    std::function<void(const Reply&)> OnStale;

private:
    struct Owed
    {
        ReplyCodes codes;
        int64_t since = 0;
    };
    struct Pending
    {
        Reply reply;
        uint64_t epoch = 0;
    };
    void deliverDue();
    void deliver(Reply& r);
    void owe(const ReplyCodes& codes);

    std::function<int64_t()> m_now;
    int m_spacingMs = kSpacingMs;
    int64_t m_lastFire = -1000000;
    QTimer* m_timer;
    std::deque<Pending> m_pending;
    bool m_delivering = false;

    uint64_t m_epoch = 0;
    std::optional<ReplyCodes> m_current; // awaited by the running command
    bool m_answered = false;
    std::vector<Owed> m_owed;

    mutable std::mutex m_lock; // the last reply and the event copy
    Reply m_last;
    Reply m_event;
    WakeSource m_wake;
};

} // namespace device
