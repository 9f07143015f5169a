/*
 * Builds and delivers diagnostic lines. appendLine formats into a workspace text, and maskRecord
 * and maskTelegram produce starred copies of sensitive data. flushLog passes both workspace texts
 * to the test hook and, when the settings file enables it, to a dated file, then wipes them.
 * logSettingsError ignores the setting and always writes to the file. The hook and its user
 * pointer are plain globals with no locking.
 */
#include "vb_log.h"

#include "vb_settings.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace vb {
namespace {

// Set only through setLogHookForTests; when non-null, every line reaching toSink is also passed to
// it.
LogHook g_hook = nullptr;
void* g_hookUser = nullptr;

// The file name and the time stamp come from local time at the moment of writing, and every line
// of one flush gets the same stamp.
void writeToFile(std::string_view text)
{
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    tm lt{};
    ::localtime_r(&tv.tv_sec, &lt);
    char name[40], stamp[24];
    std::snprintf(name, sizeof name, "vanbridge_%04d%02d%02d.LOG", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday);
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d]", lt.tm_hour, lt.tm_min, lt.tm_sec,
                  static_cast<int>(tv.tv_usec / 1000));
    const std::string path = inWorkDir(name);
    // Opened for append on every write and closed right after, created owner-only; if the open
    // fails the text is dropped silently.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The CR of CR LF lines is stripped and empty lines are skipped, so "a\r\n\nb" writes two
        // stamped lines.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        if (!line.empty())
            out.append(stamp).append(line).append("\n");
        start = end + 1;
    }
    // A short or failed write is not retried.
    ssize_t ignored = ::write(fd, out.data(), out.size());
    (void)ignored;
    ::close(fd);
}

void toSink(SecureString& text, bool toFile)
{
    // The hook gets the text split at each LF, with any CR kept. A text ending in LF yields no
    // empty last piece, because the loop stops once start passes the end.
    if (text.empty())
        return;
    if (g_hook) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == SecureString::npos)
                end = text.size();
            g_hook(std::string_view(text.data() + start, end - start), g_hookUser);
            start = end + 1;
        }
    }
    if (toFile)
        writeToFile(std::string_view(text.data(), text.size()));
}

} // namespace

void appendLine(SecureString& text, const char* fmt, ...)
{
    // A longer formatted result is cut to 1023 bytes.
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof line)
        n = sizeof line - 1;
    text.append(line, static_cast<size_t>(n));
    // Lines that carry their own "\r\n" keep it; the others get a line end.
    if (n == 0 || line[n - 1] != '\n')
        text.append("\n");
    // Wipes the stack copy of the formatted line.
    scrub(line, sizeof line);
}

// Every byte after '=' up to the next ';' becomes '*', while keys and separators stay, and a NUL
// ends the copy: "A=12;B=x" gives "A=**;B=*".
SecureString maskRecord(std::string_view record)
{
    SecureString out;
    out.reserve(record.size());
    bool inValue = false;
    for (char c : record) {
        if (c == '\0')
            break;
        if (c == ';') {
            inValue = false;
            out.push_back(c);
        } else if (inValue) {
            out.push_back('*');
        } else {
            out.push_back(c);
            if (c == '=')
                inValue = true;
        }
    }
    return out;
}

// Only uppercase letters and digits at offsets 11 to 13 survive. Each separator expands to the
// four characters "<FS>", so the result grows by three bytes per separator.
SecureString maskTelegram(std::string_view telegram)
{
    SecureString out;
    out.reserve(telegram.size());
    for (size_t i = 0; i < telegram.size(); ++i) {
        const char c = telegram[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
        if (c == '\x1c')
            out.append("<FS>");
        else if (i >= 11 && i <= 13 && alnum)
            out.push_back(c);
        else
            out.push_back('*');
    }
    return out;
}

void flushLog(Workspace& ws)
{
    // The setting is read anew on each flush, so an edit to the file takes effect on the next
    // call.
    const bool toFile = logFileEnabled(inWorkDir(kSettingsFileName));
    toSink(ws.logRequest, toFile);
    toSink(ws.logConnection, toFile);
    // The texts are wiped after delivery whether or not the file was written.
    scrubText(ws.logRequest);
    scrubText(ws.logConnection);
}

void logSettingsError(std::string_view line)
{
    SecureString text(line.data(), line.size());
    text.append("\n");
    toSink(text, true);
}

void setLogHookForTests(LogHook hook, void* user)
{
    g_hook = hook;
    g_hookUser = user;
}

} // namespace vb
