/*
 * Turns the reader's fixed-position information record into a ReaderInfo, maps text to US-keyboard
 * key presses, and picks the keyboard text for a given jcd and meridex value. The parser reads
 * every field by offset through field, so a short record yields empty fields instead of failing.
 * The Van block is read only when byte 24 is nonzero.
 */
#include "readergate/ReaderInfo.h"

#include "common/text.h"

#include <cstring>

namespace readergate {

namespace {
// Returns up to len bytes from pos, because substr clamps the count: a 10-byte record gives 2
// bytes for field(data, 8, 12). A pos at or past the end gives an empty string.
std::string field(std::string_view data, size_t pos, size_t len)
{
    return pos < data.size() ? std::string(data.substr(pos, len)) : std::string();
}
} // namespace

ReaderInfo ParseReaderInfo(std::string_view data)
{
    ReaderInfo r;
    r.model = field(data, 0, 8);
    r.serial = field(data, 8, 12);
    r.protocol = field(data, 20, 2);
    // Byte 24 is read only when the record holds more than 25 bytes; otherwise hasVan stays false
    // and every Van field stays empty.
    const int byteB = data.size() > 25 ? static_cast<unsigned char>(data[24]) : 0;
    r.hasVan = byteB >= 1;
    if (r.hasVan) {
        r.vanCode = field(data, 25, 4);
        r.vanName = common::Trim(field(data, 29, 10));
        r.keyVersion = field(data, 39, 4);
        r.keyKind = field(data, 43, 2);
    }
    // keyKind can only be "22" when the Van block was read. The ktcNo is then the trimmed last 16
    // bytes, kept only if it starts with '#'.
    if (r.keyKind == "22" && data.size() >= 16) {
        const std::string last = common::Trim(data.substr(data.size() - 16));
        if (!last.empty() && last[0] == '#')
            r.ktcNo = last;
    }
    return r;
}

std::vector<KeyPress> KeyPressesFor(std::string_view text)
{
    // Punctuation keys of a US keyboard: the unshifted and shifted character
    // of each key and its virtual-key code.
    struct Key
    {
        char plain, shifted;
        int vk;
    };
    static constexpr Key kKeys[] = {{',', '<', 188},  {'.', '>', 190}, {'/', '?', 191}, {';', ':', 186},
                                    {'\'', '"', 222}, {'[', '{', 219}, {']', '}', 221}, {'\\', '|', 220},
                                    {'=', '+', 187},  {'-', '_', 189}, {'`', '~', 192}};
    static constexpr const char* kShiftedDigits = "!@#$%^&*()"; // over 1 ... 0
    std::vector<KeyPress> out;
    for (char c : text) {
        // A character matched by no branch below keeps its own code, unshifted, for example a
        // digit or a space.
        KeyPress k{static_cast<unsigned char>(c), false};
        if (c >= 'a' && c <= 'z') {
            k.vk = c - 'a' + 'A';
        } else if (c >= 'A' && c <= 'Z') {
            k.shift = true;
        } else if (const char* p = std::strchr(kShiftedDigits, c); p && c != '\0') {
            const int index = static_cast<int>(p - kShiftedDigits);
            k = {index == 9 ? '0' : '1' + index, true};
        } else {
            for (const Key& key : kKeys) {
                if (c == key.plain || c == key.shifted) {
                    k = {key.vk, c == key.shifted};
                    break;
                }
            }
        }
        out.push_back(k);
    }
    return out;
}

std::string KeyboardTextFor(int jcd, std::string_view meridex)
{
    const std::string m = common::Trim(meridex);
    // "3" matches both cases, each on its own jcd; any other pair gives an empty string.
    if (jcd == 0x09 && (m == "Y" || m == "1" || m == "3"))
        return "/==/\r";
    if (jcd == 0x28 && (m == "2" || m == "3"))
        return "/--/\r";
    return {};
}

} // namespace readergate
