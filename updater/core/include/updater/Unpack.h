#pragma once
// Safe, all-or-nothing unpacking of an update archive into the program folder.
//
// Every entry is checked before a byte is written: an absolute name, a drive
// letter, a ".." part or a link is refused. The archive unpacks into a staging
// folder inside the target folder; only when every entry unpacked are the
// files moved into place (existing ones overwritten). A failure on the way
// puts back whatever was moved, so the installed files stay as they were.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace updater {

// Uncompressed bytes done and in all.
using UnpackProgress = std::function<void(uint64_t done, uint64_t total)>;

// The entry name as a relative path with "/" separators, or an error when the
// entry may not be unpacked ("../x", "/etc/x", "C:\x", "a\..\..\x").
common::Expected<std::string> safeEntryPath(std::string_view name);

// Unpacks archivePath into folder; the number of files written.
common::Expected<int> unpackArchive(const std::string& archivePath, const std::string& folder,
                                    const UnpackProgress& progress = {});

// Prefix of the temporary folders unpacking makes inside the target folder;
// archive entries may not use it.
inline constexpr std::string_view kStagingPrefix = ".updater-";

} // namespace updater
