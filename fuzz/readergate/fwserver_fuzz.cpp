// The upgrade server's answer and blocks, and the loader's answers, on arbitrary bytes.
#include "readergate/Firmware.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const readergate::FwUnit answer = readergate::ParseFwAnswerFrame(in);
    if (answer.status == readergate::FwStatus::Complete) {
        if (answer.size > in.size())
            std::abort();
        (void)readergate::ParseFwAnswer(answer.payload);
    }
    // A stream of blocks, as the download walks it.
    std::string_view rest = in;
    while (!rest.empty()) {
        const readergate::FwUnit b = readergate::ParseFwBlock(rest);
        if (b.status != readergate::FwStatus::Complete || b.end)
            break;
        if (b.size == 0 || b.size > rest.size() || b.payload.size() > readergate::kMaxFwBlock)
            std::abort();
        rest.remove_prefix(b.size);
    }
    size_t used = 0;
    (void)readergate::ClassifyLoaderAnswer(in, &used);
    if (used > in.size())
        std::abort();
    return 0;
}
