// Answer items "Rnn=value;" as the host and the VAN telegrams deliver them.
#include "pexa/items.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const pexa::Fields fields = pexa::ParseFields(text);
    // Value 22 of a pre-approval answer is itself a "#"-list.
    pexa::ParseFields(fields[22], '#');
    const bool wellFormed = pexa::IsWellFormedRecord(text);
    const std::string again = pexa::SerializeFields('R', fields);
    // What was serialised reads back to the same fields, when no value holds the separator.
    bool clean = true;
    for (const auto& f : fields)
        clean = clean && f.find(';') == std::string::npos;
    if (wellFormed && clean && pexa::ParseFields(again) != fields)
        std::abort();
    return 0;
}
