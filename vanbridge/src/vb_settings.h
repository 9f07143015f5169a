// Where the library keeps its files, and the deployment values shared with
// the VEL host (derivation table, digest prefix, DES key), which are read
// from the settings file "vanbridge.ini" beside ".\VEL_TR.ini".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vb {

inline constexpr const char* kSettingsFileName = "vanbridge.ini";
inline constexpr const char* kSerialFileName = "VEL_TR.ini";
inline constexpr size_t kDigestPrefixLen = 81;

// The folder that stands for the caller's current directory of the Windows
// library: $VANBRIDGE_DIR when set, else the process's current directory.
std::string workDir();
std::string inWorkDir(std::string_view name);

struct DeploymentValues
{
    uint16_t table[36] = {};
    char prefix[kDigestPrefixLen] = {};
    uint8_t desKey[8] = {};
    bool hasSignValues = false;
};

// 144 hexadecimal digits, 36 values low byte first.
bool parseDeriveTable(std::string_view hex, uint16_t table[36]);
bool parseHexBytes(std::string_view hex, uint8_t* out, size_t n);

// Reads the values from the given settings file. The derivation table is always
// needed; the digest prefix and DES key only when a signature block is to be
// built. On failure returns false and names the first missing or malformed value.
bool loadDeploymentValues(const std::string& settingsPath, bool needSignValues, DeploymentValues& out,
                          std::string& missing);

// [LOG] LOG_FILE=Y in the settings file.
bool logFileEnabled(const std::string& settingsPath);

} // namespace vb
