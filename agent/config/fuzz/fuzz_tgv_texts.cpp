// Outside texts TGV takes apart: the BIN-download reply kept in VALET.ini and
// POS requests written to the log.

#include "config/TGV.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::vector<config::BinRow> rows;
    if (config::TGV::ParseValet(text, rows)) {
        if (rows.empty())
            std::abort();
        for (const auto& r : rows) {
            if (r.BIN.size() > 6 || r.TID.size() > 10 || r.CCD.size() > 2)
                std::abort();
        }
    } else if (!rows.empty()) {
        std::abort();
    }

    // The log form keeps every separator and never grows the text.
    const std::string logged = config::TGV::MakeReqLogMsg(text);
    const size_t last = text.rfind('^');
    if (logged.size() != (last == std::string::npos ? 0 : last + 1))
        std::abort();
    for (size_t i = 0; i < logged.size(); ++i) {
        if ((logged[i] == '^') != (text[i] == '^'))
            std::abort();
    }
    return 0;
}
