#pragma once
// Where state lives. Every location has an environment override so tests and
// installers can move it; without one it follows the XDG folders of the user.

#include <string>
#include <string_view>

namespace platform {

// Folder of the running executable (from /proc/self/exe), no trailing slash.
std::string executableFolder();

// The program folder: $<envVar> when set and not empty (ORVANTIS_HOME,
// READERGATE_HOME, UPDATER_HOME), else executableFolder(). No trailing slash.
std::string programFolder(std::string_view envVar);

std::string documentsFolder();  // $PEXA_DOCUMENTS, else Qt's DocumentsLocation
std::string quentorLogFolder(); // $QUENTOR_LOG_DIR, else $XDG_STATE_HOME/Quentor_log
std::string crashFolder();      // $PEXA_CRASH_DIR, else $XDG_STATE_HOME/pexa/crash (created 0700)
std::string comFolder();        // $PEXA_COMDIR, else $XDG_CONFIG_HOME/pexa/com
std::string winmsgFolder(); // $PEXA_WINMSG_DIR, else $XDG_RUNTIME_DIR/pexa-winmsg or /tmp/pexa-winmsg-<uid>
std::string registryPath(); // $PEXA_REGISTRY, else $XDG_CONFIG_HOME/pexa/registry.db

// Joins a Windows-style relative name (".\VEL_TR.ini", "SETUP\OPTION.ini",
// "./sign.bmp") to a base folder: backslashes become slashes, a leading "./"
// is dropped; an absolute name is returned as it is (slashes converted).
std::string resolvePath(std::string_view baseFolder, std::string_view name);

// mkdir -p with the given mode for folders it creates; true when the folder exists afterwards.
// Folders hold the agent's records, so only the owner may enter them by default.
bool forceDirectories(const std::string& path, unsigned mode = 0700);
// Creates an empty file with the given mode when none exists (whatever the
// umask); an existing file keeps its content and mode. True when it exists afterwards.
bool createFileIfMissing(const std::string& path, unsigned mode = 0600);
bool directoryExists(const std::string& path);

} // namespace platform
