/*
 * Turns BMP images into one-byte-per-pixel ink maps, where 1 means dark, with rows stored top
 * first, and produces signature output from them. DecodeBmp reads uncompressed or bitfield BMP
 * files at 1 to 32 bits per pixel. Scale resamples a map to a target size and keeps any ink found
 * in each source block. EncodeSignBmp packs a map into a 1-bit BMP file, and RasterRows packs it
 * into bare 16-byte rows. Both index by kSignWidth and kSignHeight, so they expect a map already
 * scaled to that size.
 */
#include "pexa/image.h"

#include <algorithm>

namespace pexa::image {
namespace {

// Little-endian reads with no bounds check; each caller checks the size first.
uint32_t U16(std::string_view b, size_t at)
{
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}

uint32_t U32(std::string_view b, size_t at)
{
    return U16(b, at) | U16(b, at + 2) << 16;
}

void PutU16(std::string& s, size_t at, uint32_t v)
{
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void PutU32(std::string& s, size_t at, uint32_t v)
{
    PutU16(s, at, v & 0xFFFF);
    PutU16(s, at + 2, v >> 16);
}

bool Fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
    return false;
}

// The weights sum to 1000, so the cutoff is a luminance of 128. Mid gray (128,128,128) gives
// 128000 and is not dark; (127,127,127) gives 127000 and is.
bool Dark(unsigned r, unsigned g, unsigned b)
{
    // Integer luminance (ITU-R BT.601 weights).
    return (299 * r + 587 * g + 114 * b) < 128 * 1000;
}

// Maps one channel's bit mask to a 0..255 value. set finds the mask's lowest set bit, and max is
// the mask shifted down. For 0x03E0 the shift is 5 and max is 31, so a field value of 16 gives
// 16*255/31 = 131. A zero mask always yields 0.
struct Mask
{
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;
    void set(uint32_t m)
    {
        mask = m;
        shift = 0;
        if (m == 0) {
            max = 0;
            return;
        }
        while (((m >> shift) & 1u) == 0)
            ++shift;
        max = m >> shift;
    }
    unsigned value(uint32_t pixel) const
    {
        if (max == 0)
            return 0;
        return static_cast<unsigned>(((pixel & mask) >> shift) * 255u / max);
    }
};

} // namespace

bool DecodeBmp(std::string_view b, Bitmap& out, std::string* error)
{
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M')
        return Fail(error, "not a BMP file");
    const uint32_t offBits = U32(b, 10);
    const uint32_t dibSize = U32(b, 14);
    int64_t width = 0, height = 0;
    uint32_t bpp = 0, compression = 0, clrUsed = 0;
    size_t paletteEntry = 4;
    // A 12-byte header has 16-bit sizes and 3-byte palette entries; its fields end at offset 26,
    // which the first size check already covers. Headers of 40 to 124 bytes use 32-bit signed
    // sizes and 4-byte entries.
    if (dibSize == 12) {
        width = U16(b, 18);
        height = static_cast<int16_t>(U16(b, 20));
        bpp = U16(b, 24);
        paletteEntry = 3;
    } else if (dibSize >= 40 && dibSize <= 124) {
        if (b.size() < 14 + static_cast<size_t>(dibSize))
            return Fail(error, "BMP header cut short");
        width = static_cast<int32_t>(U32(b, 18));
        height = static_cast<int32_t>(U32(b, 22));
        if (U16(b, 26) != 1)
            return Fail(error, "BMP planes must be 1");
        bpp = U16(b, 28);
        compression = U32(b, 30);
        clrUsed = U32(b, 46);
    } else {
        return Fail(error, "unknown BMP header");
    }
    // A negative height marks rows stored top first; the sign is dropped once noted.
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        return Fail(error, "BMP size out of range");
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return Fail(error, "unsupported BMP depth");
    // Compression 3 and 6 are the bitfield kinds, allowed only at 16 or 32 bits; any other
    // non-zero value is refused.
    const bool bitfields = compression == 3 || compression == 6;
    if (compression != 0 && !(bitfields && (bpp == 16 || bpp == 32)))
        return Fail(error, "compressed BMP files are not supported");

    Mask red, green, blue;
    if (bitfields) {
        // Masks follow a 40-byte header, or sit inside the V2..V5 headers at the same place.
        if (b.size() < 14 + 40 + 12)
            return Fail(error, "BMP masks cut short");
        red.set(U32(b, 54));
        green.set(U32(b, 58));
        blue.set(U32(b, 62));
    } else if (bpp == 16) {
        red.set(0x7C00);
        green.set(0x03E0);
        blue.set(0x001F);
    } else if (bpp == 32) {
        red.set(0x00FF0000);
        green.set(0x0000FF00);
        blue.set(0x000000FF);
    }

    // Palette: ink flags per index.
    std::vector<uint8_t> paletteInk;
    if (bpp <= 8) {
        // A clrUsed of 0 means a full 2^bpp palette, and larger counts are clamped to it. Indexes
        // past the stored entries stay 0, so they read as no ink.
        size_t count = clrUsed ? clrUsed : (1u << bpp);
        count = std::min<size_t>(count, 1u << bpp);
        const size_t start = 14 + dibSize + (compression == 3 && dibSize == 40 ? 12 : 0);
        if (start + count * paletteEntry > b.size())
            return Fail(error, "BMP palette cut short");
        paletteInk.resize(1u << bpp, 0);
        for (size_t i = 0; i < count; ++i) {
            const size_t at = start + i * paletteEntry;
            paletteInk[i] = Dark(static_cast<uint8_t>(b[at + 2]), static_cast<uint8_t>(b[at + 1]),
                                 static_cast<uint8_t>(b[at]))
                                ? 1
                                : 0;
        }
    }

    // Rows are padded to 4-byte multiples: width 100 at 24 bpp gives (2400+31)/32*4 = 300 bytes,
    // and at 1 bpp gives 16 bytes.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4;
    // All rows must fit between offBits and the end. The product is compared against the remaining
    // size so the check itself cannot wrap.
    if (offBits < 14 + dibSize || offBits > b.size() || stride * height > b.size() - offBits)
        return Fail(error, "BMP pixel data cut short");

    Bitmap bm;
    bm.width = static_cast<int>(width);
    bm.height = static_cast<int>(height);
    bm.ink.assign(static_cast<size_t>(width) * height, 0);
    for (int64_t y = 0; y < height; ++y) {
        const int64_t srcRow = topDown ? y : height - 1 - y;
        const size_t row = offBits + static_cast<size_t>(srcRow * stride);
        uint8_t* dst = &bm.ink[static_cast<size_t>(y * width)];
        for (int64_t x = 0; x < width; ++x) {
            uint8_t ink = 0;
            if (bpp <= 8) {
                // Packed pixels start at the high bit. At 4 bpp, x=3 gives bit 12, byte 1 and
                // shift 8-4-4 = 0, so the low nibble.
                const uint64_t bit = static_cast<uint64_t>(x) * bpp;
                const uint8_t byte = static_cast<uint8_t>(b[row + bit / 8]);
                const unsigned shift = 8 - bpp - (bit % 8);
                const unsigned index = (byte >> shift) & ((1u << bpp) - 1);
                ink = paletteInk[index];
            } else if (bpp == 24) {
                const size_t at = row + static_cast<size_t>(x) * 3;
                ink = Dark(static_cast<uint8_t>(b[at + 2]), static_cast<uint8_t>(b[at + 1]),
                           static_cast<uint8_t>(b[at]))
                          ? 1
                          : 0;
            } else {
                const size_t at = row + static_cast<size_t>(x) * (bpp / 8);
                const uint32_t pixel = bpp == 16 ? U16(b, at) : U32(b, at);
                ink = Dark(red.value(pixel), green.value(pixel), blue.value(pixel)) ? 1 : 0;
            }
            dst[x] = ink;
        }
    }
    out = std::move(bm);
    return true;
}

// Each target pixel covers source rows y0..y1-1 and columns x0..x1-1. The max keeps at least one
// source pixel when enlarging: with a source height of 2 and a target of 5, ty=2 gives y0=0 and
// y1=1. An empty source yields a blank map of the requested size.
Bitmap Scale(const Bitmap& in, int width, int height)
{
    Bitmap out;
    out.width = width;
    out.height = height;
    out.ink.assign(static_cast<size_t>(width) * height, 0);
    if (in.width <= 0 || in.height <= 0)
        return out;
    for (int ty = 0; ty < height; ++ty) {
        const int y0 = static_cast<int>(static_cast<int64_t>(ty) * in.height / height);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(ty + 1) * in.height / height));
        for (int tx = 0; tx < width; ++tx) {
            const int x0 = static_cast<int>(static_cast<int64_t>(tx) * in.width / width);
            const int x1 =
                std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(tx + 1) * in.width / width));
            uint8_t ink = 0;
            for (int y = y0; y < y1 && !ink; ++y) {
                const uint8_t* row = &in.ink[static_cast<size_t>(y) * in.width];
                for (int x = x0; x < x1; ++x) {
                    if (row[x]) {
                        ink = 1;
                        break;
                    }
                }
            }
            out.ink[static_cast<size_t>(ty) * width + tx] = ink;
        }
    }
    return out;
}

// The pixels start at offset 62, which is the 14-byte file header, the 40-byte info header and two
// 4-byte palette entries. Height is positive, so rows are stored bottom first. Each row is 16
// bytes, and a bit is set where there is no ink, because index 1 is white.
std::string EncodeSignBmp(const Bitmap& in)
{
    std::string f(kSignBmpSize, '\0');
    f[0] = 'B';
    f[1] = 'M';
    PutU32(f, 2, kSignBmpSize);
    PutU32(f, 10, 62);
    PutU32(f, 14, 40);
    PutU32(f, 18, kSignWidth);
    PutU32(f, 22, kSignHeight);
    PutU16(f, 26, 1);
    PutU16(f, 28, 1);
    PutU32(f, 34, kRasterSize);
    PutU32(f, 46, 2);
    // Palette: index 0 black, index 1 white.
    f[58] = f[59] = f[60] = static_cast<char>(0xFF);
    for (int y = 0; y < kSignHeight; ++y) {
        const size_t row = 62 + static_cast<size_t>(kSignHeight - 1 - y) * 16;
        for (int x = 0; x < kSignWidth; ++x) {
            if (!in.ink[static_cast<size_t>(y) * kSignWidth + x])
                f[row + x / 8] = static_cast<char>(static_cast<uint8_t>(f[row + x / 8]) | (0x80 >> (x % 8)));
        }
    }
    return f;
}

// Uses the same 16-byte rows as EncodeSignBmp, but stores them top first with a bit set for ink,
// leftmost pixel in the high bit, and adds no header.
std::string RasterRows(const Bitmap& in)
{
    std::string r(kRasterSize, '\0');
    for (int y = 0; y < kSignHeight; ++y) {
        for (int x = 0; x < kSignWidth; ++x) {
            if (in.ink[static_cast<size_t>(y) * kSignWidth + x]) {
                const size_t at = static_cast<size_t>(y) * 16 + x / 8;
                r[at] = static_cast<char>(static_cast<uint8_t>(r[at]) | (0x80 >> (x % 8)));
            }
        }
    }
    return r;
}

} // namespace pexa::image
