#include "telegram_answer.h"

namespace quentorhost {

// Built without the telegram codec: every request gets the fixed reply.
std::optional<TelegramAnswer> answerTelegram(std::string_view, bool, int, Ledger*, const RefusalRules&)
{
    return std::nullopt;
}

} // namespace quentorhost
