#pragma once
// The ten version strings a Windows executable carries in its resources,
// here filled from the build (CMake project version).

#include <array>
#include <string>

namespace platform {

struct VersionInfo
{
    // "CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
    // "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"
    std::array<std::string, 10> values;
};

constexpr std::array<const char*, 10> kVersionNames = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

// Version block of a program of the system ("orvantis", "readergate", "updater", ...).
// false when the program is unknown (no block).
bool versionInfo(const std::string& program, VersionInfo* out);

} // namespace platform
