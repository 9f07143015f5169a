// The gateway's receiver and frame inspection on arbitrary reader bytes.
#include "readergate/Receiver.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readergate::Receiver rx;
    std::vector<readergate::RxEvent> events;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Fed in two pieces split at the first byte's value, then the timer fires.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    rx.feed(in.substr(0, cut), events);
    rx.feed(in.substr(cut), events);
    rx.expire(events);
    for (const auto& e : events) {
        if (e.bytes.size() > readergate::kMaxFrame + readergate::Receiver::kStrayLimit)
            std::abort();
        if (e.kind == readergate::RxEvent::Kind::Frame) {
            const readergate::ReaderFrame f = readergate::InspectReaderFrame(e.bytes);
            (void)readergate::PassesToPos(f.cmd, f.gcd);
        }
    }
    if (rx.buffered() > readergate::kMaxFrame)
        std::abort();
    (void)readergate::ForwardsToReader(in);
    return 0;
}
