#include "device/ReplyChannel.h"

#include "common/wipe.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace device {

namespace {

void wipe(std::string& s)
{
    common::WipeString(s);
    s.clear();
}

int64_t monotonicMs()
{
    static const QElapsedTimer t = [] {
        QElapsedTimer e;
        e.start();
        return e;
    }();
    return t.elapsed();
}

} // namespace

std::optional<ReplyCodes> AwaitedReply(int cmd, int gcd, int jcd)
{
    // The terminal answers a 0xFB command with the same three codes, and the
    // other commands by their own reply code.
    switch (cmd) {
    case 0xFB:
        return ReplyCodes{0xFB, gcd, jcd};
    case kCancelP0:
    case kCancelP1:
    case 0xF1: // key injection
    case 0xFD: // drawer
        return std::nullopt;
    case 0xC3:
        return ReplyCodes{0xC5, 0, 0};
    case 0xF3:
        return ReplyCodes{0xF5, 0, 0};
    case 0xF8:
        return ReplyCodes{0xF9, 0, 0};
    case 0xD3:
        return ReplyCodes{0xD4, 0, 0};
    case 0xE2:
        return ReplyCodes{0xA0, 0, 0};
    case 0xAA:
    case 0xEA:
        return ReplyCodes{0xA7, 0, 0};
    case 0xE9:
        return ReplyCodes{0xA6, 0, 0};
    case 0xC6:
        return ReplyCodes{0xC7, 0, 0};
    case 0xC9:
        return ReplyCodes{0xC8, 0, 0};
    default:
        return ReplyCodes{cmd, 0, 0};
    }
}

ReplyChannel::ReplyChannel(QObject* parent) : QObject(parent), m_now(monotonicMs), m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &ReplyChannel::deliverDue);
}

ReplyChannel::~ReplyChannel()
{
    for (Pending& p : m_pending)
        wipe(p.reply.data);
    std::lock_guard lock(m_lock);
    wipe(m_last.data);
    wipe(m_event.data);
}

void ReplyChannel::setClock(std::function<int64_t()> now)
{
    m_now = now ? std::move(now) : std::function<int64_t()>(monotonicMs);
}

// --------------------------------------------------------------------------
// Commands

void ReplyChannel::owe(const ReplyCodes& codes)
{
    m_owed.erase(
        std::remove_if(m_owed.begin(), m_owed.end(), [&](const Owed& o) { return o.codes == codes; }),
        m_owed.end());
    if (m_owed.size() >= kOwedLimit)
        m_owed.erase(m_owed.begin());
    m_owed.push_back({codes, now()});
}

void ReplyChannel::beginCommand(int cmd, int gcd, int jcd)
{
    // A command nobody waited for, unanswered when the next one goes out,
    // still owes its reply.
    if (m_current && !m_answered)
        owe(*m_current);
    ++m_epoch;
    m_current = AwaitedReply(cmd, gcd, jcd);
    m_answered = false;
    if (m_current)
        m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                    [&](const Owed& o) { return o.codes == *m_current; }),
                     m_owed.end());
}

void ReplyChannel::abandonCommand()
{
    if (m_current)
        owe(*m_current);
    m_current.reset();
}

bool ReplyChannel::isLate(const ReplyCodes& r)
{
    const int64_t t = now();
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [&](const Owed& o) { return t - o.since > kLateReplyMs; }),
                 m_owed.end());
    if (m_current && *m_current == r) {
        m_answered = true;
        return false;
    }
    // A reply of the same command group is the terminal working on the
    // current command (the cash IC card's PIN and account steps, FB 06 03 and
    // 04, come before its FB 06 09 result; an IC card detected, FB 11 09,
    // before the card data): the command is not left owing when the agent
    // answers those with a command of its own.
    if (m_current && m_current->cmd == r.cmd && m_current->gcd == r.gcd)
        m_answered = true;
    const auto it = std::find_if(m_owed.begin(), m_owed.end(), [&](const Owed& o) { return o.codes == r; });
    if (it == m_owed.end())
        return false;
    m_owed.erase(it);
    return true;
}

// --------------------------------------------------------------------------
// Last reply and event copy

Reply ReplyChannel::last() const
{
    std::lock_guard lock(m_lock);
    return m_last;
}

void ReplyChannel::setLast(const Reply& r)
{
    {
        std::lock_guard lock(m_lock);
        wipe(m_last.data);
        m_last = r;
    }
    m_wake.notify();
}

void ReplyChannel::clearLast()
{
    std::lock_guard lock(m_lock);
    m_last.cmd = m_last.gcd = m_last.jcd = m_last.rcd = 0;
    wipe(m_last.data);
}

void ReplyChannel::clearAll()
{
    clearLast();
    std::lock_guard lock(m_lock);
    m_event.cmd = m_event.gcd = m_event.jcd = m_event.rcd = 0;
    wipe(m_event.data);
}

Reply ReplyChannel::event() const
{
    std::lock_guard lock(m_lock);
    return m_event;
}

void ReplyChannel::setEventData(std::string data)
{
    std::lock_guard lock(m_lock);
    wipe(m_event.data);
    m_event.data = std::move(data);
}

// --------------------------------------------------------------------------
// Paced events

void ReplyChannel::fire(Reply r)
{
    m_pending.push_back({std::move(r), m_epoch});
    if (!m_delivering && !m_timer->isActive())
        deliverDue();
}

void ReplyChannel::deliverDue()
{
    // A handler that raises another event from inside a delivery only queues it.
    m_delivering = true;
    struct Done
    {
        bool& flag;
        ~Done() { flag = false; }
    } done{m_delivering};
    while (!m_pending.empty()) {
        const int64_t wait = m_lastFire + m_spacingMs - now();
        if (wait > 0) {
            m_timer->start(static_cast<int>(wait));
            return;
        }
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        if (p.epoch != m_epoch) {
            // A newer command went out while this event waited its turn: it
            // belongs to the command before and is not this one's answer.
            if (OnStale)
                OnStale(p.reply);
            wipe(p.reply.data);
            continue;
        }
        deliver(p.reply);
        wipe(p.reply.data);
    }
}

void ReplyChannel::deliver(Reply& r)
{
    m_lastFire = now();
    {
        std::lock_guard lock(m_lock);
        wipe(m_event.data);
        m_event = r;
    }
    if (OnEvent)
        OnEvent(r);
    m_wake.notify();
}

} // namespace device
