// Frames of the PEXA host protocol, as the library and the simulator read them.
#include "pexa/host_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Parses any bytes as a PEXA host frame, and checks only frames that parse as Complete. Such a
// frame may not claim more bytes than were given. If BuildFrame then succeeds, its output must
// parse as Complete again with the same body; otherwise the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    pexa::proto::Frame f;
    const auto r = pexa::proto::ParseFrame(bytes, f);
    if (r.state == pexa::proto::ParseState::Complete) {
        if (r.size > size)
            std::abort();
        std::string again;
        pexa::proto::Frame back;
        if (pexa::proto::BuildFrame(f, again) &&
            (pexa::proto::ParseFrame(again, back).state != pexa::proto::ParseState::Complete ||
             back.body != f.body))
            std::abort();
    }
    return 0;
}
