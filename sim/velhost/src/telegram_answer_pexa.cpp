#include "telegram_answer.h"

#include "pexa/telegram.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

namespace velhost {
namespace {

// The amount as the agent counts it: decimal digits, 0 when not a number; a
// number too large to hold counts as above every limit.
long long amountOf(const std::string& text)
{
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return LLONG_MAX;
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

std::string refusalOf(const pexa::Fields& request, const RefusalRules& rules)
{
    for (const std::string& prefix : rules.cardPrefixes)
        if (!prefix.empty() && request[9].rfind(prefix, 0) == 0)
            return "card";
    if (rules.amountOver >= 0 && amountOf(request[12]) > rules.amountOver)
        return "amount";
    return {};
}

} // namespace

std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool refuse, const RefusalRules& rules,
                                             int sequence)
{
    pexa::telegram::Telegram t;
    if (!pexa::telegram::Decode(request, t) || t.answer)
        return std::nullopt;

    TelegramAnswer a;
    a.transactionCode = t.transactionCode;
    a.reversal = t.reversal;
    a.refusedBy = refuse ? "script" : t.reversal ? "" : refusalOf(t.fields, rules);

    pexa::Fields fields;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    fields[10] = stamp;
    if (!a.refusedBy.empty()) {
        fields[7] = "8000";
        fields[20] = "VEL SIM REFUSED";
    } else if (t.reversal) {
        fields[7] = "0000";
        fields[20] = "VEL SIM REVERSED";
    } else {
        char number[16];
        std::snprintf(number, sizeof number, "%08d", sequence % 100000000);
        fields[7] = "0000";
        fields[12] = number;
        fields[20] = "VEL SIM APPROVED";
    }
    a.answerCode = fields[7];
    if (!pexa::telegram::MakeAnswer(t, fields, a.answer))
        return std::nullopt;
    return a;
}

} // namespace velhost
