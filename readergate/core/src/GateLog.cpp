/*
 * Writes timestamped lines to one log file per day in the Log folder. The file name is rebuilt
 * from the date at each write, so lines written after midnight go to the next day's file.
 */
#include "readergate/GateLog.h"

#include "common/files.h"

#include <QDateTime>
#include <QString>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace readergate {

std::string NowText(const char* qtFormat)
{
    return QDateTime::currentDateTime().toString(QString::fromLatin1(qtFormat)).toStdString();
}

std::string TimeOfDay()
{
    return NowText("hh:mm:ss.zzz");
}

std::string GateLog::todayPath() const
{
    return m_folder + "/Log/Log" + NowText("yyyyMMdd") + ".txt";
}

void GateLog::line(std::string_view text) const
{
    common::WriteLog("[" + TimeOfDay() + "]" + std::string(text), todayPath());
}

void GateLog::f(const char* format, ...) const
{
    // The time goes in as the first argument of every line's format.
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first vsnprintf only measures, and it uses a copy so that args is still unread for the
    // second call. A length of 0 or a format error writes an empty line.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    common::WriteLog(out, todayPath());
}

} // namespace readergate
