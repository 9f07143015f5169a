// A VAN's answer text read into R01..R50; what was read, sent back as a
// record, reads the same again (no value can add or move an item).
#include <cstddef>
#include <cstdint>
#include <string>

#include "transaction/ApprovalRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    transaction::FieldArray r;
    transaction::ParseAnswer(text, r);
    size_t total = 0;
    for (const std::string& v : r)
        total += v.size();
    if (total > transaction::kMaxAnswerText)
        __builtin_trap();
    auto record = transaction::MakeRecordText(r);
    if (!record)
        return 0;
    if (record->size() > transaction::kMaxRecordText)
        __builtin_trap();
    transaction::FieldArray again;
    transaction::ParseAnswer(*record, again);
    for (size_t n = 1; n <= 50; ++n) {
        bool blank = true;
        for (unsigned char c : r[n])
            blank = blank && c <= ' ';
        if (!blank && again[n] != r[n])
            __builtin_trap();
    }
    return 0;
}
