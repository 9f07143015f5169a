/*
 * Reads and writes single items of a semicolon-separated record held in a SecureString. readItem
 * returns a view into the record, which stays valid only until the record changes. setItem edits
 * the record in place.
 */
#include "vb_record.h"

#include "vb_ini.h"

namespace vb {

std::string_view readItem(std::string_view record, std::string_view key)
{
    std::string probe(key);
    probe += '=';
    // The first occurrence of key= anywhere in the text decides, and the value is trimmed of
    // blanks.
    const size_t at = record.find(probe);
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + probe.size();
    size_t end = record.find(';', start);
    if (end == std::string_view::npos)
        end = record.size();
    return trimmed(record.substr(start, end - start));
}

void setItem(SecureString& record, std::string_view key, std::string_view value)
{
    SecureString item(key.data(), key.size());
    item += '=';
    item.append(value.data(), value.size());
    const size_t at = record.find(key.data(), 0, key.size());
    // When the key occurs nowhere, key=value; is appended: "A=1;" with B and 2 becomes "A=1;B=2;".
    if (at == SecureString::npos) {
        record += item;
        record += ';';
        return;
    }
    size_t end = record.find(';', at);
    if (end == SecureString::npos)
        end = record.size();
    const SecureString old = record.substr(at, end - at);
    // Each search resumes past the item just inserted, so an item that contains the old text is
    // not replaced again.
    for (size_t pos = record.find(old); pos != SecureString::npos;
         pos = record.find(old, pos + item.size())) {
        record.replace(pos, old.size(), item);
    }
}

} // namespace vb
