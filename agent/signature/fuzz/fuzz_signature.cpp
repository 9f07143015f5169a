// Outside input of the signature capture: bitmap files from the Pexa library
// and the POS ("BM"), signature records from the POS, pen packets from the pad.

#include "signature/BitmapWriter.h"
#include "signature/SignatureCanvas.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto pixels = signature::DecodeBmp(in);
    if (pixels && signature::EncodeBmp(*pixels).size() != signature::kBmpImageSize)
        __builtin_trap();
    (void)signature::ParseSignRecord(in);
    (void)signature::SafeBmpPath(in);
    signature::SignatureCanvas canvas(size % 400 + 1, size % 200 + 1);
    // Each line a drawing command; "D"/"F" (files) are not fed.
    size_t start = 0;
    while (start < in.size()) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos)
            end = in.size();
        const std::string_view cmd = in.substr(start, end - start);
        if (!cmd.empty() && cmd[0] != 'D' && cmd[0] != 'F')
            canvas.WorkData(cmd);
        start = end + 1;
    }
    (void)canvas.SignAD();
    return 0;
}
