#pragma once
// The gateway's daily log: "Log\Log<yyyymmdd>.txt" in the program folder,
// one line per event, each starting with the time "[hh:nn:ss.zzz]".

#include <string>
#include <string_view>

namespace readergate {

class GateLog final
{
public:
    explicit GateLog(std::string folder) : m_folder(std::move(folder)) {}
    // Appends "[hh:nn:ss.zzz]" + text.
    void line(std::string_view text) const;
    // printf-style; the time is the first %s of the format.
    [[gnu::format(printf, 2, 3)]] void f(const char* format, ...) const;
    std::string todayPath() const;

private:
    std::string m_folder;
};

std::string TimeOfDay(); // "hh:nn:ss.zzz"
std::string NowText(const char* qtFormat);

} // namespace readergate
