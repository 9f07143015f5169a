// A small reader and writer of Windows-style INI files (sections, key=value
// lines). Names compare without regard to ASCII case, values are trimmed;
// texts are byte strings (CP949), never converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vb {

// The value of section/key, or nothing when the file, section or key is missing.
std::optional<std::string> iniRead(const std::string& path, std::string_view section, std::string_view key);

// Sets section/key to value, adding the section or key when absent and keeping
// every other line. Lines end with CR LF as Windows writes them. False when the
// file cannot be written.
bool iniWrite(const std::string& path, std::string_view section, std::string_view key,
              std::string_view value);

std::string_view trimmed(std::string_view s);

} // namespace vb
