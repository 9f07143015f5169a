/*
 * Turns the send array S01..S50 into the "Snn=value;" record text and reads answers of the same
 * item shape back into field arrays. CheckRecord refuses, before anything is built, a value that
 * would break the item framing and a total longer than kMaxRecordText. ParseAnswerItems serves
 * both the approval answer and the two levels of the pre-approval answer.
 */
#include "transaction/ApprovalRecord.h"

#include "common/text.h"
#include "common/wipe.h"

namespace transaction {

namespace {
// Any byte up to the space character counts as blank, so empty, all-space and all-control values
// are left out of the record entirely.
bool blank(std::string_view v)
{
    for (unsigned char c : v)
        if (c > ' ')
            return false;
    return true;
}

// Writes the number as two digits, so 7 gives "S07=...;".
void appendItem(std::string& out, int n, const std::string& value)
{
    out += 'S';
    out += static_cast<char>('0' + n / 10);
    out += static_cast<char>('0' + n % 10);
    out += '=';
    out += value;
    out += ';';
}
} // namespace

// A ';' would end the item early, and control bytes and DEL are refused. Bytes from 0x80 up pass,
// so multibyte text can be sent.
bool IsSafeItemValue(std::string_view value)
{
    for (unsigned char c : value)
        if (c == ';' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

RecordError CheckRecord(const FieldArray& send, int* failedField)
{
    size_t length = 0;
    for (int n = 1; n <= 50; ++n) {
        const std::string& v = send[static_cast<size_t>(n)];
        if (blank(v))
            continue;
        if (!IsSafeItemValue(v)) {
            if (failedField)
                *failedField = n;
            return RecordError::UnsafeValue;
        }
        // The 5 counts "Snn=" and ";": a value "1000" costs 9 characters.
        length += v.size() + 5;
    }
    // The trim at the end removes only blanks at the very start or end; a
    // text whose items already exceed the area is refused either way.
    if (length > kMaxRecordText)
        return RecordError::TooLong;
    return RecordError::None;
}

common::Expected<std::string> MakeRecordText(const FieldArray& send, int* failedField)
{
    switch (CheckRecord(send, failedField)) {
    case RecordError::UnsafeValue:
        // Without a failedField pointer, the message names field 0.
        return common::unexpected("unsafe value in " + std::to_string(failedField ? *failedField : 0));
    case RecordError::TooLong:
        return common::unexpected("record text longer than 4096 characters");
    case RecordError::None:
        break;
    }
    std::string text;
    text.reserve(kMaxRecordText);
    for (int n = 1; n <= 50; ++n) {
        const std::string& v = send[static_cast<size_t>(n)];
        if (!blank(v))
            appendItem(text, n, v);
    }
    std::string trimmed = common::Trim(text);
    common::WipeString(text);
    return trimmed;
}

// Each item needs at least 4 characters, with digits in positions 1 and 2; the characters in
// positions 0 and 3 are not checked. "R07=0000" fills field 7 with "0000". Numbers below first or
// past the array are ignored, and a repeated number keeps its last value. Values from 23 up are
// trimmed, while lower ones keep their blanks.
void ParseAnswerItems(std::string_view text, std::span<std::string> fields, char separator, size_t first,
                      size_t limit)
{
    text = text.substr(0, std::min(limit, text.size()));
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos)
        text = text.substr(0, zero);
    while (!text.empty()) {
        const size_t end = text.find(separator);
        const std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (item.size() < 4)
            continue;
        const unsigned char d1 = static_cast<unsigned char>(item[1]),
                            d2 = static_cast<unsigned char>(item[2]);
        if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9')
            continue;
        const size_t n = static_cast<size_t>((d1 - '0') * 10 + (d2 - '0'));
        if (n < first || n >= fields.size())
            continue;
        const std::string_view value = item.substr(std::min<size_t>(4, item.size()));
        common::WipeString(fields[n]);
        fields[n] = n >= 23 ? common::Trim(value) : std::string(value);
    }
}

void ParseAnswer(std::string_view answer, FieldArray& response)
{
    ParseAnswerItems(answer, response);
}

PreApprovalAnswer ParsePreApproval(std::string_view answer)
{
    PreApprovalAnswer a;
    ParseAnswerItems(answer, a.outer, ';', 0);
    // Value 22 is itself a list of items, separated by "#".
    ParseAnswerItems(a.outer[22], a.inner, '#', 0);
    return a;
}

} // namespace transaction
