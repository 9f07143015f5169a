// Feeds the ESC/POS interpreter the input whole and in reads of varying size
// (the first byte picks the size): both must give the same tickets, and
// nothing may read past the data or grow without bound.

#include "EscPos.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace printersim;

namespace {

std::string summary(const std::vector<Ticket>& tickets)
{
    std::string s;
    for (const auto& t : tickets) {
        s += t.cut ? "C" : "-";
        for (const auto& l : t.lines) {
            s += l.image
                     ? "[img " + std::to_string(l.image->width) + "x" + std::to_string(l.image->height) + "]"
                     : l.text();
            s += '\n';
        }
        s += '|';
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % 17;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto whole = Interpret(bytes);

    EscPosInterpreter in;
    std::vector<Ticket> pieces;
    for (size_t i = 0; i < bytes.size(); i += chunk) {
        in.feed(bytes.substr(i, chunk));
        for (auto& t : in.takeTickets())
            pieces.push_back(std::move(t));
        if (in.pendingCommandBytes() > EscPosInterpreter::kMaxImageBytes + 16)
            std::abort();
    }
    if (auto last = in.flush())
        pieces.push_back(std::move(*last));
    if (summary(whole) != summary(pieces))
        std::abort();
    return 0;
}
