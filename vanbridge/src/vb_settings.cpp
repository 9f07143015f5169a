/*
 * Resolves file paths against the working folder and loads the deployment values from the settings
 * file through iniRead, decoding hex text into bytes. Temporary copies of the secret texts are
 * scrubbed before return, and a failed load leaves out zeroed.
 */
#include "vb_settings.h"

#include "vb_crypto.h"
#include "vb_ini.h"

#include <cstdlib>
#include <cstring>

namespace vb {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string workDir()
{
    // An empty VANBRIDGE_DIR counts as unset.
    const char* dir = std::getenv("VANBRIDGE_DIR");
    if (dir && *dir)
        return dir;
    return ".";
}

std::string inWorkDir(std::string_view name)
{
    std::string dir = workDir();
    // An absolute name is used as given; otherwise a '/' is inserted only when the folder lacks
    // one: "/opt/vb" and "a.ini" give "/opt/vb/a.ini".
    if (!name.empty() && name.front() == '/')
        return std::string(name);
    if (dir.back() != '/')
        dir += '/';
    return dir + std::string(name);
}

bool parseHexBytes(std::string_view hex, uint8_t* out, size_t n)
{
    // The length must be exactly 2*n digits of either case, with no spaces or prefix; on a bad
    // digit, out may already hold the earlier bytes.
    if (hex.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

bool parseDeriveTable(std::string_view hex, uint16_t table[36])
{
    uint8_t raw[72];
    if (!parseHexBytes(hex, raw, sizeof raw))
        return false;
    // Low byte first: the digits "3412" give 0x1234.
    for (int i = 0; i < 36; ++i)
        table[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    scrub(raw, sizeof raw);
    return true;
}

bool loadDeploymentValues(const std::string& settingsPath, bool needSignValues, DeploymentValues& out,
                          std::string& missing)
{
    // Cleared first, so fields that are not read stay zero.
    out = DeploymentValues{};
    std::optional<std::string> table = iniRead(settingsPath, "VEL", "DeriveTable");
    const bool tableOk = table && parseDeriveTable(*table, out.table);
    if (table)
        scrub(table->data(), table->size());
    if (!tableOk) {
        missing = "DeriveTable";
        return false;
    }
    std::optional<std::string> prefix = iniRead(settingsPath, "VEL", "DigestPrefix");
    std::optional<std::string> key = iniRead(settingsPath, "VEL", "SignKey");
    bool ok = true;
    // The prefix must be exactly kDigestPrefixLen (81) bytes and is copied as text, not decoded.
    if (prefix && prefix->size() == kDigestPrefixLen)
        std::memcpy(out.prefix, prefix->data(), kDigestPrefixLen);
    else if (needSignValues) {
        missing = "DigestPrefix";
        ok = false;
    }
    // When a required prefix is missing, the key is not examined, and the prefix is named as the
    // missing value.
    const bool keyOk = ok && key && parseHexBytes(*key, out.desKey, sizeof out.desKey);
    if (ok && !keyOk && needSignValues) {
        missing = "SignKey";
        ok = false;
    }
    // Without needSignValues, a bad prefix or key is no error; hasSignValues then stays false, and
    // both signature-block functions refuse to work.
    out.hasSignValues = prefix && prefix->size() == kDigestPrefixLen && keyOk;
    if (prefix)
        scrub(prefix->data(), prefix->size());
    if (key)
        scrub(key->data(), key->size());
    // On failure out is wiped whole, including a table that parsed well.
    if (!ok)
        scrub(&out, sizeof out);
    return ok;
}

bool logFileEnabled(const std::string& settingsPath)
{
    std::optional<std::string> v = iniRead(settingsPath, "LOG", "LOG_FILE");
    // Only Y or y turns the file on; a missing file or key means off.
    return v && (*v == "Y" || *v == "y");
}

} // namespace vb
