// INI text: lookups never fail on any content, and a value written with
// IniUpdate is read back unchanged.
#include "common/ini.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::string value;
    common::IniLookup(content, "SETUP", "VAN_CODE", &value);
    const std::string updated = common::IniUpdate(content, "SETUP", "VAN_CODE", "PEXA");
    if (!common::IniLookup(updated, "SETUP", "VAN_CODE", &value) || value != "PEXA")
        std::abort();
    return 0;
}
