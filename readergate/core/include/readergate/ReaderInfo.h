#pragma once
// The reader's hardware information (data of its reply FB 11 02) and the
// keyboard texts typed on IC card insert and removal.

#include <string>
#include <string_view>
#include <vector>

namespace readergate {

struct ReaderInfo
{
    std::string model;      // 8
    std::string serial;     // 12
    std::string protocol;   // 2
    bool hasVan = false;    // byte B >= 1
    std::string vanCode;    // 4
    std::string vanName;    // 10, trimmed
    std::string keyVersion; // 4
    std::string keyKind;    // 2
    std::string ktcNo;      // "#..." recognition number when the key kind is "22", else empty
};
ReaderInfo ParseReaderInfo(std::string_view data);

// One key press of the keyboard output: a Windows virtual-key code and
// whether Shift is held around it (US layout).
struct KeyPress
{
    int vk = 0;
    bool shift = false;
    bool operator==(const KeyPress&) const = default;
};
std::vector<KeyPress> KeyPressesFor(std::string_view text);

// The text typed for a reader event under the setting "MERIDEX": on IC card
// insert (JCD 0x09) "/==/\r" with "Y", "1" or "3"; on removal (JCD 0x28)
// "/--/\r" with "2" or "3"; otherwise nothing.
std::string KeyboardTextFor(int jcd, std::string_view meridex);

} // namespace readergate
