// The card replies' layouts: every length in them comes from the terminal.
#include "device/CardRecords.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const device::CardDataRecord r = device::ParseCardDataRecord(bytes);
    // The plain fields are cut from the record, never read past its end.
    if (r.rfFlag.size() + r.cardField.size() + r.model.size() + r.serial.size() + r.version.size() > size)
        __builtin_trap();
    if (r.emvField.size() + r.pinField.size() + r.signField.size() + r.memberField.size() > size)
        __builtin_trap();
    (void)device::CardRecordRData(r);
    (void)device::SlotFromCardNo(r.cardNo);
    (void)device::ParseRfEmvRecord(bytes);
    (void)device::ParseOldSecurityRecord(bytes);
    (void)device::ParseTextReply(bytes);
    (void)device::MaskedHexForLog(bytes);
    return 0;
}
