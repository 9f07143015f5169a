// The same bytes as an origin on the command line and as the content of a
// policy file. An accepted origin is already in its normal form when given
// again, holds only the characters of a plain origin, and survives a trip
// through the file; a file read as ours reads back the same after rewriting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "browserpolicy/PolicyFile.h"
#include "common/origin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto origin = common::NormaliseOrigin(input)) {
        const std::string& o = *origin;
        if (o.rfind("http://", 0) != 0 && o.rfind("https://", 0) != 0)
            std::abort();
        for (char c : o)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' ||
                  c == '/' || c == '[' || c == ']'))
                std::abort();
        if (o.back() == '/' || o.size() > 8 + 253 + 6)
            std::abort();
        const auto again = common::NormaliseOrigin(o);
        if (!again || *again != o)
            std::abort();
        const auto file = browserpolicy::ParsePolicy(browserpolicy::RenderPolicy({o}));
        if (!file || file->size() != 1 || file->front() != o)
            std::abort();
    }

    if (const auto list = browserpolicy::ParsePolicy(input)) {
        const auto back = browserpolicy::ParsePolicy(browserpolicy::RenderPolicy(*list));
        if (!back || *back != *list)
            std::abort();
    }
    return 0;
}
