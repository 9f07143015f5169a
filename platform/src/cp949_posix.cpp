// CP949 <-> UTF-8 through iconv. One converter pair per thread: an iconv
// descriptor keeps shift state and must not be shared between threads.

#include "platform/cp949.h"

#include <cerrno>
#include <iconv.h>

namespace platform {

namespace {

class Converter final
{
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (m_cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; at a sequence that cannot be converted `skip` says how
    // many input bytes to drop, and `replacement` goes to the output instead.
    template <typename Skip> std::string run(std::string_view in, std::string_view replacement, Skip skip)
    {
        std::string out;
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            // No converter: ASCII passes, everything else is replaced.
            for (unsigned char c : in)
                out += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(replacement);
            return out;
        }
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            size_t rc = iconv(m_cd, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (rc != static_cast<size_t>(-1))
                break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ (invalid or unmappable) or EINVAL (cut off at the end).
            size_t drop = errno == EINVAL ? srcLeft : skip(std::string_view(src, srcLeft));
            if (drop == 0 || drop > srcLeft)
                drop = 1;
            src += drop;
            srcLeft -= drop;
            if (out.size() - used < replacement.size())
                out.resize(out.size() * 2 + replacement.size());
            out.replace(used, replacement.size(), replacement);
            used += replacement.size();
            iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t m_cd;
};

// Length of a well-formed UTF-8 sequence at the start of `s` (a character
// without a CP949 form is dropped whole), 1 for a malformed byte.
size_t utf8SequenceLength(std::string_view s)
{
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len <= 1 || s.size() < len)
        return 1;
    for (size_t i = 1; i < len; ++i)
        if ((b(i) & 0xC0) != 0x80)
            return 1;
    return len;
}

} // namespace

std::string utf8ToCp949(std::string_view utf8)
{
    thread_local Converter conv("CP949", "UTF-8");
    return conv.run(utf8, "?", utf8SequenceLength);
}

std::string cp949ToUtf8(std::string_view cp949)
{
    thread_local Converter conv("UTF-8", "CP949");
    return conv.run(cp949, "\xEF\xBF\xBD", [](std::string_view) -> size_t { return 1; });
}

} // namespace platform
