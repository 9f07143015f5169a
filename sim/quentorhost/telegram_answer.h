#pragma once
// Answers to the agent's VAN telegrams. When the request that reached the host
// is one of them, the host answers it field by field instead of with its fixed
// reply text.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quentorhost {

// Approvals the host refuses although the behaviour approves.
struct RefusalRules
{
    long long amountOver = -1; // S12 (amount in won, 0 when not a number) above this; -1: no limit
};

// The approvals this host run issued, so that a cancellation can name one:
// a cancellation code (D2, D4, I2, I4, B2, M2, M4, M6, P4, S2, SB, SD, Z2)
// whose S14 is an approval number of the same terminal (and, when S15 is
// given, of that date, YYMMDD or YYYYMMDD) not cancelled yet is approved; any
// other gets 7001 "NO ORIGINAL APPROVAL" or 7002 "ALREADY CANCELLED".
class Ledger final
{
public:
    void Issue(const std::string& number, const std::string& tid, const std::string& date);
    // "0000", "7001" or "7002"; a "0000" marks the approval cancelled.
    std::string Cancel(const std::string& number, const std::string& tid, std::string date);

private:
    struct Issued
    {
        std::string tid, date;
        bool cancelled = false;
    };
    std::mutex m_lock;
    std::map<std::string, Issued> m_issued;
};

struct TelegramAnswer
{
    std::string answer;          // the answer telegram
    std::string transactionCode; // what the request asked for
    std::string terminalId;
    bool reversal = false;  // the request is marked as a network cancellation
    std::string answerCode; // R07
};

// nullopt when `request` is not a request telegram (or telegrams are not
// built into this host). An approval carries answer code "0000", an approval
// number from `sequence` and the host time; a refusal answer code "8000".
// With a `ledger` (the behaviour sends its answer), sales over the amount
// limit of `rules` are refused, approvals are recorded and cancellations are
// answered by the ledger (the amount limit does not apply to them).
std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool approve, int sequence,
                                             Ledger* ledger = nullptr, const RefusalRules& rules = {});

} // namespace quentorhost
