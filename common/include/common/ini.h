#pragma once
// Windows-style INI files: sections and keys compare without regard to ASCII
// case, values are text kept byte for byte (CP949), the file is rewritten at
// once on every write. Lines the reader does not understand are kept as they are.

#include <string>
#include <string_view>
#include <vector>

namespace common {

// The name "setup.ini" alone (any case) means that file in the program folder;
// relative names with backslashes are resolved against the program folder too;
// absolute paths are used as they are.
std::string IniPath(std::string_view file);

std::string IniReadString(std::string_view section, std::string_view key, std::string_view file,
                          std::string_view fallback);
bool IniWriteString(std::string_view section, std::string_view key, std::string_view value,
                    std::string_view file);
// Section names, one per line (each followed by CR LF).
std::string IniSections(std::string_view file);
std::vector<std::string> IniSectionList(std::string_view file);
std::vector<std::string> IniKeys(std::string_view section, std::string_view file);
bool IniDeleteKey(std::string_view section, std::string_view key, std::string_view file);

// Pure parsing, for tests and fuzzing: the value of section/key in INI text.
bool IniLookup(std::string_view content, std::string_view section, std::string_view key, std::string* value);
// Pure update: INI text with section/key set to value (added when missing).
std::string IniUpdate(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value);

} // namespace common
