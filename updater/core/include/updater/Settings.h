#pragma once
// The updater's settings file "update.ini" (section "UPDATE") in its program
// folder. Values are CP949 byte strings, kept as they are.

#include <cstdint>
#include <string>

#include <QUrl>

#include "common/expected.h"

namespace updater {

struct Settings
{
    std::string appName; // window title of the application; also the caption's first part
    std::string exeName; // command line that starts the application
    std::string ver;     // installed version, the manifest section looked up first
    std::string def;     // fallback manifest section
    std::string ftpHost; // web server host, optionally with ":port"
    std::string ftpDir;  // server folder; its first character is dropped
    std::string imgFile; // background picture, ignored when missing
    std::string scheme = "http";
    std::string caFile;           // HTTPS: trust only these certificates instead of the system store
    bool requireSha256 = false;   // refuse manifest sections without a digest
    int64_t maxBytes = 1LL << 30; // largest archive accepted, from MAXSIZE_MB
    int timeoutSec = 30;          // a transfer that stalls this long fails
    int endWaitSec =
        120; // how long the running application may take to end (a sale in progress finishes first)

    static Settings load(const std::string& iniPath);

    // "http://" + host + "/PCUPGRADE" + folder without its first character + "/".
    common::Expected<QUrl> baseUrl() const;
    // The port the internet check probes: the one in FtpHost, else the scheme's.
    uint16_t probePort() const;
    std::string probeHost() const;
};

// Writes VER and DEF into the settings file in one atomic replacement.
bool saveVersion(const std::string& iniPath, const std::string& ver, const std::string& def);

} // namespace updater
