/*
 * Keeps the program folder and the debug-log flag behind g_stateLock, while WriteTextFile and
 * ReadTextFile hold the recursive unit lock that ini.cpp takes as well. Paths have backslashes
 * turned into slashes before use. WriteLog builds a dated default path below the program folder
 * and hands the line to WriteTextFile. The registry calls only check the root number before
 * passing it on to the platform layer.
 */
#include "common/files.h"

#include "platform/paths.h"
#include "platform/registry.h"
#include "unit_lock.h"

#include <ctime>
#include <fstream>
#include <sstream>

namespace common {

namespace detail {
// Function-local static, so it is built on first use from any thread; recursive, so a thread that
// already holds it may lock it again.
std::recursive_mutex& unitLock()
{
    static std::recursive_mutex m;
    return m;
}
} // namespace detail

namespace {
std::mutex g_stateLock;
std::string g_programFolder;
std::string g_debugFlag = "N";

std::string todayYmd()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    return buf;
}

// Text before the last slash; empty for a bare name or for a file directly under the root ("/x"
// gives ""), and WriteTextFile then skips its folder check.
std::string parentOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string slashes(std::string_view path)
{
    std::string p(path);
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}
} // namespace

void SetProgramFolder(std::string folder)
{
    std::lock_guard lock(g_stateLock);
    // Drops trailing slashes but keeps a lone "/": "/opt/app//" becomes "/opt/app". An empty
    // folder stays empty, so the next ProgramFolder call falls back to the platform default.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    g_programFolder = std::move(folder);
}

std::string ProgramFolder()
{
    std::lock_guard lock(g_stateLock);
    // Filled on first use and cached; the lock makes concurrent first callers see one value.
    if (g_programFolder.empty())
        g_programFolder = platform::programFolder("ORVANTIS_HOME");
    return g_programFolder;
}

std::string ProgramPath(std::string_view relative)
{
    return platform::resolvePath(ProgramFolder(), relative);
}

bool WriteTextFile(std::string_view text, std::string_view path, std::string_view mode)
{
    const std::string p = slashes(path);
    if (p.empty())
        return false;
    std::lock_guard lock(detail::unitLock());
    const std::string dir = parentOf(p);
    // The folder is not created here, so a missing parent makes the write fail.
    if (!dir.empty() && !platform::directoryExists(dir))
        return false;
    // A new file is the owner's alone, whatever the umask.
    platform::createFileIfMissing(p);
    std::ofstream out(p, std::ios::binary | (mode == "N" ? std::ios::trunc : std::ios::app));
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // The stream state after the flush, so a failed write or flush reports false.
    return static_cast<bool>(out);
}

std::string ReadTextFile(std::string_view path)
{
    std::lock_guard lock(detail::unitLock());
    std::ifstream in(slashes(path), std::ios::binary);
    // A missing or unreadable file gives the same empty text as an empty file.
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteLog(std::string_view text, std::string_view path, std::string_view mode)
{
    std::string p(path);
    // Only the default path gets its Log folder created; an explicit path must already have its
    // parent.
    if (p.empty()) {
        const std::string dir = ProgramPath("Log");
        platform::forceDirectories(dir);
        p = dir + "/log" + todayYmd() + ".txt";
    }
    std::string line(text);
    line += "\r\n";
    return WriteTextFile(line, p, mode);
}

bool DebugLog(std::string_view text, std::string_view path)
{
    // Exactly "Y", case included; any other flag returns false without writing.
    if (DebugLogFlag() != "Y")
        return false;
    return WriteLog(text, path, "A");
}

void SetDebugLog(std::string_view flag)
{
    std::lock_guard lock(g_stateLock);
    g_debugFlag = std::string(flag);
}

std::string DebugLogFlag()
{
    std::lock_guard lock(g_stateLock);
    return g_debugFlag;
}

namespace {
bool validRoot(int root)
{
    return root >= 1 && root <= 5;
}
platform::RegRoot toRoot(int root)
{
    return static_cast<platform::RegRoot>(root);
}
} // namespace

std::string RegReadString(int root, std::string_view key, std::string_view name)
{
    // Roots outside 1..5 give an empty text here, 0 from RegReadInt and kRegKeyUnavailable from
    // the writers, without reaching the registry.
    if (!validRoot(root))
        return {};
    return platform::regReadString(toRoot(root), key, name);
}

int RegWriteString(int root, std::string_view key, std::string_view name, std::string_view value)
{
    if (!validRoot(root))
        return platform::kRegKeyUnavailable;
    return platform::regWriteString(toRoot(root), key, name, value);
}

int32_t RegReadInt(int root, std::string_view key, std::string_view name)
{
    if (!validRoot(root))
        return 0;
    return platform::regReadInt(toRoot(root), key, name);
}

int RegWriteInt(int root, std::string_view key, std::string_view name, int32_t value)
{
    if (!validRoot(root))
        return platform::kRegKeyUnavailable;
    return platform::regWriteInt(toRoot(root), key, name, value);
}

int RegWriteBinary(int root, std::string_view key, std::string_view name, std::string_view bytes)
{
    if (!validRoot(root))
        return platform::kRegKeyUnavailable;
    return platform::regWriteBinary(toRoot(root), key, name, bytes);
}

bool DirectoryExists(std::string_view path)
{
    return platform::directoryExists(slashes(path));
}
bool ForceDirectories(std::string_view path)
{
    return platform::forceDirectories(slashes(path));
}

} // namespace common
