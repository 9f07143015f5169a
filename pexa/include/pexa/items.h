#pragma once
// Record texts of the approval exchange: items "S" + two-digit number + "=" +
// value + ";" (send fields) and "R" + number + "=" + value + ";" (answer
// fields). The letter of an item is not checked when reading, as the agent
// does not check it either.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pexa {

// Fields 1..50; index 0 is unused.
using Fields = std::array<std::string, 51>;

struct Item
{
    int number = 0;
    std::string value;
};

// Splits a record text on `separator`; characters 2-3 of an item are the
// number (two decimal digits) and its value starts at character 5. Items that
// do not have this shape are skipped; an unterminated last item is taken.
std::vector<Item> ParseItems(std::string_view text, char separator = ';');

// The items with numbers 1..50 as fields (a later item with the same number wins).
Fields ParseFields(std::string_view text, char separator = ';');

// Items for every field whose value is not empty, ascending, each ended by `separator`.
std::string SerializeFields(char letter, const Fields& fields, char separator = ';');

// Strict check used before a text is handed on: every item has the shape
// letter, two digits, "=" and a value without the separator. False on the first
// item that does not.
bool IsWellFormedRecord(std::string_view text, char separator = ';');

} // namespace pexa
