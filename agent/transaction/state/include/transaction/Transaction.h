#pragma once
// The running transaction: one object per request, created by the dispatcher
// (`TPROCDM::Process`) when a request is accepted and destroyed when its reply
// has been built. Everything that works on a transaction (the approval flows,
// the input steps, the VAN approval module, the receipt and the database row)
// gets it passed explicitly; nothing reaches it through a global.
//
// Threads: the object belongs to the main thread. The one exception is the
// cancel flag, which the socket workers ("CC") and the HTTP gateway (a
// forward that timed out) may raise from any thread through `CancelToken`.
//
// Card data, PIN blocks and telegrams pass through these slots: the
// destructor overwrites every text before it is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace transaction {

// Send fields S01..S50 and response fields R01..R50 with a meaning the agent
// relies on, listed once. Fields not listed are moved between request, VAN and
// reply without being read. X(number, name, description)
#define ORVANTIS_SEND_FIELDS(X)                                                                              \
    X(1, MsgClass, "message class: EX normal, OL online")                                                    \
    X(2, TranCode, "transaction code as sent to the VAN")                                                    \
    X(3, EntryMode, "D when S06 begins with R")                                                              \
    X(4, PayKind, "payment kind")                                                                            \
    X(5, Tid, "terminal id")                                                                                 \
    X(6, Field21, "request field 21; B T and B A for simple payments")                                       \
    X(7, CardEntry, "card entry kind kept by card acquisition")                                              \
    X(8, InputType, "input type")                                                                            \
    X(9, InputData, "input data")                                                                            \
    X(11, Installment, "installment months")                                                                 \
    X(12, Amount, "amount")                                                                                  \
    X(13, SubType, "sub-type (request field 2)")                                                             \
    X(17, ServiceCharge, "service charge")                                                                   \
    X(18, Vat, "VAT")                                                                                        \
    X(19, SignYn, "signature present Y/N")                                                                   \
    X(28, VersionTag, "program version tag")                                                                 \
    X(29, SoftwareId, "software identification")                                                             \
    X(30, SignData, "signature record")                                                                      \
    X(31, ChipData, "IC chip data")                                                                          \
    X(34, ExtraData, "extra data (request field 19)")

#define ORVANTIS_RESPONSE_FIELDS(X)                                                                          \
    X(2, ReplyKind, "answer kind; P asks for a receipt")                                                     \
    X(7, AnswerCode, "answer code; 0000 approved")                                                           \
    X(10, TranDateTime, "transaction date and time YYMMDDhhmmss")                                            \
    X(12, ApprovalNo, "approval number")                                                                     \
    X(16, CardKindName, "card kind name")                                                                    \
    X(17, MerchantNo, "merchant number")                                                                     \
    X(18, AcquirerName, "acquirer name")                                                                     \
    X(20, RefusalText, "refusal text shown with status 1011")                                                \
    X(22, VanMessage, "VAN message")                                                                         \
    X(26, CardNumber, "card number as the VAN sent it")

namespace send {
#define ORVANTIS_X(n, name, what) constexpr int name = n;
ORVANTIS_SEND_FIELDS(ORVANTIS_X)
#undef ORVANTIS_X
} // namespace send
namespace resp {
#define ORVANTIS_X(n, name, what) constexpr int name = n;
ORVANTIS_RESPONSE_FIELDS(ORVANTIS_X)
#undef ORVANTIS_X
} // namespace resp

// "S12 (Amount)" style names for logs and test messages; "S33" for fields without a name.
std::string SendFieldName(int n);
std::string ResponseFieldName(int n);

// Raised from any thread, read on the main thread. Waits register a wake-up
// that runs when the flag is raised (the wake-up itself must be thread-safe,
// for example a queued call to the main thread).
class CancelToken final
{
public:
    bool Cancelled() const { return m_cancelled.load(); }
    void Cancel();
    void Clear() { m_cancelled = false; }
    // Returns an id for Unsubscribe. A token already raised calls `wake` at once.
    int Subscribe(std::function<void()> wake);
    void Unsubscribe(int id);

private:
    std::atomic<bool> m_cancelled{false};
    std::mutex m_lock;
    int m_next = 1;
    std::vector<std::pair<int, std::function<void()>>> m_wakes; // under m_lock
};

// The reply of a transaction that failed inside the agent without a reply of
// its own (an error in the dispatcher or the flow): never an empty reply.
inline constexpr const char* kTransactionError = "({'SUC':'01','MSG':'Transaction Error ! '})";

// Customer-input plan: five step slots (Part of the approval flows).
using Plan = std::array<uint8_t, 5>;

struct Transaction final
{
    Transaction();
    ~Transaction(); // Wipe()
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    std::string Code;                // two-character request code
    std::array<std::string, 37> Req; // request slots 1..36 (28, 29 stay empty); [0] unused
    std::array<std::string, 51> S;   // send fields S01..S50; [0] unused
    std::array<std::string, 51> R;   // response fields R01..R50; [0] unused
    std::string ApprovalReq;         // the assembled approval request text (up to 4096 bytes)
    std::string RawAnswer;           // the VAN's answer text, kept until the transaction ends
    int PlanNo = 0;
    Plan Steps{};
    int VanIdx = 0;          // VAN row chosen for this transaction, 1..10 (0: none)
    bool SignReq = true;     // signature required (the pre-approval may clear it)
    int InputTimeoutSec = 0; // request field 12
    uint32_t PosWindow = 0;  // request field 15
    int Counter = 0;         // input time-out counter: seconds left, -1 cancelled, -2 timed out

    // Kept by card acquisition.
    std::string CvmKind, CardBin, CardData, EmvKind, CardTag, CardKindCode, CardEntryCode;
    std::string SignKey;   // key of the signature taken in this transaction
    std::string RowStatus; // CancelFlag value of the TranLog row

    std::shared_ptr<CancelToken> Cancel = std::make_shared<CancelToken>();

    // Overwrites every text in place (send fields with blanks first, then the
    // wipe pattern of common::WipeString) and empties it; numbers and flags go
    // back to their values of a new transaction. The cancel token is kept.
    void Wipe();

    // Request field n (1..36), empty outside.
    const std::string& Field(int n) const;
    // Character `pos` (1-based) of request field 10, the option flags; blank when absent.
    char Option(int pos) const;
};

} // namespace transaction
