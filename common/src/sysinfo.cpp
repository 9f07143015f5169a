/*
 * Gathers version strings, serial port numbers and a folder path from the platform layer and
 * shapes them for callers. GetVersionInfo copies the platform's version values into a VersionBlock
 * and reads them back by name through VersionValue, and ListSerialPorts turns port numbers into
 * COM names and sorts them through SortPortNames.
 */
#include "common/sysinfo.h"

#include "common/text.h"
#include "platform/comports.h"
#include "platform/paths.h"
#include "platform/version.h"

#include <algorithm>

namespace common {

// Returns the first value whose key matches name exactly; a missing name gives " name not
// available" with a leading blank, which GetVersionInfo trims away.
std::string VersionValue(std::string_view name, const VersionBlock& block)
{
    for (const auto& [k, v] : block.values)
        if (k == name)
            return v;
    return " " + std::string(name) + " not available";
}

// Fills out in the order of platform::kVersionNames, which must hold at least ten names; on a
// failed platform call it returns false and leaves out untouched.
bool GetVersionInfo(std::array<std::string, 10>& out, std::string_view program)
{
    platform::VersionInfo info;
    if (!platform::versionInfo(std::string(program), &info))
        return false;
    VersionBlock block;
    for (size_t i = 0; i < platform::kVersionNames.size(); ++i)
        block.values.emplace_back(platform::kVersionNames[i], info.values[i]);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = Trim(VersionValue(platform::kVersionNames[i], block));
    return true;
}

int OsVersionCode()
{
    // The stand-in reports what the agent sees on a current Windows: NT, major 10.
    return 9;
}

// Keeps names of the form "COMn" or "comn" with n above zero, after trimming, and returns the
// distinct numbers in ascending numeric order as text.
std::vector<std::string> SortPortNames(const std::vector<std::string>& names)
{
    std::vector<std::string> padded;
    for (const std::string& raw : names) {
        const std::string n = Trim(raw);
        if (n.size() <= 3 || (n.compare(0, 3, "COM") != 0 && n.compare(0, 3, "com") != 0))
            continue;
        const int number = StrToIntTrim(std::string_view(n).substr(3), -1);
        if (number <= 0)
            continue;
        // Padding to three digits makes text order match number order: "COM10" and "COM2" become
        // "010" and "002", sorted as "002", "010", then given back as "2", "10".
        padded.push_back(PadLeft(std::to_string(number), 3, '0'));
    }
    std::sort(padded.begin(), padded.end());
    // Duplicates sit next to each other after sorting, so unique drops them.
    padded.erase(std::unique(padded.begin(), padded.end()), padded.end());
    std::vector<std::string> out;
    for (const std::string& p : padded)
        out.push_back(std::to_string(StrToIntTrim(p, 0)));
    return out;
}

void ListSerialPorts(std::vector<std::string>& list)
{
    std::vector<std::string> names;
    // Names are built as "COMn" only so SortPortNames can filter and order them; list ends up
    // holding bare numbers.
    for (int n : platform::com::listPorts())
        names.push_back("COM" + std::to_string(n));
    list = SortPortNames(names);
}

std::string SpecialFolder(int folderId)
{
    // 0x05 is the user's documents folder, the only one the system asks for.
    if (folderId == 0x05)
        return platform::documentsFolder();
    // Any other folder id gives an empty path.
    return {};
}

} // namespace common
