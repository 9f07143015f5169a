#pragma once
// The server's version manifest "Version.ini": sections named by version
// texts, each with "VER" (the version it leads to), "DEF" (the fallback
// section to record with it), "ZIP" (the archive's file name) and optionally
// "SHA256" (the archive's digest, 64 hexadecimal digits). Pure functions.

#include <string>
#include <string_view>

#include "common/expected.h"

namespace updater {

struct Offer
{
    std::string ver;
    std::string def;
    std::string zip;
    std::string sha256; // lower case, empty when the section has none
};

// The section named by the installed version when its "VER" is not empty,
// otherwise the section named by the fallback.
Offer chooseOffer(std::string_view manifest, std::string_view installedVer, std::string_view def);

// Versions compare as texts, byte by byte: "1.9" is not older than "1.10".
bool isNewer(std::string_view installedVer, std::string_view offeredVer);

// Checks an offer before anything is downloaded: the archive is a bare file
// name, the digest (when present) is 64 hexadecimal digits, and a digest is
// present when required.
common::Expected<Offer> checkOffer(Offer offer, bool requireSha256);

} // namespace updater
