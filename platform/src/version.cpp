// Version blocks of the system's programs. A Windows build reads these from
// the file's resources; here they are compiled in from the build's version.

#include "platform/version.h"

#include "version_build.h"

#include <string_view>

namespace platform {

namespace {

// One row of the program table: the lookup key, plus the description and file name that are copied
// into the version block.
struct Program
{
    std::string_view name;
    std::string_view description;
    std::string_view fileName;
};

// versionInfo stops at the first row whose name matches exactly, case included, so each name
// should appear only once.
constexpr Program kPrograms[] = {
    {"orvantis", "Orvantis payment agent", "orvantis"},
    {"readergate", "Orvantis reader gateway", "readergate"},
    {"updater", "Orvantis updater", "updater"},
    {"pexa", "Pexa approval library", "libpexa.so"},
    {"vanbridge", "VAN bridge approval library", "libvanbridge.so"},
    {"vanrelay", "VAN relay approval library", "libvanrelay.so"},
    {"pexa-reg", "Registry inspection tool", "pexa-reg"},
    {"pexa-winmsg", "Window message tool", "pexa-winmsg"},
};

} // namespace

// Returns false for an unknown program and leaves out untouched; with a null out it only reports
// whether the program is known.
bool versionInfo(const std::string& program, VersionInfo* out)
{
    for (const auto& p : kPrograms) {
        if (p.name != program)
            continue;
        if (out) {
            // Ten values in a fixed order: the program's name and file name come from its row, the
            // file version appears twice, and the two empty strings keep their places in that
            // order.
            out->values = {"Orvantis",
                           std::string(p.description),
                           ORVANTIS_FILE_VERSION,
                           std::string(p.name),
                           "Copyright (C) " ORVANTIS_BUILD_YEAR " Orvantis",
                           "",
                           std::string(p.fileName),
                           "Orvantis",
                           ORVANTIS_FILE_VERSION,
                           ""};
        }
        return true;
    }
    return false;
}

} // namespace platform
