/*
 * Parses and writes records of separator-delimited items shaped as a letter, two digits, '=' and a
 * value. ParseItems keeps each piece that looks like an item. ParseFields places numbers 1 to 50
 * in Fields slots, and a later duplicate overwrites an earlier one. SerializeFields writes the
 * non-empty slots in number order. IsWellFormedRecord checks the item shape more strictly than the
 * parser does.
 */
#include "pexa/items.h"

namespace pexa {
namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool ParseOne(std::string_view item, Item& out)
{
    // Neither the leading letter nor the '=' at index 3 is checked: "A07=abc" and "A07xabc" both
    // give number 7 and value "abc". Pieces shorter than 4 characters are dropped without error.
    if (item.size() < 4 || !IsDigit(item[1]) || !IsDigit(item[2]))
        return false;
    out.number = (item[1] - '0') * 10 + (item[2] - '0');
    out.value = std::string(item.substr(4));
    return true;
}

} // namespace

std::vector<Item> ParseItems(std::string_view text, char separator)
{
    std::vector<Item> items;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        Item item;
        if (ParseOne(text.substr(start, end - start), item))
            items.push_back(std::move(item));
        // Empty pieces between two separators fail ParseOne and are skipped.
        start = end + 1;
    }
    return items;
}

Fields ParseFields(std::string_view text, char separator)
{
    Fields fields;
    for (Item& item : ParseItems(text, separator)) {
        if (item.number >= 1 && item.number <= 50)
            fields[item.number] = std::move(item.value);
    }
    return fields;
}

std::string SerializeFields(char letter, const Fields& fields, char separator)
{
    // Every field, the last included, is followed by the separator, and the number is written as
    // two digits, e.g. 7 gives "07". Empty values are left out, so they do not survive a round
    // trip.
    std::string out;
    for (int n = 1; n <= 50; ++n) {
        if (fields[n].empty())
            continue;
        out += letter;
        out += static_cast<char>('0' + n / 10);
        out += static_cast<char>('0' + n % 10);
        out += '=';
        out += fields[n];
        out += separator;
    }
    return out;
}

bool IsWellFormedRecord(std::string_view text, char separator)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view item = text.substr(start, end - start);
        // Unlike ParseItems, this requires the '=' and fails the whole record on any bad piece,
        // though the letter is still unchecked; empty text counts as well formed.
        if (item.size() < 4 || !IsDigit(item[1]) || !IsDigit(item[2]) || item[3] != '=')
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace pexa
