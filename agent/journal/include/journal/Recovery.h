#pragma once
// What happens to a sale whose outcome is not known: a row found "sent" at
// start-up (the agent died during the exchange), or an exchange that failed
// after the request may have reached the host (the answer was lost).
//
//   PEXA   cancellation by the request's serial (host protocol "CX"), sent
//          until the host acknowledges it, with growing pauses, for at most
//          `giveUpAfterSec`; then "reversed" (with what the host said) or
//          "reversal given up".
//   VEL    the saved telegram resent as the library's network cancellation
//          (byte 13 "R"), the same way; without a telegram that allows it,
//          "needs checking".
//   QUENTR "needs checking": the shop checks the sale with its VAN.
//
// Each case is logged and posted to the POS window. Attempts never sleep:
// each one is scheduled through `Hooks::schedule` (a timer of the thread the
// attempts run on) and runs the reversal hooks there.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "journal/Journal.h"

namespace journal {

// The answer of one reversal attempt.
struct ReverseOutcome
{
    enum Kind {
        Cancelled,        // the host cancelled its approval
        NotApproved,      // the host had nothing to cancel (never approved, never reached it)
        AlreadyCancelled, // cancelled before
        Failed,           // not acknowledged: try again later
    } kind = Failed;
    std::string text; // the host's or the library's text, for the note and the log
};

struct RecoverySettings
{
    int firstPauseMs = 2000;        // pause after the first failed attempt; doubles each time
    int maxPauseMs = 600000;        // ... up to this
    int64_t giveUpAfterSec = 86400; // a reversal is not tried for longer than this after it was queued
};

// Status message code of the journal's notices to the POS window.
constexpr int kStatusJournal = 1022;

class Recovery final
{
public:
    struct Hooks
    {
        // PEXA: cancel the request by its serial (entry.serial, entry.tid, entry.host/port).
        std::function<ReverseOutcome(const Entry& entry)> cancelPexa;
        // VEL: resend `telegram` as the network cancellation.
        std::function<ReverseOutcome(const Entry& entry, const std::string& telegram)> reverseBridge;
        // Runs `f` after `ms` milliseconds on the thread of the attempts.
        std::function<void(int ms, std::function<void()> f)> schedule;
        // Seconds since the epoch (the give-up bound); time(nullptr) when empty.
        std::function<int64_t()> now;
        std::function<void(int code, const std::string& text)> post; // CP949 text
        std::function<void(const std::string& name, const std::vector<std::string>& fields)> log;
    };

    Recovery(Journal& journal, RecoverySettings settings, Hooks hooks);

    // At start-up: every row left "sent" becomes "unknown" and is handled by
    // its route; reversals queued before the stop resume. Returns the rows looked at.
    int Start();
    // A live exchange whose outcome is unknown (its row is "unknown" already).
    void OutcomeUnknown(int64_t id);
    // Reversals still queued in this run.
    int Outstanding() const;
    // Runs the attempt of `id` now (the scheduled call ends up here).
    void Attempt(int64_t id);

    // A reversal telegram for VEL: the saved telegram qualifies when it is long
    // enough to carry the mark and its code is "I1" or "D1".
    static bool BridgeReversible(std::string_view telegram);
    static std::string BridgeReversal(std::string telegram); // byte 13 = "R"

private:
    void handleUnknown(const Entry& e);
    void queue(int64_t id, int attempts, int pauseMs);
    void settle(const Entry& e, const char* reversalState, const std::string& note, const std::string& shown);
    void log(std::vector<std::string> fields) const;
    void post(const std::string& utf8) const;
    int64_t now() const;
    static std::string label(const Entry& e);

    Journal& m_journal;
    RecoverySettings m_settings;
    Hooks m_hooks;
    mutable std::mutex m_mutex;
    std::map<int64_t, int> m_queued; // id -> attempts made in this run
};

// "YYYY-MM-DD hh:mm:ss" local time as seconds since the epoch; -1 when malformed.
int64_t ParseLocalTime(const std::string& text);

} // namespace journal
