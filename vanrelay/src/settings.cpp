/*
 * Reads the relay's settings from the QUENTOR folder and the files in it. quentorFolder picks the
 * folder from the environment and makeFolders creates it; IniFile turns file text into an ordered
 * list of section, key and value entries that value and intValue search. readLogSettings and
 * parseKeyTable build on IniFile, and readWholeFile is the only path from disk into a buffer.
 * Buffers and entry values that held file text are scrubbed once parsed and when an IniFile is
 * destroyed.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vanrelay {

namespace {

std::string envValue(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string homeFolder()
{
    // HOME wins when set and non-empty; the password database is the next choice, and "/tmp" is
    // the last so a folder path can always be built.
    std::string home = envValue("HOME");
    if (!home.empty())
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/tmp";
}

std::string stripTrailingSlashes(std::string s)
{
    // The size check keeps a lone "/" as it is; "/var/state///" becomes "/var/state".
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string_view trim(std::string_view s)
{
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Reads a whole file into one buffer (no stream copies of key material).
bool readWholeFile(const std::string& path, std::string& out)
{
    // The fd is closed on every path below, including the size and type checks.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st
    {
    };
    // Settings files are small; anything larger is not one of ours.
    constexpr off_t kLimit = 1 << 20;
    // Directories, devices and FIFOs are refused by S_ISREG, so a read never blocks on a pipe or
    // reads a huge device.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLimit) {
        ::close(fd);
        return false;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // read may return fewer bytes than asked; the loop goes on until the size from fstat is
    // reached, EOF comes or an error other than EINTR occurs.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank between fstat and read keeps only the bytes actually read; a read error
    // after some bytes still returns true with what was read.
    out.resize(got);
    return true;
}

// Only ASCII A to Z are folded, so "log_win" matches "LOG_WIN" while bytes above 0x7F must match
// exactly.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string quentorFolder()
{
    std::string dir = envValue("QUENTOR_LOG_DIR");
    if (!dir.empty())
        return stripTrailingSlashes(dir);
    std::string state = envValue("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, so the folder never depends on the working directory.
    if (state.empty() || state.front() != '/')
        state = homeFolder() + "/.local/state";
    return stripTrailingSlashes(state) + "/Quentor_log";
}

bool makeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st
    {
    };
    // An existing path succeeds only when it is a folder; a plain file at the path fails without
    // any mkdir.
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // pos starts at 1 so the leading "/" of an absolute path is not tried as an empty prefix; for
    // "/a/b" the prefixes are "/a" and then "/a/b". Prefixes that already exist give EEXIST and
    // are passed over.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    // The final stat confirms the result, since an EEXIST prefix could be a file rather than a
    // folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IniFile::~IniFile()
{
    for (Entry& e : m_entries)
        scrub(e.value);
}

IniFile IniFile::load(const std::string& path)
{
    std::string s;
    // An unreadable or missing file gives an empty IniFile, so every lookup falls back to its
    // default.
    if (!readWholeFile(path, s))
        return IniFile{};
    IniFile ini = parse(s);
    // The raw text is wiped; the parsed values are wiped later by the destructor.
    scrub(s);
    return ini;
}

IniFile IniFile::parse(std::string_view text)
{
    IniFile ini;
    std::string section;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The last line may have no newline; it is still parsed, and the text then ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            section =
                std::string(trim(line.substr(1, close == std::string_view::npos ? line.npos : close - 1)));
            continue;
        }
        const std::size_t eq = line.find('=');
        // Lines without "=" and entries before the first named section are skipped.
        if (eq == std::string_view::npos || section.empty())
            continue;
        std::string_view value = trim(line.substr(eq + 1));
        // Only a matched pair of quotes is removed: "\"abc\"" gives abc, while "\"abc" stays as
        // written.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        ini.m_entries.push_back({section, std::string(trim(line.substr(0, eq))), std::string(value)});
    }
    return ini;
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    // The first entry wins, as with the Windows profile functions.
    for (const Entry& e : m_entries) {
        if (equalsNoCase(e.section, section) && equalsNoCase(e.key, key))
            return e.value;
    }
    return std::nullopt;
}

int IniFile::intValue(std::string_view section, std::string_view key, int def) const
{
    const auto v = value(section, key);
    if (!v)
        return def;
    const char* p = v->c_str();
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(p, &end, 10);
    // end == p means no digits at all; trailing text after the digits is allowed, so "3 days"
    // gives 3. Values outside -2147483647 to 2147483647 give the default.
    if (end == p || errno == ERANGE || n < -2147483647L || n > 2147483647L)
        return def;
    return static_cast<int>(n);
}

LogSettings readLogSettings(const std::string& folder)
{
    const IniFile ini = IniFile::load(folder + "/" + kLogSettingsFile);
    LogSettings s;
    // Only the exact value 1 turns file logging off; 2 or a non-number leaves it on.
    s.noFiles = ini.intValue(kLogSection, "LOG_WIN", 0) == 1;
    s.keepDays = ini.intValue(kLogSection, "LOG_DATE", -1);
    s.level = ini.intValue(kLogSection, "LOG_LEVEL", 1);
    return s;
}

KeyTable::~KeyTable()
{
    // The keys are wiped in place when a table is destroyed, including the local copies in
    // parseKeyTable.
    scrub(keys.data(), sizeof keys);
}

KeyLoad parseKeyTable(std::string_view iniText)
{
    const IniFile ini = IniFile::parse(iniText);
    KeyLoad result;
    KeyTable table;
    for (int i = 0; i < 10; ++i) {
        const std::string name = "KEY_" + std::to_string(i);
        auto v = ini.value(kKeySection, name);
        // Every key is checked, so one call reports all bad names rather than stopping at the
        // first.
        bool ok = v && v->size() == 16;
        for (std::size_t k = 0; ok && k < 16; ++k)
            ok = (*v)[k] >= 0x20 && (*v)[k] <= 0x7E;
        if (ok)
            std::copy(v->begin(), v->end(), table.keys[static_cast<std::size_t>(i)].begin());
        else
            result.problems.push_back(name);
        if (v)
            scrub(*v);
    }
    // The table is handed out only when all ten keys passed, so a caller never sees a partly
    // filled table.
    if (result.problems.empty())
        result.table = std::move(table);
    return result;
}

KeyLoad loadKeyTable(const std::string& folder)
{
    return loadKeyTableFile(folder + "/" + kKeyFile);
}

KeyLoad loadKeyTableFile(const std::string& path)
{
    std::string s;
    if (!readWholeFile(path, s)) {
        KeyLoad r;
        // With no "/" in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole
        // path is reported.
        r.problems.push_back(path.substr(path.find_last_of('/') + 1));
        return r;
    }
    KeyLoad r = parseKeyTable(s);
    scrub(s);
    return r;
}

} // namespace vanrelay
