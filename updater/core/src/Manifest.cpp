/*
 * Reads offers from the manifest text through common::IniLookup, picks the installed version's
 * section or else the fallback one, compares versions as plain byte strings and checks an offer's
 * archive name and digest before use.
 */
#include "updater/Manifest.h"

#include "common/ini.h"

namespace updater {

namespace {

Offer readSection(std::string_view manifest, std::string_view section)
{
    Offer offer;
    common::IniLookup(manifest, section, "VER", &offer.ver);
    common::IniLookup(manifest, section, "DEF", &offer.def);
    common::IniLookup(manifest, section, "ZIP", &offer.zip);
    common::IniLookup(manifest, section, "SHA256", &offer.sha256);
    // The digest is lowered so it can be compared with the lower-case hexadecimal that a download
    // reports.
    for (char& c : offer.sha256)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return offer;
}

bool isHexDigest(std::string_view s)
{
    if (s.size() != 64)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A bare file name: the archive is always fetched from the manifest's folder
// and saved in the program folder, never anywhere a name could point to.
bool isBareFileName(std::string_view s)
{
    if (s.empty() || s == "." || s == ".." || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '?' || c == '#' || c == '%')
            return false;
    return true;
}

} // namespace

Offer chooseOffer(std::string_view manifest, std::string_view installedVer, std::string_view def)
{
    Offer offer = readSection(manifest, installedVer);
    if (offer.ver.empty())
        offer = readSection(manifest, def);
    return offer;
}

bool isNewer(std::string_view installedVer, std::string_view offeredVer)
{
    // std::char_traits<char> compares as unsigned char, as the byte-wise text comparison does.
    return installedVer.compare(offeredVer) < 0;
}

common::Expected<Offer> checkOffer(Offer offer, bool requireSha256)
{
    if (!isBareFileName(offer.zip))
        return common::unexpected("the manifest's ZIP is not a bare file name: \"" + offer.zip + "\"");
    if (!offer.sha256.empty() && !isHexDigest(offer.sha256))
        return common::unexpected("the manifest's SHA256 is not 64 hexadecimal digits");
    // An empty digest passes the format check above; whether it is allowed depends only on
    // requireSha256.
    if (offer.sha256.empty() && requireSha256)
        return common::unexpected("the manifest section for " + offer.ver +
                                  " has no SHA256 and update.ini requires one");
    return offer;
}

} // namespace updater
