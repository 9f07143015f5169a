// Answers to the agent's VAN telegrams (the record conversion of the Pexa
// library). When a decrypted request is one of them, the host answers it field
// by field with an approval or a refusal instead of its fixed reply text.
#pragma once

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

struct TelegramAnswer
{
    std::string answer;          // the answer telegram
    std::string answerCode;      // R07: "0000" approved, "8000" refused
    std::string transactionCode; // what the request asked for (S02)
    bool reversal = false;       // the request is marked as a network cancellation
    std::string refusedBy;       // "script", "card", "amount"; empty when approved
};

// nullopt when `request` is not a request telegram (or telegrams are not
// built into this host). An approval carries answer code "0000", an approval
// number from `sequence` and the host time. A refusal (`refuse`, or one of
// `rules` matching) carries "8000" and no approval number. A network
// cancellation is acknowledged with "0000" and no approval number; the rules
// do not apply to it, only `refuse` does.
std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool refuse, const RefusalRules& rules,
                                             int sequence);

} // namespace velhost
