// The simple-payment pre-approval's answer: items, and in value 22 a
// "#"-separated list of items.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transaction/ApprovalRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto a = transaction::ParsePreApproval(text);
    if (a.outer[22].size() > transaction::kMaxAnswerText)
        __builtin_trap();
    size_t inner = 0;
    for (const std::string& v : a.inner) {
        if (v.find('#') != std::string::npos)
            __builtin_trap();
        inner += v.size();
    }
    if (inner > a.outer[22].size())
        __builtin_trap();
    return 0;
}
