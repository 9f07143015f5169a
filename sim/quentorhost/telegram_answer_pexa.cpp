#include "telegram_answer.h"

#include <cstdio>
#include <ctime>

#include "pexa/telegram.h"

namespace quentorhost {

std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool approve, int sequence)
{
    pexa::telegram::Telegram t;
    if (!pexa::telegram::Decode(request, t) || t.answer)
        return std::nullopt;

    pexa::Fields fields;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    fields[10] = stamp;
    if (approve) {
        char number[16];
        std::snprintf(number, sizeof number, "%08d", sequence % 100000000);
        fields[7] = "0000";
        fields[12] = number;
        fields[20] = "QUENTOR SIM APPROVED";
    } else {
        fields[7] = "8000";
        fields[20] = "QUENTOR SIM REFUSED";
    }
    TelegramAnswer a;
    if (!pexa::telegram::MakeAnswer(t, fields, a.answer))
        return std::nullopt;
    a.transactionCode = t.transactionCode;
    a.terminalId = t.terminalId;
    a.reversal = t.reversal;
    return a;
}

} // namespace quentorhost
