#pragma once
// TLogDM: the agent's log writer. Lines go to the daily file
// "Log/log<yyyymmdd>.txt" below the program folder, each followed by CR LF,
// under one lock, from any thread. A write with an empty text appends only
// CR LF (a separator). When the folder cannot be written the line goes to
// standard error instead, so a read-only program folder is still reported;
// for a named file (the POS reply record) only its path and size go there.
// Control characters in a daily log line are written escaped ("\r", "\n",
// "\xNN"), so nothing taken from a request can start a line of its own.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace intake {

class TLogDM final
{
public:
    static TLogDM& Instance();

    // Written only when `level` is not above the log level (1).
    // Empty path: the daily log file. Mode "N" replaces the file, else appends.
    bool Log(int level, std::string_view text, std::string_view path = {}, std::string_view mode = "A");
    void SetLogLevel(int level) { m_level = level; }
    int LogLevel() const { return m_level; }

private:
    TLogDM() = default;
    std::mutex m_lock;
    std::atomic<int> m_level{1};
};

// One line of level 1 to the daily log.
void Log(std::string_view text);
// "[hh:nn:ss.zzz]" + "[" + name padded to 15 + "]" + each further field in
// brackets; control characters in the name and fields are written escaped.
std::string LogLine(std::string_view name, std::initializer_list<std::string_view> fields = {});

} // namespace intake
