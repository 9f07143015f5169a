/*
 * Builds the host's answer to an agent request telegram with the pexa telegram codec.
 * answerTelegram decodes the request, turns away anything that is not a request, and stamps the
 * host time into field 10. It picks answer code 0000 or 8000; when a Ledger is passed, that choice
 * is overridden by the amount limit or by the ledger's verdict on a cancellation. An approval gets
 * an eight-digit number from the sequence and, with a ledger, is issued into it. The Ledger maps
 * approval numbers to terminal and date under a mutex, so connection threads can share it.
 */
#include "telegram_answer.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>

#include "pexa/telegram.h"

namespace quentorhost {

namespace {

std::string trimmed(const std::string& s)
{
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return {};
    // Strips spaces at both ends only, so "  12 " becomes "12"; an all-space or empty string gives
    // "".
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The amount in won: decimal digits, 0 when not a number, the largest value when too long.
long long amountOf(const std::string& text)
{
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A digit string too long for long long counts as the largest amount, so it exceeds any limit.
    if (ec == std::errc::result_out_of_range)
        return LLONG_MAX;
    // Trailing non-digits ("12a") or no leading digit (including "") give 0, which passes any
    // limit that is not negative.
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

bool isCancellation(std::string_view code)
{
    for (std::string_view c : {"D2", "D4", "I2", "I4", "B2", "M2", "M4", "M6", "P4", "S2", "SB", "SD", "Z2"})
        if (code == c)
            return true;
    return false;
}

} // namespace

void Ledger::Issue(const std::string& number, const std::string& tid, const std::string& date)
{
    std::lock_guard lock(m_lock);
    // Re-issuing a number overwrites its entry and clears its cancelled flag.
    m_issued[number] = Issued{tid, date, false};
}

std::string Ledger::Cancel(const std::string& number, const std::string& tid, std::string date)
{
    // A YYYYMMDD date loses its first two digits so it compares with the stored YYMMDD.
    if (date.size() == 8)
        date = date.substr(2);
    std::lock_guard lock(m_lock);
    const auto it = m_issued.find(number);
    // An empty date matches any issue date; an unknown number, other terminal or other date are
    // all 7001.
    if (it == m_issued.end() || it->second.tid != tid || (!date.empty() && date != it->second.date))
        return "7001";
    if (it->second.cancelled)
        return "7002";
    it->second.cancelled = true;
    return "0000";
}

std::optional<TelegramAnswer> answerTelegram(std::string_view request, bool approve, int sequence,
                                             Ledger* ledger, const RefusalRules& rules)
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
    const std::string tid = trimmed(t.terminalId);
    // Only a non-reversal request with a ledger and an approving behaviour is judged as a
    // cancellation; otherwise a cancellation code is approved or refused like a sale.
    const bool cancellation = ledger && approve && !t.reversal && isCancellation(t.transactionCode);
    std::string code = approve ? "0000" : "8000";
    if (cancellation)
        code = ledger->Cancel(trimmed(t.fields[14]), tid, trimmed(t.fields[15]));
    else if (ledger && approve && !t.reversal && rules.amountOver >= 0 &&
             amountOf(t.fields[12]) > rules.amountOver)
        code = "8000";
    fields[7] = code;
    if (code == "0000") {
        char number[16];
        // Keeps eight digits: sequence 42 gives "00000042", and 100000042 gives the same number
        // again.
        std::snprintf(number, sizeof number, "%08d", sequence % 100000000);
        fields[12] = number;
        fields[20] = "QUENTOR SIM APPROVED";
        if (ledger && !cancellation && !t.reversal)
            ledger->Issue(number, tid, std::string(stamp).substr(0, 6));
    } else {
        fields[20] = code == "7001"   ? "NO ORIGINAL APPROVAL"
                     : code == "7002" ? "ALREADY CANCELLED"
                                      : "QUENTOR SIM REFUSED";
    }
    TelegramAnswer a;
    if (!pexa::telegram::MakeAnswer(t, fields, a.answer))
        return std::nullopt;
    a.transactionCode = t.transactionCode;
    a.terminalId = t.terminalId;
    a.reversal = t.reversal;
    a.answerCode = code;
    return a;
}

} // namespace quentorhost
