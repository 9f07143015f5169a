// BMP files supplied by the POS or written by the signature window.
#include "pexa/image.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Decodes any bytes as a BMP and returns early when decoding fails. A decoded bitmap must hold one
// ink entry per pixel, width times height. Scaled to the signature size, it must encode to exactly
// kSignBmpSize bytes and kRasterSize raster bytes; any mismatch aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pexa::image::Bitmap bm;
    if (!pexa::image::DecodeBmp(std::string_view(reinterpret_cast<const char*>(data), size), bm))
        return 0;
    if (bm.ink.size() != static_cast<size_t>(bm.width) * bm.height)
        std::abort();
    const auto sign = pexa::image::Scale(bm, pexa::image::kSignWidth, pexa::image::kSignHeight);
    if (pexa::image::EncodeSignBmp(sign).size() != pexa::image::kSignBmpSize ||
        pexa::image::RasterRows(sign).size() != pexa::image::kRasterSize)
        std::abort();
    return 0;
}
