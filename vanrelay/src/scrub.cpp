#include "scrub.h"

#include <cstring>

namespace vanrelay {

namespace {
// Called through a volatile pointer so the stores cannot be proven dead.
void* (*volatile g_memset)(void*, int, std::size_t) = std::memset;
} // namespace

void scrub(void* p, std::size_t n)
{
    if (p == nullptr || n == 0)
        return;
    g_memset(p, 0xAA, n);
    g_memset(p, 0xFF, n);
    g_memset(p, 0x00, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace vanrelay
