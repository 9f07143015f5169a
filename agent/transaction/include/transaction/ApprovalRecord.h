#pragma once
// The approval record as text: the send fields serialised for the VAN
// libraries ("Snn=value;" items) and the VAN's answer items read back into
// response fields. Pure functions, no I/O; the fuzz targets call them with
// outside bytes.

#include "common/expected.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace transaction {

using FieldArray = std::array<std::string, 51>; // fields 1..50; [0] unused

// Longest record text the libraries take (their 4,096-byte area).
constexpr size_t kMaxRecordText = 4096;
// The answer buffers are 4,097 bytes; only the first 4,096 can hold text.
constexpr size_t kMaxAnswerText = 4096;

// Why a record text could not be made; the caller replies "Make Request Error! ".
enum class RecordError {
    None,
    UnsafeValue, // a value holds ";" or a control character: it would start a new item
    TooLong,     // the text would not fit the libraries' 4,096-character area
};

// True when `value` can stand inside one item: no ";" and no control character
// (bytes below 0x20 and 0x7F). Code-page bytes above 0x7F are text.
bool IsSafeItemValue(std::string_view value);

// Items "S" + two digits + "=" + value + ";" in ascending order for every
// field whose trimmed value is not empty (the value is written untrimmed);
// the whole text is trimmed at the end. A value that is not safe, or a text
// longer than kMaxRecordText, is refused instead of being sent altered or cut.
// `failedField` (optional) receives the number of the unsafe field.
common::Expected<std::string> MakeRecordText(const FieldArray& send, int* failedField = nullptr);
RecordError CheckRecord(const FieldArray& send, int* failedField = nullptr);

// Reads answer items into `fields` (numbers `first`..`fields.size()-1`), the shape of
// the libraries' answers: items separated by `separator`; characters 2-3 of an
// item are the field number (decimal), characters from 5 on are the value.
// Other numbers and items of another shape are skipped. Values of fields 23
// and above are trimmed, those of fields 1-22 kept as they are. A last item
// without its separator is taken. Only the first `limit` bytes are read, and
// a zero byte ends the text.
// `first` is the lowest number taken (1 for R01..R50, 0 for the pre-approval's lists).
void ParseAnswerItems(std::string_view text, std::span<std::string> fields, char separator = ';',
                      size_t first = 1, size_t limit = kMaxAnswerText);

// R01..R50 from the answer text of an approval.
void ParseAnswer(std::string_view answer, FieldArray& response);

// The simple-payment pre-approval's answer: the outer items 0..32, value 22 a
// "#"-separated list of items of the same shape, read as values 0..10.
struct PreApprovalAnswer
{
    std::array<std::string, 33> outer;
    std::array<std::string, 11> inner;
};
PreApprovalAnswer ParsePreApproval(std::string_view answer);

} // namespace transaction
