// Process-wide working storage of the library. The entry points keep a
// single-call contract; the mutex makes overlapping calls wait instead of
// mixing their data.
#pragma once

#include "vb_crypto.h"
#include "vb_wire.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace vb {

// Releases memory only after overwriting it, so reallocations of a growing
// text leave no copy of a telegram or record behind.
template <class T> struct ScrubbingAllocator
{
    using value_type = T;
    ScrubbingAllocator() = default;
    template <class U> ScrubbingAllocator(const ScrubbingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n)
    {
        scrub(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U> bool operator==(const ScrubbingAllocator<U>&) const { return true; }
};
using SecureString = std::basic_string<char, std::char_traits<char>, ScrubbingAllocator<char>>;

// Overwrites the whole capacity (the in-object buffer of short texts included)
// and leaves the text empty.
void scrubText(SecureString& s);

struct Workspace
{
    uint8_t send[kMessageArea]; // plain request, then the message built over it
    uint8_t recv[kMessageArea]; // reply (at most kRecvMax bytes are received)
    size_t recvLen = 0;
    uint8_t sign[kSignArea];    // signature block
    SecureString record;        // request text being edited
    SecureString logRequest;    // request and reply diagnostic lines
    SecureString logConnection; // connection diagnostic lines
};

Workspace& workspace();
std::mutex& apiMutex();

// Clears every working buffer; run before each entry point returns.
void scrubWorkspace(Workspace& ws);

} // namespace vb
