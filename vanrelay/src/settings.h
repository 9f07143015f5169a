#pragma once
// Settings of the relay library: the QUENTOR folder, a small INI reader, the
// log settings of "QntSignOcx.INI" and the key table beside it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seed_codec.h"

namespace vanrelay {

// The settings and log folder that Windows has at "C:\Quentor_log":
// $QUENTOR_LOG_DIR when set, else $XDG_STATE_HOME/Quentor_log, else
// ~/.local/state/Quentor_log. No trailing slash.
std::string quentorFolder();

// mkdir -p; folders it creates are owner-only.
bool makeFolders(const std::string& path);

// A parsed INI file. Sections and keys compare without regard to case, as
// the Windows profile functions do; values are trimmed, and a value in
// double quotes loses them.
class IniFile final
{
public:
    static IniFile load(const std::string& path); // missing file: empty
    static IniFile parse(std::string_view text);
    ~IniFile();

    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Leading integer of the value (sign allowed), else the default.
    int intValue(std::string_view section, std::string_view key, int def) const;

private:
    struct Entry
    {
        std::string section;
        std::string key;
        std::string value;
    };
    std::vector<Entry> m_entries;
};

inline constexpr const char* kLogSettingsFile = "QntSignOcx.INI";
inline constexpr const char* kLogSection = "LOCAL_LOG";

struct LogSettings
{
    bool noFiles = false; // "LOG_WIN" = 1
    int keepDays = -1;    // "LOG_DATE"; 0 or less keeps all
    int level = 1;        // "LOG_LEVEL"; 0 writes failures only
};

LogSettings readLogSettings(const std::string& folder);

// The ten keys shared with the host, one per key digit.
inline constexpr const char* kKeyFile = "QntRelayKey.INI";
inline constexpr const char* kKeySection = "QNT_KEY";

struct KeyTable
{
    std::array<SeedKey, 10> keys{};
    ~KeyTable();
};

struct KeyLoad
{
    std::optional<KeyTable> table;
    // Names of the values that are missing or malformed, e.g. "KEY_3"; the
    // file name alone when the file cannot be read.
    std::vector<std::string> problems;
};

// Reads "QntRelayKey.INI" in the folder: section "QNT_KEY", values "KEY_0"
// to "KEY_9", each exactly 16 printable ASCII characters.
KeyLoad loadKeyTable(const std::string& folder);
KeyLoad loadKeyTableFile(const std::string& path);
KeyLoad parseKeyTable(std::string_view iniText);

} // namespace vanrelay
