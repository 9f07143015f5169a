#include "telegram_answer.h"

namespace velhost {

// Built without the telegram codec: every request gets the fixed reply.
std::optional<TelegramAnswer> answerTelegram(std::string_view, bool, const RefusalRules&, int, Ledger*)
{
    return std::nullopt;
}

} // namespace velhost
