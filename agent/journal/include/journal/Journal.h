#pragma once
// The sale journal (DB/Journal.db): one row per transaction request that
// reaches a VAN, written before the request leaves and moved on as the sale
// goes: "sent" -> "answered" -> "delivered". A row left "sent" by a crash, or
// whose exchange failed after the request may have left, becomes "unknown";
// its reversal then runs "reversal queued" -> "reversed" or "reversal given
// up", or the row is marked "needs checking" when the route cannot reverse.
//
// The journal keeps its own SQLite file beside the transaction database: WAL,
// full synchronous writes (a row that Sent() returned is on disk before the
// request leaves), owner-only. It never holds a full card number, track data
// or a key: the card number is masked, and what a reversal must resend (the
// VEL telegram) is sealed by `Sealer` and wiped once the reversal is settled.
//
// Every operation takes the object's lock, so the main thread (the sale), the
// request workers (delivery, "LA"/"LR") and the recovery may share one
// instance. Errors come back as common::Expected; nothing throws.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"

namespace journal {

// The row's state and its reversal state, as written in the file.
namespace state {
inline constexpr const char* kSent = "sent";
inline constexpr const char* kAnswered = "answered";
inline constexpr const char* kDelivered = "delivered";
inline constexpr const char* kUnknown = "unknown";
} // namespace state
namespace reversal {
inline constexpr const char* kNone = "";
inline constexpr const char* kQueued = "reversal queued";
inline constexpr const char* kReversed = "reversed";
inline constexpr const char* kGivenUp = "reversal given up";
inline constexpr const char* kNeedsChecking = "needs checking";
} // namespace reversal

// How the request travelled, which decides how it can be undone.
enum class Route { Pexa, Bridge, Relay };
const char* RouteName(Route r);
std::optional<Route> RouteFromName(std::string_view name);

// What is known when the request leaves.
struct SentRecord
{
    std::string code;     // request code ("D1", ...)
    std::string tranCode; // S02 as sent
    int64_t amount = 0;   // S12
    std::string card;     // masked card number (MaskCard)
    std::string van, tid; // VAN code of the row, terminal id sent (S05)
    std::string host;     // the row's host and port (a reversal goes to the same host)
    int port = 0;
    int lineFlag = 0;
    std::string posKey;    // request field 8
    std::string posNumber; // request field 9
    Route route = Route::Pexa;
    std::string serial; // PEXA: the host protocol serial of the request
    std::string resend; // VEL: the telegram a reversal resends (sealed before it is stored)
};

struct Entry
{
    int64_t id = 0;
    std::string created, updated; // local time "YYYY-MM-DD hh:mm:ss"
    std::string code, tranCode;
    int64_t amount = 0;
    std::string card, van, tid, host;
    int port = 0;
    int lineFlag = 0;
    std::string posKey, posNumber;
    Route route = Route::Pexa;
    std::string serial;
    std::string state, reversal;
    std::string answerCode, approvalNo, hostTime, message;
    std::string reply; // the reply text as the POS gets it
    int attempts = 0;  // reversal attempts so far
    std::string queuedAt, note;
    bool hasResend = false; // sealed reversal data present
};

struct Filter
{
    std::string state;    // matches the state or the reversal state; "" any
    std::string fromDate; // "YYYY-MM-DD", inclusive; "" open
    std::string toDate;   // "YYYY-MM-DD", inclusive; "" open
    int limit = 100;
};

// The first 6 characters of a card number, the rest "*"; track data is cut at
// its separator first, so nothing after the card number is kept at all.
std::string MaskCard(std::string_view cardOrTrack);

class Sealer;

class Journal final
{
public:
    Journal();
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens (creating when missing) `file`, mode 0600, WAL, full synchronous.
    // `sealer` protects the reversal data; without it no reversal data is kept.
    common::Expected<void> Open(const std::string& file, std::shared_ptr<Sealer> sealer);
    // Opens an existing journal for reading only (the orvantis-journal tool).
    common::Expected<void> OpenReadOnly(const std::string& file);
    void Close();
    bool IsOpen() const;
    static constexpr const char* kFileName = "Journal.db";

    // The request is about to leave: the row, on disk, state "sent".
    common::Expected<int64_t> Sent(const SentRecord& r);
    // The answer was parsed. `reply` is what the POS will get as far as it is
    // known now (the flow replaces it with SetReply once the reply is built).
    // The reversal data is not needed any more and is wiped.
    common::Expected<void> Answered(int64_t id, const std::string& answerCode, const std::string& approvalNo,
                                    const std::string& hostTime, const std::string& message,
                                    const std::string& card, const std::string& reply);
    common::Expected<void> SetReply(int64_t id, const std::string& reply);
    // The reply went out: the newest "answered" row with this reply text.
    common::Expected<bool> Delivered(const std::string& reply);
    // The outcome is not known (exchange failed, or found "sent" at start-up).
    common::Expected<void> Unknown(int64_t id, const std::string& note);

    // Reversal states. Settling (reversed, given up, needs checking) wipes the
    // reversal data.
    common::Expected<void> QueueReversal(int64_t id, const std::string& note);
    common::Expected<void> ReversalAttempt(int64_t id, const std::string& note); // attempts + 1
    common::Expected<void> Settle(int64_t id, const char* reversalState, const std::string& note);

    // The reversal data in the clear (unsealed); empty when none.
    common::Expected<std::string> ResendData(int64_t id);

    common::Expected<std::optional<Entry>> Get(int64_t id);
    common::Expected<std::vector<Entry>> List(const Filter& f);
    // Rows recovery must look at: state "sent", or reversal queued.
    common::Expected<std::vector<Entry>> Pending();
    // The newest answered, undelivered row with a reply: by POS transaction
    // number (field 9); else by POS key (field 8); with both empty, any row
    // with a POS key written at or after `since` (seconds since the epoch).
    common::Expected<std::optional<Entry>> Undelivered(const std::string& posNumber,
                                                       const std::string& posKey, int64_t since = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace journal
