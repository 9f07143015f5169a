#pragma once
// Answers to the agent's VAN telegrams. When the request that reached the host
// is one of them, the host answers it field by field instead of with its fixed
// reply text.

#include <optional>
#include <string>
#include <string_view>

namespace quentorhost {

struct TelegramAnswer
{
    std::string answer;          // the answer telegram
    std::string transactionCode; // what the request asked for
    std::string terminalId;
    bool reversal = false; // the request is marked as a network cancellation
};

// nullopt when `request` is not a request telegram (or telegrams are not
// built into this host). An approval carries answer code "0000", an approval
// number from `sequence` and the host time; a refusal answer code "8000".
std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool approve, int sequence);

} // namespace quentorhost
