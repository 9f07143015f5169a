#pragma once
// Keyboard event injection: key presses typed into whatever window has the
// keyboard focus. Keys are Windows virtual-key codes (letters and digits are
// their upper-case characters, 13 Enter, 186-222 the US punctuation keys).

#include <string>
#include <vector>

namespace platform::keyboard {

struct Key
{
    int vk = 0;
    bool shift = false; // Shift is pressed before the key and released after it
};

// Types the keys in order (key down, key up). False with *why set when there
// is no display to type into or a key has no equivalent; nothing is typed then.
bool typeKeys(const std::vector<Key>& keys, std::string* why = nullptr);

} // namespace platform::keyboard
