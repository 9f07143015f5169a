/*
 * Writes the library's daily log files and deletes old ones. configure must run first: it stores
 * the folder and settings that write and retentionPass read, and write does nothing while the
 * folder is empty or log files are off. Each write formats one timestamped line and appends it to
 * the file named for that line's local date, opening and closing the file every time.
 * retentionPass deletes files whose names parse as log dates more than keepDays old.
 */
#include "relay_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace vanrelay {

long daysFromCivil(const CivilDate& d)
{
    // Howard Hinnant's days_from_civil.
    const long y = d.year - (d.month <= 2 ? 1 : 0);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Counting months from March puts the leap day at the end of the year. Example: for
    // 1970-01-01, y is 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 - 719468
    // = 0.
    const long mp = (d.month + 9) % 12;
    const long doy = (153 * mp + 2) / 5 + d.day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate localToday()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

bool parseLogFileName(std::string_view name, CivilDate& out)
{
    constexpr std::string_view prefix = "vanrelay_";
    constexpr std::string_view suffix = ".LOG";
    // The name must be exactly 21 characters: 9 of prefix, 8 digits and 4 of suffix; the suffix
    // match is case-sensitive.
    if (name.size() != prefix.size() + 8 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(prefix.size() + 8) != suffix)
        return false;
    int v[8];
    for (int i = 0; i < 8; ++i) {
        const char c = name[prefix.size() + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        v[i] = c - '0';
    }
    CivilDate d{v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5], v[6] * 10 + v[7]};
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31)
        return false;
    out = d;
    return true;
}

bool logFileExpired(const CivilDate& fileDate, const CivilDate& today, int keepDays)
{
    if (keepDays <= 0)
        return false;
    // With keepDays 30, a file dated day N stays when today is N + 30 and is deleted from N + 31.
    return daysFromCivil(fileDate) + keepDays < daysFromCivil(today);
}

void RelayLog::configure(const std::string& folder)
{
    m_folder = folder;
    m_settings = readLogSettings(folder);
    if (!m_settings.noFiles)
        retentionPass();
}

void RelayLog::retentionPass()
{
    if (m_settings.keepDays <= 0)
        return;
    DIR* dir = ::opendir(m_folder.c_str());
    if (dir == nullptr)
        return;
    const CivilDate today = localToday();
    while (const dirent* e = ::readdir(dir)) {
        CivilDate d;
        // Only names that parse as log dates are touched, so other files in the folder are left
        // alone.
        if (parseLogFileName(e->d_name, d) && logFileExpired(d, today, m_settings.keepDays))
            ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::closedir(dir);
}

void RelayLog::write(LogLevel level, const char* fmt, ...)
{
    if (m_settings.noFiles || m_folder.empty())
        return;
    if (level == LogLevel::Diagnostic && m_settings.level < 1)
        return;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    const std::time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);

    char line[1024];
    int n = std::snprintf(line, sizeof line, "[%02d:%02d:%02d.%03d] ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<int>(tv.tv_usec / 1000));
    va_list ap;
    va_start(ap, fmt);
    // One byte is held back for the newline. vsnprintf returns the untruncated length, so the
    // clamp below keeps n inside the buffer: a 2000-byte body gives n = 1022, and the newline
    // lands at index 1022.
    const int body = std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, fmt, ap);
    va_end(ap);
    if (body < 0)
        return;
    n = std::min<int>(n + body, static_cast<int>(sizeof line) - 2);
    line[n++] = '\n';

    if (!makeFolders(m_folder))
        return;
    char name[64];
    // The file name comes from the same timestamp as the line, so a line written after midnight
    // goes into the next day's file.
    std::snprintf(name, sizeof name, "vanrelay_%04d%02d%02d.LOG", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    const std::string path = m_folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
    (void)written; // a log line that cannot be written is dropped
    ::close(fd);
}

RelayLog& relayLog()
{
    // Built on first use; every call returns this same object.
    static RelayLog log;
    return log;
}

std::string maskedTelegram(std::size_t length)
{
    return "<masked " + std::to_string(length) + " bytes>";
}

} // namespace vanrelay
