#pragma once
// Wiping of buffers that held telegrams, card data or key material.

#include <cstddef>
#include <string>
#include <vector>

namespace vanrelay {

// Overwrites n bytes with 0xAA, then 0xFF, then 0x00, in a way the compiler
// may not drop as a dead store.
void scrub(void* p, std::size_t n);

inline void scrub(std::string& s)
{
    scrub(s.data(), s.size());
    s.clear();
}

template <class T> inline void scrub(std::vector<T>& v)
{
    scrub(v.data(), v.size() * sizeof(T));
    v.clear();
}

// A byte vector that wipes itself when it goes out of scope.
class SecureBytes final : public std::vector<unsigned char>
{
public:
    using std::vector<unsigned char>::vector;
    SecureBytes() = default;
    SecureBytes(const SecureBytes&) = default;
    SecureBytes(SecureBytes&&) = default;
    SecureBytes& operator=(const SecureBytes&) = default;
    SecureBytes& operator=(SecureBytes&&) = default;
    ~SecureBytes() { scrub(data(), size()); }
    // Cuts to n bytes, wiping the bytes that go.
    void shrinkTo(std::size_t n)
    {
        if (n < size()) {
            scrub(data() + n, size() - n);
            resize(n);
        }
    }
};

} // namespace vanrelay
