// Window-message bus: whatever a peer writes, the parser answers NeedMore,
// Complete or Bad, never reads past the bytes it got, and a complete message
// re-encodes to the same bytes.
#include "platform/winmsg_wire.h"

#include <cstdint>
#include <cstdlib>

using namespace platform::winmsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    Message m;
    size_t total = 0;
    if (wire::parseMessage(in, &m, &total) != wire::Parse::Complete)
        return 0;
    if (total > size)
        std::abort();
    const std::string again = m.kind == Message::Kind::CopyData
                                  ? wire::encodeCopyData(m.sender, m.dwData, m.data, m.hasData, m.cbData)
                                  : wire::encodeRegistered(m.sender, m.name, m.wParam, m.lParam);
    if (again != in.substr(0, total))
        std::abort();
    return 0;
}
