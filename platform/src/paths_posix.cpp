// Locations of the programs' state on a POSIX system.

#include "platform/paths.h"

#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Unset and empty variables both give an empty string, so an empty override counts as absent.
std::string envValue(const char* name)
{
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

// Tries HOME first, then the password database entry of the real user id, then /tmp as the last
// resort.
std::string homeFolder()
{
    std::string home = envValue("HOME");
    if (!home.empty())
        return home;
    struct passwd pw = {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

// An XDG base folder: the variable when it holds an absolute path (relative
// values are to be ignored), else the default below the home folder.
std::string xdgFolder(const char* var, const char* homeRelative)
{
    std::string v = envValue(var);
    if (!v.empty() && v.front() == '/')
        return v;
    return homeFolder() + "/" + homeRelative;
}

// A lone "/" is kept intact: "/a//" gives "/a", and "/" stays "/".
std::string withoutTrailingSlash(std::string p)
{
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// When the override variable is set, it replaces the computed default entirely.
std::string overrideOr(const char* var, const std::string& fallback)
{
    std::string v = envValue(var);
    return withoutTrailingSlash(v.empty() ? fallback : v);
}

} // namespace

// Folder of the running binary, read from /proc/self/exe. "/usr/bin/app" gives "/usr/bin", "/app"
// gives "/", and an unreadable link gives ".".
std::string executableFolder()
{
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return ".";
    buf.resize(static_cast<size_t>(n));
    auto slash = buf.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return buf.substr(0, slash);
}

// The variable named by envVar, if set, wins over the executable's folder.
std::string programFolder(std::string_view envVar)
{
    std::string v = envValue(std::string(envVar).c_str());
    return v.empty() ? executableFolder() : withoutTrailingSlash(v);
}

std::string documentsFolder()
{
    std::string v = envValue("PEXA_DOCUMENTS");
    if (!v.empty())
        return withoutTrailingSlash(v);
    return withoutTrailingSlash(
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
}

std::string quentorLogFolder()
{
    return overrideOr("QUENTOR_LOG_DIR", xdgFolder("XDG_STATE_HOME", ".local/state") + "/Quentor_log");
}

// The folder is created (or kept) on every call, so callers get a folder that exists whenever
// creation succeeds.
std::string crashFolder()
{
    std::string dir =
        overrideOr("PEXA_CRASH_DIR", xdgFolder("XDG_STATE_HOME", ".local/state") + "/pexa/crash");
    // Crash reports hold memory contents: the folder is the user's alone.
    forceDirectories(dir, 0700);
    return dir;
}

std::string comFolder()
{
    return overrideOr("PEXA_COMDIR", xdgFolder("XDG_CONFIG_HOME", ".config") + "/pexa/com");
}

// The order is PEXA_WINMSG_DIR, then a subfolder of an absolute XDG_RUNTIME_DIR, then a /tmp
// folder. That last name carries the user id, so users do not share one bus folder.
std::string winmsgFolder()
{
    std::string v = envValue("PEXA_WINMSG_DIR");
    if (!v.empty())
        return withoutTrailingSlash(v);
    std::string runtime = envValue("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/')
        return withoutTrailingSlash(runtime) + "/pexa-winmsg";
    return "/tmp/pexa-winmsg-" + std::to_string(getuid());
}

std::string registryPath()
{
    return overrideOr("PEXA_REGISTRY", xdgFolder("XDG_CONFIG_HOME", ".config") + "/pexa/registry.db");
}

// Backslashes become slashes, an absolute name is returned as is, and leading "./" parts are
// stripped before joining. Example: base "/opt/app/" and name ".\data\x.ini" give
// "/opt/app/data/x.ini"; base "/" and name "x" give "/x".
std::string resolvePath(std::string_view baseFolder, std::string_view name)
{
    std::string n(name);
    for (char& c : n)
        if (c == '\\')
            c = '/';
    if (!n.empty() && n.front() == '/')
        return n;
    while (n.size() >= 2 && n[0] == '.' && n[1] == '/') {
        n.erase(0, 2);
        while (!n.empty() && n.front() == '/')
            n.erase(0, 1);
    }
    std::string base = withoutTrailingSlash(std::string(baseFolder));
    if (base.empty())
        return n;
    if (n.empty())
        return base;
    return base == "/" ? "/" + n : base + "/" + n;
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool directoryExists(const std::string& path)
{
    struct stat st = {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Also true when anything already exists at the path; that entry's mode is left as it is.
bool createFileIfMissing(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        // The umask may have taken bits away; the mode asked for is the mode wanted.
        ::fchmod(fd, static_cast<mode_t>(mode));
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}

// Creates each path prefix in turn: "/a/b/c" tries "/a", then "/a/b", then "/a/b/c". The search
// starts at 1 so a leading "/" is not tried alone. Only folders made here get chmod; existing ones
// keep their mode. The final check fails when the full path exists but is not a folder.
bool forceDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    if (directoryExists(path))
        return true;
    std::string p = withoutTrailingSlash(path);
    size_t pos = 0;
    while (true) {
        pos = p.find('/', pos + 1);
        std::string part = p.substr(0, pos);
        if (!part.empty()) {
            if (mkdir(part.c_str(), static_cast<mode_t>(mode)) == 0)
                ::chmod(part.c_str(), static_cast<mode_t>(mode)); // whatever the umask
            else if (errno != EEXIST)
                return false;
        }
        if (pos == std::string::npos)
            break;
    }
    return directoryExists(path);
}

} // namespace platform
