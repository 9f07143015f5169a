#pragma once
// Version information, operating-system code and serial-port discovery.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A version block: name -> value pairs as the build recorded them.
struct VersionBlock
{
    std::vector<std::pair<std::string, std::string>> values;
};
// The value of name in the block; " " + name + " not available" when absent.
std::string VersionValue(std::string_view name, const VersionBlock& block);
// The ten texts of the running program (see platform/version.h) in their fixed order.
bool GetVersionInfo(std::array<std::string, 10>& out, std::string_view program = "orvantis");
// Windows platform code; this stand-in reports the NT family, major 10.
int OsVersionCode();
// Serial ports as decimal numbers, ascending ("2", "10").
void ListSerialPorts(std::vector<std::string>& list);
// Sorting rule alone, for tests: "COM<n>" names to "n" ascending.
std::vector<std::string> SortPortNames(const std::vector<std::string>& names);
// 0x05 (personal/documents) is the one folder id the system asks for.
std::string SpecialFolder(int folderId);

} // namespace common
