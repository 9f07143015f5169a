/*
 * Carries sales of unknown outcome to a settled reversal state. Start and OutcomeUnknown feed rows
 * in. handleUnknown settles a row that cannot be reversed as needing checking, or queues it for
 * Attempt, which runs through the schedule hook. Each Attempt makes one reversal try by route and
 * either settles the row or requeues itself with a doubling pause. The map of queued ids is
 * guarded by m_mutex, and Attempt rereads the row and drops an id whose reversal is no longer
 * queued.
 */
#include "journal/Recovery.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/wipe.h"
#include "platform/cp949.h"

namespace journal {

// Returns epoch seconds, or -1 for any other length or form. tm_isdst -1 lets mktime decide
// daylight saving.
int64_t ParseLocalTime(const std::string& text)
{
    std::tm tm{};
    if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon,
                                         &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

bool Recovery::BridgeReversible(std::string_view t)
{
    // The library's own network cancellation marks byte 13 of a card sale.
    return t.size() >= 14 && (t[11] == 'I' || t[11] == 'D') && t[12] == '1';
}

// Index 13 becomes 'R'. A telegram shorter than 14 characters comes back unchanged.
std::string Recovery::BridgeReversal(std::string telegram)
{
    if (telegram.size() >= 14)
        telegram[13] = 'R';
    return telegram;
}

Recovery::Recovery(Journal& journal, RecoverySettings settings, Hooks hooks)
    : m_journal(journal), m_settings(settings), m_hooks(std::move(hooks))
{
}

// When set, the now hook replaces the clock for every give-up check.
int64_t Recovery::now() const
{
    return m_hooks.now ? m_hooks.now() : static_cast<int64_t>(std::time(nullptr));
}

void Recovery::log(std::vector<std::string> fields) const
{
    if (m_hooks.log)
        m_hooks.log("JOURNAL", fields);
}

// Text is converted to CP949 before it is posted.
void Recovery::post(const std::string& utf8) const
{
    if (m_hooks.post)
        m_hooks.post(kStatusJournal, platform::utf8ToCp949(utf8));
}

// What the log and the POS window say of a row: never more than the masked card.
std::string Recovery::label(const Entry& e)
{
    std::string s = "#" + std::to_string(e.id) + " " + e.code + " " + RouteName(e.route) + " " +
                    std::to_string(e.amount) + " " + e.card;
    if (!e.serial.empty())
        s += " serial " + e.serial;
    return s;
}

// Resumes after a restart. A row still in sent is first marked unknown and then handled like any
// unknown outcome; if marking fails, it is skipped and stays sent for the next run. A row already
// queued is scheduled at once with its stored attempt count. The return value counts every pending
// row read, including skipped ones.
int Recovery::Start()
{
    auto pending = m_journal.Pending();
    if (!pending) {
        log({"Recovery", "journal not readable", pending.error()});
        return 0;
    }
    for (Entry& e : *pending) {
        if (e.state == state::kSent) {
            if (auto done = m_journal.Unknown(e.id, "left sent by the last run"); !done) {
                log({"Recovery", label(e), done.error()});
                continue;
            }
            e.state = state::kUnknown;
            log({"Unknown Outcome", label(e), "left sent by the last run"});
            handleUnknown(e);
        } else {
            log({"Reversal Resumed", label(e), "attempts " + std::to_string(e.attempts)});
            queue(e.id, e.attempts, 0);
        }
    }
    return static_cast<int>(pending->size());
}

// Rereads the row so the decision uses the stored serial and telegram flag.
void Recovery::OutcomeUnknown(int64_t id)
{
    auto e = m_journal.Get(id);
    if (!e || !*e) {
        log({"Recovery", "#" + std::to_string(id), e ? std::string("no such row") : e.error()});
        return;
    }
    log({"Unknown Outcome", label(**e), (*e)->note});
    handleUnknown(**e);
}

// A Pexa row needs a serial and a Bridge row needs a stored telegram. Any other row, including
// every Relay row, is settled at once as needing checking, with the reason as its note.
void Recovery::handleUnknown(const Entry& e)
{
    const bool reversible =
        (e.route == Route::Pexa && !e.serial.empty()) || (e.route == Route::Bridge && e.hasResend);
    if (!reversible) {
        const char* why = e.route == Route::Relay  ? "the route has no reversal"
                          : e.route == Route::Pexa ? "no serial was recorded"
                                                   : "the telegram allows no reversal";
        settle(e, reversal::kNeedsChecking, why, "미확인 거래 - VAN 확인 필요 #");
        return;
    }
    if (auto done = m_journal.QueueReversal(e.id, "outcome unknown"); !done) {
        log({"Recovery", label(e), done.error()});
        return;
    }
    log({"Reversal Queued", label(e)});
    post("미확인 거래 취소 요청 #" + std::to_string(e.id));
    queue(e.id, e.attempts, 0);
}

// Without a schedule hook, the id still counts in Outstanding but Attempt never runs. The callback
// captures this, so Recovery has to outlive every scheduled call.
void Recovery::queue(int64_t id, int attempts, int pauseMs)
{
    {
        std::lock_guard lock(m_mutex);
        m_queued[id] = attempts;
    }
    if (m_hooks.schedule)
        m_hooks.schedule(pauseMs, [this, id] { Attempt(id); });
}

int Recovery::Outstanding() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_queued.size());
}

// The id leaves the map before the write, so even a failed Settle stops counting as outstanding.
// The message is posted only after the write succeeds.
void Recovery::settle(const Entry& e, const char* reversalState, const std::string& note,
                      const std::string& shown)
{
    {
        std::lock_guard lock(m_mutex);
        m_queued.erase(e.id);
    }
    if (auto done = m_journal.Settle(e.id, reversalState, note); !done) {
        log({"Recovery", label(e), done.error()});
        return;
    }
    log({reversalState, label(e), note});
    post(shown + std::to_string(e.id));
}

// A row that is gone or no longer queued ends the attempt quietly, which also absorbs a timer left
// over from an earlier queue call.
void Recovery::Attempt(int64_t id)
{
    auto got = m_journal.Get(id);
    if (!got || !*got || (*got)->reversal != reversal::kQueued) {
        std::lock_guard lock(m_mutex);
        m_queued.erase(id);
        return;
    }
    const Entry& e = **got;
    ReverseOutcome outcome;
    if (e.route == Route::Pexa) {
        outcome =
            m_hooks.cancelPexa ? m_hooks.cancelPexa(e) : ReverseOutcome{ReverseOutcome::Failed, "no library"};
    } else {
        auto data = m_journal.ResendData(id);
        if (!data || data->empty()) {
            settle(e, reversal::kNeedsChecking, data ? "no reversal data" : data.error(),
                   "미확인 거래 - VAN 확인 필요 #");
            return;
        }
        std::string telegram = BridgeReversal(std::move(*data));
        outcome = m_hooks.reverseBridge ? m_hooks.reverseBridge(e, telegram)
                                        : ReverseOutcome{ReverseOutcome::Failed, "no library"};
        common::WipeString(telegram);
    }
    // Counting continues from the stored value, so after a restart the backoff resumes where it
    // stopped.
    const int attempts = e.attempts + 1;
    m_journal.ReversalAttempt(id, "attempt " + std::to_string(attempts) + ": " + outcome.text);
    switch (outcome.kind) {
    case ReverseOutcome::Cancelled:
        settle(e, reversal::kReversed, "cancelled at the host: " + outcome.text, "미확인 거래 취소 완료 #");
        return;
    case ReverseOutcome::NotApproved:
        settle(e, reversal::kReversed, "not approved at the host: " + outcome.text,
               "미확인 거래 승인 없음 #");
        return;
    case ReverseOutcome::AlreadyCancelled:
        settle(e, reversal::kReversed, "already cancelled at the host: " + outcome.text,
               "미확인 거래 취소 완료 #");
        return;
    case ReverseOutcome::Failed:
        break;
    }
    // A queuedAt that does not parse gives -1, which turns giving up off for that row.
    const int64_t queuedAt = ParseLocalTime(e.queuedAt);
    if (queuedAt >= 0 && now() - queuedAt >= m_settings.giveUpAfterSec) {
        settle(e, reversal::kGivenUp,
               "no acknowledgement after " + std::to_string(attempts) + " attempts: " + outcome.text,
               "미확인 거래 취소 실패 - 확인 필요 #");
        return;
    }
    // The pause doubles per attempt from firstPauseMs up to maxPauseMs, and the shift stops at 20.
    // With 1000 and 60000, attempt 1 waits 1000 and attempt 2 waits 2000, while attempt 7 would
    // wait 64000 and is capped at 60000.
    const int shift = std::min(attempts - 1, 20);
    const int64_t pause =
        std::min<int64_t>(static_cast<int64_t>(m_settings.firstPauseMs) << shift, m_settings.maxPauseMs);
    log({"Reversal Retry", label(e), "attempt " + std::to_string(attempts), outcome.text,
         "next in " + std::to_string(pause) + " ms"});
    queue(id, attempts, static_cast<int>(pause));
}

} // namespace journal
