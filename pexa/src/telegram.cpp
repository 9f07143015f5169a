/*
 * Converts between numbered fields and a text telegram: a fixed header of "PXT1", a 'Q' or 'A'
 * kind byte, then space-padded class, answer code, transaction code, reversal mark and terminal
 * id, followed by each non-empty field 1 to 50 as kFs, a two-digit number and the value. Encode
 * and Decode are the two directions; the other functions build requests from records, answers from
 * requests, and items from answers. Failures return false and set a reason only if an error
 * pointer was given.
 */
#include "pexa/telegram.h"

namespace pexa::telegram {
namespace {

// Cuts or pads to exactly width, e.g. Fit("EX", 4) is "EX  ", so every header field keeps its
// offset.
std::string Fit(std::string_view text, size_t width)
{
    std::string out(text.substr(0, width));
    out.resize(width, ' ');
    return out;
}

std::string TrimRight(std::string_view text)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == ' ')
        --end;
    return std::string(text.substr(0, end));
}

bool Fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool Encode(const Telegram& t, std::string& out, std::string* error)
{
    std::string tg = "PXT1";
    tg += t.answer ? 'A' : 'Q';
    tg += Fit(t.messageClass, 2);
    tg += t.answer ? Fit(t.answerCode, 4) : std::string(4, ' ');
    tg += Fit(t.transactionCode, 2);
    tg += t.reversal ? 'R' : ' ';
    tg += Fit(t.terminalId, 10);
    // Fit copies text unchecked, so a kFs or zero byte here would split the header on decode.
    for (const char c : tg) {
        if (c == '\0' || c == kFs)
            return Fail(error, "telegram header holds a separator");
    }
    // Empty fields are skipped and Decode refuses empty items, so a round trip gives back the same
    // fields.
    for (int n = 1; n <= 50; ++n) {
        const std::string& v = t.fields[n];
        if (v.empty())
            continue;
        if (v.find('\0') != std::string::npos || v.find(kFs) != std::string::npos)
            return Fail(error, "field value holds a separator");
        if (t.answer && v.find(';') != std::string::npos)
            return Fail(error, "answer value holds ';'");
        tg += kFs;
        tg += static_cast<char>('0' + n / 10);
        tg += static_cast<char>('0' + n % 10);
        tg += v;
        // Checked after each item; on any failure out is left untouched.
        if (tg.size() > kMaxTelegram)
            return Fail(error, "telegram too long");
    }
    out = std::move(tg);
    return true;
}

bool Decode(std::string_view bytes, Telegram& out, std::string* error)
{
    if (bytes.size() < kHeaderSize || bytes.size() > kMaxTelegram)
        return Fail(error, "telegram length out of range");
    if (bytes.substr(0, 4) != "PXT1")
        return Fail(error, "not a telegram");
    if (bytes.find('\0') != std::string_view::npos)
        return Fail(error, "telegram holds a zero byte");
    Telegram t;
    if (bytes[4] == 'A')
        t.answer = true;
    else if (bytes[4] != 'Q')
        return Fail(error, "unknown telegram kind");
    // Offsets: kind 4, class 5-6, answer code 7-10, transaction code 11-12, reversal 13, terminal
    // id 14-23.
    if (bytes[13] != ' ' && bytes[13] != 'R')
        return Fail(error, "bad reversal mark");
    t.reversal = bytes[13] == 'R';
    std::string_view header = bytes.substr(0, kHeaderSize);
    if (header.find(kFs) != std::string_view::npos)
        return Fail(error, "separator inside the header");
    t.messageClass = TrimRight(bytes.substr(5, 2));
    t.answerCode = TrimRight(bytes.substr(7, 4));
    // The answer code becomes R07 when the items lack it: it may not break the items.
    if (t.answer && t.answerCode.find(';') != std::string::npos)
        return Fail(error, "answer code holds ';'");
    t.transactionCode = std::string(bytes.substr(11, 2));
    t.terminalId = TrimRight(bytes.substr(14, 10));
    std::string_view rest = bytes.substr(kHeaderSize);
    int last = 0;
    // rest starts at a kFs; the item runs to the next kFs, where rest is left for the next pass,
    // e.g. FS "05" "1000000001" fills field 5.
    while (!rest.empty()) {
        if (rest[0] != kFs)
            return Fail(error, "item does not start with FS");
        rest.remove_prefix(1);
        size_t end = rest.find(kFs);
        std::string_view item = rest.substr(0, end);
        if (item.size() < 3 || item[0] < '0' || item[0] > '9' || item[1] < '0' || item[1] > '9')
            return Fail(error, "bad item number");
        const int n = (item[0] - '0') * 10 + (item[1] - '0');
        // Strictly rising numbers also reject duplicates, so no field is overwritten.
        if (n < 1 || n > 50 || n <= last)
            return Fail(error, "item numbers out of order");
        if (t.answer && item.find(';') != std::string_view::npos)
            return Fail(error, "answer value holds ';'");
        t.fields[n] = std::string(item.substr(2));
        last = n;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    out = std::move(t);
    return true;
}

bool RequestFromRecord(std::string_view record, std::string& out, std::string* error)
{
    if (!IsWellFormedRecord(record))
        return Fail(error, "record text is not a list of items");
    Telegram t;
    t.fields = ParseFields(record);
    t.messageClass = t.fields[1].empty() ? "EX" : t.fields[1];
    t.transactionCode = t.fields[2];
    t.terminalId = t.fields[5];
    // Fit would pad a shorter code, so the length is checked before encoding.
    if (t.transactionCode.size() != 2)
        return Fail(error, "record has no transaction code");
    return Encode(t, out, error);
}

bool AnswerToItems(std::string_view bytes, std::string& items, std::string* error)
{
    Telegram t;
    if (!Decode(bytes, t, error))
        return false;
    if (!t.answer)
        return Fail(error, "telegram is not an answer");
    // The answer code stands in as field 7 only when the host sent no field 7.
    if (t.fields[7].empty())
        t.fields[7] = t.answerCode;
    items = SerializeFields('R', t.fields);
    return true;
}

bool MakeAnswer(const Telegram& request, const Fields& answerFields, std::string& out, std::string* error)
{
    Telegram t;
    t.answer = true;
    t.messageClass = request.messageClass;
    t.transactionCode = request.transactionCode;
    t.terminalId = request.terminalId;
    t.answerCode = answerFields[7];
    t.fields = answerFields;
    return Encode(t, out, error);
}

} // namespace pexa::telegram
