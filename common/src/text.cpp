/*
 * Small string, number, hex, BCD and date helpers shared across the program, working on bytes
 * rather than characters. Token cutting wipes the consumed buffer through WipeString, day names
 * are converted to CP949 bytes by the platform layer, and ParseYmd falls back to the current local
 * time when a date does not parse. The padding and repeat helpers treat a width or count of zero
 * or less as an empty result.
 */
#include "common/text.h"

#include "common/wipe.h"
#include "platform/cp949.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace common {

// Returns the text before separator and leaves text holding what follows it: "a|b|c" cut at "|"
// returns "a" and leaves "b|c". With no separator found, or an empty one, the whole text is
// returned and text is left empty.
std::string CutToken(std::string& text, std::string_view separator)
{
    const size_t at = separator.empty() ? std::string::npos : text.find(separator);
    if (at == std::string::npos) {
        std::string token;
        token.swap(text);
        return token;
    }
    std::string token = text.substr(0, at);
    std::string rest = text.substr(at + separator.size());
    // The old contents may hold card data: wipe before the buffer is released.
    WipeString(text);
    text.swap(rest);
    return token;
}

// Returns the 1-based position of the nth separator, or 0 when there are fewer than n: NthPos(",",
// "a,b,c", 2) is 4.
int NthPos(std::string_view separator, std::string_view text, int n)
{
    if (separator.empty() || n <= 0)
        return 0;
    size_t from = 0;
    for (int i = 1;; ++i) {
        const size_t at = text.find(separator, from);
        if (at == std::string_view::npos)
            return 0;
        if (i == n)
            return static_cast<int>(at) + 1;
        // Moving on by one character lets matches overlap, so "aa" is found twice in "aaa".
        from = at + 1;
    }
}

int CountChar(std::string_view text, char c)
{
    return static_cast<int>(std::count(text.begin(), text.end(), c));
}

std::string RemoveChar(std::string_view text, char c)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text)
        if (ch != c)
            out.push_back(ch);
    return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out(text);
    if (from.empty())
        return out;
    if (to.find(from) != std::string_view::npos) {
        // Replacing until none is left would never end; replace each once.
        std::string result;
        size_t pos = 0;
        for (size_t at; (at = out.find(from, pos)) != std::string::npos; pos = at + from.size())
            result.append(out, pos, at - pos).append(to);
        result.append(out, pos);
        return result;
    }
    // Each pass searches from the start, so text formed by a replacement is replaced again: "aab"
    // with "ab" to "b" becomes "ab", then "b".
    for (size_t at; (at = out.find(from)) != std::string::npos;)
        out.replace(at, from.size(), to);
    return out;
}

std::string RepeatChar(int count, char c)
{
    return count <= 0 ? std::string() : std::string(static_cast<size_t>(count), c);
}

// Fills on the right and cuts to exactly width, so text longer than width loses its end.
std::string PadRight(std::string_view text, int width, char fill)
{
    if (width <= 0)
        return {};
    std::string s(text);
    s.append(static_cast<size_t>(width), fill);
    s.resize(static_cast<size_t>(width));
    return s;
}

// Keeps the rightmost width characters: "12" at width 3 with '0' gives "012", and "1234" gives
// "234".
std::string PadLeft(std::string_view text, int width, char fill)
{
    if (width <= 0)
        return {};
    std::string s(static_cast<size_t>(width), fill);
    s.append(text);
    return s.substr(s.size() - static_cast<size_t>(width));
}

std::string EscapeControlChars(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass through unchanged; only ASCII control bytes are escaped, as
        // "\x1B" for 0x1B.
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string Trim(std::string_view text)
{
    // Delphi's Trim: every control character and blank at both ends.
    size_t b = 0, e = text.size();
    // The unsigned compare trims every byte up to 0x20 but keeps bytes from 0x80 up.
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ')
        --e;
    return std::string(text.substr(b, e - b));
}

// Accepts an optional sign after trimming; empty text, a lone "+", trailing characters or a value
// outside int all give fallback.
int StrToIntTrim(std::string_view text, int fallback)
{
    const std::string t = Trim(text);
    if (t.empty())
        return fallback;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    if (*first == '+')
        ++first;
    int value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last || first == last)
        return fallback;
    return value;
}

namespace {
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

// Reads two hex digits in either case: "1f" gives 31, and any text with a non-hex or missing digit
// gives 0.
int HexPairToInt(std::string_view text)
{
    // Missing characters count as zero bytes, which are not hex digits.
    const char hi =
        text.size() > 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))) : '\0';
    const char lo =
        text.size() > 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))) : '\0';
    const int h = hexDigit(hi), l = hexDigit(lo);
    if (h < 0 || l < 0)
        return 0;
    return h * 16 + l;
}

// Decodes whole pairs only; an odd last character is dropped, and each invalid pair becomes a zero
// byte.
std::string HexToBytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(HexPairToInt(text.substr(i, 2))));
    return out;
}

std::string BytesToHex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Backslash and single quote get a backslash in front, control bytes become "\xHH", and all other
// bytes are kept.
std::string EscapeReplyValue(std::string_view value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == '\\' || c == '\'') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Only text starting with '$' is decoded: "$0A1B" gives the bytes 0x0A and 0x1B, while other text
// is returned as it is.
std::string DollarHexDecode(std::string_view text)
{
    if (!text.empty() && text[0] == '$')
        return HexToBytes(text.substr(1));
    return std::string(text);
}

// Each byte holds two decimal digits, high nibble first: bytes 0x12 0x34 give 1234.
int64_t BcdToInt(std::string_view bytes)
{
    int64_t result = 0;
    for (unsigned char b : bytes)
        result = result * 100 + (b >> 4) * 10 + (b & 0x0F);
    return result;
}

// Packs two digits per byte, the reverse of BcdToInt: "1234" gives 0x12 0x34 and "123" becomes "
// 123", giving 0x01 0x23.
std::string DigitsToBcd(std::string_view digits)
{
    std::string d(digits);
    if (d.size() % 2)
        d.insert(d.begin(), ' ');
    std::string out;
    out.reserve(d.size() / 2);
    for (size_t i = 0; i < d.size(); i += 2) {
        // A leading blank gives a zero nibble: (' ' * 16 + c - '0') keeps only c's nibble.
        const int v = static_cast<unsigned char>(d[i]) * 16 + static_cast<unsigned char>(d[i + 1]) - '0';
        // The mask drops the high bits left by the '0' to '9' codes: '2' * 16 + 3 is 803, and 803
        // & 0xFF is 0x23.
        out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

namespace {
Ymd now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return Ymd{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Gregorian rules: every fourth year is leap except centuries not divisible by 400.
bool validDate(int y, int m, int d)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + ((m == 2 && leap) ? 1 : 0);
}
} // namespace

// Reads "YYYYMMDD"; a missing or blank piece counts as 1, so four digits alone give the first of
// January of that year. An invalid date gives the current local date and time instead, while a
// valid one has zero time fields.
Ymd ParseYmd(std::string_view text)
{
    auto part = [&](size_t pos, size_t len) {
        return StrToIntTrim(pos < text.size() ? text.substr(pos, len) : std::string_view(), 1);
    };
    const int y = part(0, 4), m = part(4, 2), d = part(6, 2);
    if (!validDate(y, m, d))
        return now();
    return Ymd{y, m, d, 0, 0, 0};
}

std::string DayNameText(std::string_view dateText, int style)
{
    const Ymd ymd = ParseYmd(dateText);
    // Sakamoto's method: 0 = Sunday.
    static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = ymd.year;
    // The table is built for a year starting in March, so January and February count in the year
    // before.
    if (ymd.month < 3)
        y -= 1;
    const int dow = (y + y / 4 - y / 100 + y / 400 + t[ymd.month - 1] + ymd.day) % 7;
    static const char* const names[] = {"일", "월", "화", "수", "목", "금", "토"};
    // Numbers run from 1 for Sunday to 7 for Saturday.
    const std::string digit = std::to_string(dow + 1);
    // Style 0 gives the number, 1 the day name in CP949 bytes, any other value both together.
    switch (style) {
    case 0:
        return digit;
    case 1:
        return platform::utf8ToCp949(names[dow]);
    default:
        return digit + platform::utf8ToCp949(names[dow]);
    }
}

std::string WideToAnsi(std::string_view utf8, int codePage)
{
    if (utf8.empty())
        return {};
    // 65001 is UTF-8, so the text is returned as it is; every other code page number converts to
    // CP949.
    if (codePage == 65001)
        return std::string(utf8);
    return platform::utf8ToCp949(utf8);
}

} // namespace common
