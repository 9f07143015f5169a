// Field 25, the signature a POS sends: a finished record, "$" + hexadecimal
// image data, or "#B" + Base64 (blanks read as "+"). Image data reaches the
// library's conversion only as "$" + upper-case hexadecimal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "transaction/ApprovalFlows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string field(reinterpret_cast<const char*>(data), size);
    const auto sig = transaction::ReadPosSignature(field);
    if (sig && !sig->record && field.rfind("#B", 0) == 0) {
        const std::string& t = sig->text;
        if (t.empty() || t[0] != '$' || t.size() % 2 != 1 ||
            t.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos)
            __builtin_trap();
    }
    transaction::Transaction tx;
    tx.Code = "D1";
    tx.Req[1] = "D1";
    tx.Req[3] = "90000";
    tx.Req[25] = field;
    const auto plan =
        transaction::FillRecord(tx, "1000000001", {}, [](std::string_view image, std::string& out) {
            if (image.empty() || image[0] != '$')
                __builtin_trap();
            out = "$1D4750";
            return 7;
        });
    // A signature that was accepted is in the record.
    if (plan && !field.empty() && tx.S[transaction::send::SignData].empty())
        __builtin_trap();
    return 0;
}
