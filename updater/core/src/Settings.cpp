/*
 * Loads the UPDATE section of update.ini into Settings through common::IniReadString, with numeric
 * keys range-checked. It builds the server's base URL from the scheme, FtpHost and FtpDir, and
 * rewrites VER and DEF through common::IniUpdate and a QSaveFile.
 */
#include "updater/Settings.h"

#include <cstdlib>

#include <QFile>
#include <QSaveFile>

#include "common/ini.h"

namespace updater {

namespace {

constexpr std::string_view kSection = "UPDATE";

std::string readKey(const std::string& ini, std::string_view key, std::string_view fallback = {})
{
    return common::IniReadString(kSection, key, ini, fallback);
}

int readInt(const std::string& ini, std::string_view key, int fallback, int low, int high)
{
    const std::string text = readKey(ini, key);
    if (text.empty())
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number inside [low, high]; "12x", an empty value or 0 for
    // MAXSIZE_MB all give the fallback.
    if (end == text.c_str() || *end != '\0' || value < low || value > high)
        return fallback;
    return static_cast<int>(value);
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

Settings Settings::load(const std::string& iniPath)
{
    Settings s;
    s.appName = readKey(iniPath, "APPNAME");
    s.exeName = readKey(iniPath, "EXENAME");
    s.ver = readKey(iniPath, "VER");
    s.def = readKey(iniPath, "DEF");
    s.ftpHost = readKey(iniPath, "FtpHost");
    s.ftpDir = readKey(iniPath, "FtpDir");
    s.imgFile = readKey(iniPath, "IMGFILE");
    s.scheme = lower(readKey(iniPath, "SCHEME", "http"));
    s.caFile = readKey(iniPath, "CAFILE");
    s.requireSha256 = readKey(iniPath, "REQUIRE_SHA256") == "Y";
    // Megabytes shifted into bytes; the cap of 1 << 20 MB keeps the result at most 2^40, well
    // inside int64.
    s.maxBytes = static_cast<int64_t>(readInt(iniPath, "MAXSIZE_MB", 1024, 1, 1 << 20)) << 20;
    s.timeoutSec = readInt(iniPath, "TIMEOUT", 30, 1, 3600);
    s.endWaitSec = readInt(iniPath, "ENDWAIT", 120, 0, 3600);
    return s;
}

common::Expected<QUrl> Settings::baseUrl() const
{
    if (scheme != "http" && scheme != "https")
        return common::unexpected("SCHEME must be http or https, not \"" + scheme + "\"");
    if (ftpHost.empty())
        return common::unexpected("update.ini names no server (FtpHost)");
    const std::string folder = ftpDir.empty() ? std::string() : ftpDir.substr(1);
    const std::string text = scheme + "://" + ftpHost + "/PCUPGRADE" + folder + "/";
    QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
    // User info, a query or a fragment would mean FtpHost or FtpDir carried more than a host and a
    // folder, so such text is refused.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return common::unexpected("FtpHost and FtpDir do not make a server address: " + text);
    return url;
}

std::string Settings::probeHost() const
{
    auto url = baseUrl();
    // When no valid URL can be built, the raw FtpHost text is probed as it stands.
    return url ? url->host().toStdString() : ftpHost;
}

uint16_t Settings::probePort() const
{
    const int fallback = scheme == "https" ? 443 : 80;
    auto url = baseUrl();
    // Example: "host:8080" gives 8080; "host" gives 443 for https and 80 otherwise, as does any
    // setting that baseUrl refuses.
    return static_cast<uint16_t>(url ? url->port(fallback) : fallback);
}

bool saveVersion(const std::string& iniPath, const std::string& ver, const std::string& def)
{
    QFile in(QString::fromStdString(iniPath));
    std::string content;
    if (in.open(QIODevice::ReadOnly))
        content = in.readAll().toStdString();
    in.close();
    content = common::IniUpdate(content, kSection, "VER", ver);
    content = common::IniUpdate(content, kSection, "DEF", def);
    QSaveFile out(QString::fromStdString(iniPath));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(content.data(), static_cast<qint64>(content.size()));
    // The settings file is replaced only when commit succeeds, so a failed save leaves the old VER
    // and DEF in place.
    return out.commit();
}

} // namespace updater
