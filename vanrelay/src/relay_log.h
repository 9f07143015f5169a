#pragma once
// The library's own daily log "vanrelay_YYYYMMDD.LOG" in the QUENTOR folder.
// Lines never carry key material, telegrams or card data: callers pass
// lengths and results, and telegram contents only as masked text.

#include <string>
#include <string_view>

#include "settings.h"

namespace vanrelay {

struct CivilDate
{
    int year = 1970;
    int month = 1;
    int day = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
long daysFromCivil(const CivilDate& d);
CivilDate localToday();

// "vanrelay_YYYYMMDD.LOG" with a valid date: its date, else nothing.
bool parseLogFileName(std::string_view name, CivilDate& out);
// True when a log file of that date is older than keepDays on today (a
// file exactly keepDays old stays); never with keepDays of 0 or less.
bool logFileExpired(const CivilDate& fileDate, const CivilDate& today, int keepDays);

enum class LogLevel {
    Failure = 0,    // written whenever log files are on
    Diagnostic = 1, // written when "LOG_LEVEL" is 1 or more
};

class RelayLog final
{
public:
    // Reads the log settings of the folder and, unless log files are off,
    // runs the retention pass.
    void configure(const std::string& folder);

    void write(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    const LogSettings& settings() const { return m_settings; }
    const std::string& folder() const { return m_folder; }

private:
    void retentionPass();

    std::string m_folder;
    LogSettings m_settings;
};

// The one log of the library; guarded by the caller's lock.
RelayLog& relayLog();

// "<masked N bytes>": what a telegram looks like in the log.
std::string maskedTelegram(std::size_t length);

} // namespace vanrelay
