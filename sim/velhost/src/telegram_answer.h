// Answers to the agent's VAN telegrams (the record conversion of the Pexa
// library). When a decrypted request is one of them, the host answers it field
// by field with an approval or a refusal instead of its fixed reply text.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velhost {

// When the host refuses a telegram it would otherwise approve.
struct RefusalRules
{
    std::vector<std::string> cardPrefixes; // S09 (card or input data) starting with one of them
    long long amountOver = -1;             // S12 (amount in won) above this; -1: no limit
};

// The approvals this host run issued, so that a cancellation can name one:
// a cancellation code (D2, D4, I2, I4, B2, M2, M4, M6, P4, S2, SB, SD, Z2)
// whose S14 is an approval number of the same terminal (and, when S15 is
// given, of that date, YYMMDD or YYYYMMDD) that is not cancelled yet is
// approved; any other is refused with 7001 "NO ORIGINAL APPROVAL" or 7002
// "ALREADY CANCELLED".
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

bool isCancellationCode(std::string_view code);

struct TelegramAnswer
{
    std::string answer;          // the answer telegram
    std::string answerCode;      // R07: "0000" approved, "8000" refused
    std::string transactionCode; // what the request asked for (S02)
    bool reversal = false;       // the request is marked as a network cancellation
    std::string refusedBy;       // "script", "card", "amount", "original"; empty when approved
};

// nullopt when `request` is not a request telegram (or telegrams are not
// built into this host). An approval carries answer code "0000", an approval
// number from `sequence` and the host time. A refusal (`refuse`, or one of
// `rules` matching) carries "8000" and no approval number. A network
// cancellation is acknowledged with "0000" and no approval number; the rules
// do not apply to it, only `refuse` does. With a `ledger`, approvals are
// recorded in it and cancellations answered by it (the card and amount rules
// do not apply to them).
std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool refuse, const RefusalRules& rules,
                                             int sequence, Ledger* ledger = nullptr);

} // namespace velhost
