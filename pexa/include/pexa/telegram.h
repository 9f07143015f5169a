#pragma once
// The VAN telegram that vanbridge (VEL) and vanrelay (QUENTOR) carry, and that
// their host simulators answer. A telegram is single-byte text without zero
// bytes (the libraries send its string length), laid out as:
//
//   offset size content
//   0      4    "PXT1"
//   4      1    "Q" request, "A" answer
//   5      2    message class (S01, "EX" or "OL"), space padded
//   7      4    answer code (R07) in an answer, four spaces in a request
//   11     2    transaction code (S02); an answer repeats the request's code
//   13     1    " ", or "R" when the sender marks a network cancellation
//   14     10   terminal id (S05), space padded or cut
//   24     ...  one item per non-empty field, ascending: FS (1C hex), the
//               field number as two digits, the value
//
// The bridge reads the transaction code at bytes 11-12 and writes the
// reversal mark into byte 13; everything the VAN needs is in the items, so the
// header carries no card data (the first 22 bytes reach the bridge's log).
// Values may not contain FS or zero bytes; answer values may not contain ";"
// either, because they become "Rnn=value;" items.
#include "pexa/items.h"

#include <string>
#include <string_view>

namespace pexa::telegram {

constexpr size_t kHeaderSize = 24;
constexpr size_t kMaxTelegram = 9999; // the relay frames lengths with four digits
constexpr char kFs = '\x1C';

struct Telegram
{
    bool answer = false;   // "A" when true, "Q" otherwise
    bool reversal = false; // byte 13 is "R"
    std::string messageClass;
    std::string answerCode;      // answers only
    std::string transactionCode; // two characters
    std::string terminalId;
    Fields fields; // S01..S50 of a request, R01..R50 of an answer
};

// Builds a telegram; false (and `error`) when a value cannot be carried or
// the result would exceed kMaxTelegram.
bool Encode(const Telegram& t, std::string& out, std::string* error = nullptr);

// Reads a telegram; false (and `error`) for anything that is not one.
bool Decode(std::string_view bytes, Telegram& out, std::string* error = nullptr);

// A request telegram from the agent's record text ("Snn=value;" items).
bool RequestFromRecord(std::string_view record, std::string& out, std::string* error = nullptr);

// The agent's answer text ("Rnn=value;" items) from an answer telegram.
bool AnswerToItems(std::string_view bytes, std::string& items, std::string* error = nullptr);

// An answer telegram for `request`, carrying `answerFields` (R07 is the answer code).
bool MakeAnswer(const Telegram& request, const Fields& answerFields, std::string& out,
                std::string* error = nullptr);

} // namespace pexa::telegram
