#include "intake/TLogDM.h"

#include <cstdio>

#include "common/files.h"
#include "common/text.h"
#include "config/TGV.h"

namespace intake {

TLogDM& TLogDM::Instance()
{
    static TLogDM instance;
    return instance;
}

bool TLogDM::Log(int level, std::string_view text, std::string_view path, std::string_view mode)
{
    if (level > m_level)
        return false;
    // A daily log line stays one line whatever a request put into it.
    std::string escaped;
    if (path.empty()) {
        escaped = common::EscapeControlChars(text);
        text = escaped;
    }
    std::lock_guard lock(m_lock);
    if (common::WriteLog(text, path, mode))
        return true;
    // The folder is missing or read-only: say so where an operator still sees it.
    // Daily log lines are masked by their writers; a named file (the POS reply
    // record) holds whole replies, so only its size is shown.
    if (path.empty())
        std::fprintf(stderr, "orvantis: log not written (daily log): %.*s\n", static_cast<int>(text.size()),
                     text.data());
    else
        std::fprintf(stderr, "orvantis: log not written (%s): %zu bytes\n", std::string(path).c_str(),
                     text.size());
    return false;
}

void Log(std::string_view text)
{
    TLogDM::Instance().Log(1, text);
}

std::string LogLine(std::string_view name, std::initializer_list<std::string_view> fields)
{
    std::string line = "[" + config::TGV::TimeStamp() + "][" +
                       common::PadRight(common::EscapeControlChars(name), 15, ' ') + "]";
    for (std::string_view f : fields) {
        line += '[';
        line += common::EscapeControlChars(f);
        line += ']';
    }
    return line;
}

} // namespace intake
