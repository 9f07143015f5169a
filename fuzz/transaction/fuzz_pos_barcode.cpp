// Field 22, a barcode a POS sends, "$"-hexadecimal or as it is: after the
// fill, either the record refuses it or the record text carries it as exactly
// one item.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "transaction/ApprovalFlows.h"
#include "transaction/ApprovalRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string field(reinterpret_cast<const char*>(data), size);
    const auto barcode = transaction::ReadBarcode(field);
    if (barcode && barcode->inputType != "B" && barcode->inputType != "@")
        __builtin_trap();
    transaction::Transaction tx;
    tx.Code = "D1";
    tx.Req[1] = "D1";
    tx.Req[3] = "1000";
    tx.Req[22] = common::Trim(field);
    const auto plan = transaction::FillRecord(tx, "1000000001", {}, {});
    if (!plan)
        return 0;
    const auto record = transaction::MakeRecordText(tx.S);
    if (!record)
        return 0;
    transaction::FieldArray again;
    transaction::ParseAnswer(*record, again);
    if (common::Trim(tx.S[9]).size() > 0 && again[9] != tx.S[9])
        __builtin_trap();
    int items = 0;
    for (char c : *record)
        items += c == ';';
    int filled = 0;
    for (size_t n = 1; n <= 50; ++n)
        filled += !common::Trim(tx.S[n]).empty();
    if (items != filled)
        __builtin_trap();
    return 0;
}
