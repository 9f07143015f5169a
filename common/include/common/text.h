#pragma once
// Text and number conversions on CP949 byte strings. Positions count from 1.

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Cuts the text before the first separator off `text` and returns it; `text`
// keeps what follows. Without a separator the whole text is the token.
std::string CutToken(std::string& text, std::string_view separator);
// Position (from 1) of the n-th separator; 0 when there are fewer.
int NthPos(std::string_view separator, std::string_view text, int n);
int CountChar(std::string_view text, char c);
std::string RemoveChar(std::string_view text, char c);
// Replaces the first occurrence of `from` until none is left (so "aaa", "aa" -> "a"
// becomes "a"). An empty `from`, or a `to` that contains `from`, changes nothing
// more than once, so the call always ends.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string RepeatChar(int count, char c);
std::string PadRight(std::string_view text, int width, char fill);
std::string PadLeft(std::string_view text, int width, char fill);
std::string Trim(std::string_view text);
// Control characters written as escapes ("\r", "\n", "\t", "\xNN" for the
// others and DEL), so the text stays on one line; other bytes are kept.
std::string EscapeControlChars(std::string_view text);
int StrToIntTrim(std::string_view text, int fallback);

int HexPairToInt(std::string_view text);
std::string HexToBytes(std::string_view text);
std::string BytesToHex(std::string_view bytes);
std::string DollarHexDecode(std::string_view text);

int64_t BcdToInt(std::string_view bytes);
std::string DigitsToBcd(std::string_view digits);

struct Ymd
{
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
};
// "yyyymmdd"; the current date and time when the date is invalid.
Ymd ParseYmd(std::string_view text);
// Day of the week of "yyyymmdd" with Sunday = 1. Style 0: "1".."7"; 1: the day
// name; 2: digit and name ("1일"). Names are CP949.
std::string DayNameText(std::string_view dateText, int style);

inline std::string IfElseStr(bool flag, std::string a, std::string b)
{
    return flag ? a : b;
}
inline int IfElseInt(bool flag, int a, int b)
{
    return flag ? a : b;
}

// A value placed between single quotes in a reply text ("'KEY':'value'"):
// "\\" and "'" get a backslash in front, control characters (below 0x20 and
// 0x7F) become "\xNN" (upper-case hex), so a value can neither end its quotes
// nor break the line; on the JSONP path it stays one string literal. Text
// without those characters, CP949 bytes included, comes back unchanged.
std::string EscapeReplyValue(std::string_view value);

// UTF-8 ("wide") text to the code page; only 949 and 65001 are known.
std::string WideToAnsi(std::string_view utf8, int codePage = 949);

} // namespace common
