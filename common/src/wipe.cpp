/*
 * Overwrites memory that held sensitive data with three passes of fixed patterns through a
 * volatile pointer, so the stores are not dropped as dead. WipeString wipes a string's bytes and
 * then empties it; a null buffer is ignored.
 */
#include "common/wipe.h"

namespace common {

void WipeBuffer(void* buffer, size_t length)
{
    if (!buffer)
        return;
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
    for (unsigned char pattern : {0xAA, 0xFF, 0x00})
        for (size_t i = 0; i < length; ++i)
            p[i] = pattern;
}

void WipeString(std::string& text)
{
    WipeBuffer(text.data(), text.size());
    text.clear();
}

} // namespace common
