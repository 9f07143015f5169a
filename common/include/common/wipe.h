#pragma once
// Overwrites sensitive texts: 0xAA, then 0xFF, then 0x00, through volatile
// stores the compiler may not drop.

#include <cstddef>
#include <string>

namespace common {

void WipeBuffer(void* buffer, size_t length);
void WipeString(std::string& text);

// Wipes a string when it goes out of scope.
class WipeGuard final
{
public:
    explicit WipeGuard(std::string& s) : m_s(s) {}
    ~WipeGuard() { WipeString(m_s); }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    std::string& m_s;
};

} // namespace common
