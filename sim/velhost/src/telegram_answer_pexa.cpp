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

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

} // namespace

bool isCancellationCode(std::string_view code)
{
    for (std::string_view c : {"D2", "D4", "I2", "I4", "B2", "M2", "M4", "M6", "P4", "S2", "SB", "SD", "Z2"})
        if (code == c)
            return true;
    return false;
}

void Ledger::Issue(const std::string& number, const std::string& tid, const std::string& date)
{
    std::lock_guard lock(m_lock);
    m_issued[number] = Issued{tid, date, false};
}

std::string Ledger::Cancel(const std::string& number, const std::string& tid, std::string date)
{
    if (date.size() == 8)
        date = date.substr(2);
    std::lock_guard lock(m_lock);
    const auto it = m_issued.find(number);
    if (it == m_issued.end() || it->second.tid != tid || (!date.empty() && date != it->second.date))
        return "7001";
    if (it->second.cancelled)
        return "7002";
    it->second.cancelled = true;
    return "0000";
}

std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool refuse, const RefusalRules& rules,
                                             int sequence, Ledger* ledger)
{
    pexa::telegram::Telegram t;
    if (!pexa::telegram::Decode(request, t) || t.answer)
        return std::nullopt;

    TelegramAnswer a;
    a.transactionCode = t.transactionCode;
    a.reversal = t.reversal;
    const bool cancellation = ledger && !t.reversal && isCancellationCode(t.transactionCode);
    a.refusedBy = refuse ? "script" : t.reversal || cancellation ? "" : refusalOf(t.fields, rules);

    pexa::Fields fields;
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &tm);
    fields[10] = stamp;
    std::string original = "0000";
    if (cancellation && a.refusedBy.empty()) {
        original = ledger->Cancel(trimmed(t.fields[14]), trimmed(t.terminalId), trimmed(t.fields[15]));
        if (original != "0000")
            a.refusedBy = "original";
    }
    if (a.refusedBy == "original") {
        fields[7] = original;
        fields[20] = original == "7002" ? "ALREADY CANCELLED" : "NO ORIGINAL APPROVAL";
    } else if (!a.refusedBy.empty()) {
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
        if (ledger && !cancellation)
            ledger->Issue(number, trimmed(t.terminalId), std::string(stamp).substr(0, 6));
    }
    a.answerCode = fields[7];
    if (!pexa::telegram::MakeAnswer(t, fields, a.answer))
        return std::nullopt;
    return a;
}

} // namespace velhost
