#pragma once
// Small text helpers shared by the units of the device link (internal).

#include "common/wipe.h"

#include <QDateTime>
#include <QString>
#include <QTime>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace device::linktext {

constexpr int kRegCurrentUser = 2;

// printf into a string: the component's log formats are printf formats.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

// "hh:nn:ss", the first field of every log line of the component.
inline std::string timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss")).toStdString();
}

inline std::string nowText(const char* pattern)
{
    return QDateTime::currentDateTime().toString(QLatin1StringView(pattern)).toStdString();
}

inline void wipe(std::string& s)
{
    common::WipeString(s);
    s.clear();
}

// Cut or padded with spaces to `width`.
inline std::string fit(std::string_view text, size_t width)
{
    std::string out(text.substr(0, width));
    out.resize(width, ' ');
    return out;
}

} // namespace device::linktext
