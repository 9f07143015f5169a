#pragma once
// Signature images: reading common BMP files, scaling to the 128 x 64
// one-bit signature bitmap, writing the 1,086-byte signature bitmap file and
// the printer raster rows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pexa::image {

constexpr int kSignWidth = 128;
constexpr int kSignHeight = 64;
constexpr size_t kSignBmpSize = 1086; // 62-byte header + 1,024 bytes of rows
constexpr size_t kRasterSize = 1024;  // 16 bytes x 64 rows
constexpr int kMaxSide = 4096;

// Pixels top row first, left to right; 1 = ink (dark), 0 = paper.
struct Bitmap
{
    int width = 0;
    int height = 0;
    std::vector<uint8_t> ink;
};

// Uncompressed BMP files with 1, 4, 8, 16, 24 or 32 bits per pixel (core,
// info and V4/V5 headers, bit-field masks, bottom-up or top-down). A pixel is
// ink when its luminance is below half. False (and `error`) for anything else.
bool DecodeBmp(std::string_view bytes, Bitmap& out, std::string* error = nullptr);

// Scales to width x height; a target pixel is ink when any source pixel it
// covers is, so thin pen lines survive shrinking.
Bitmap Scale(const Bitmap& in, int width, int height);

// The 128 x 64 signature bitmap file: palette index 0 black, 1 white, rows
// bottom-up. `in` must already be 128 x 64.
std::string EncodeSignBmp(const Bitmap& in);

// Printer raster: 64 rows top first, 16 bytes each, bit 1 = a printed dot,
// leftmost pixel in the high bit. `in` must already be 128 x 64.
std::string RasterRows(const Bitmap& in);

} // namespace pexa::image
