#pragma once
// Writes small BMP files of several depths for the tests.
#include <cstdint>
#include <functional>
#include <string>

namespace bmpfixture {

inline void Put(std::string& s, size_t at, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// `ink(x, y)` (top row y = 0) says which pixels are dark. Depths 1, 4, 8 use a
// palette whose index 0 is white (the opposite of the signature files), so a
// decoder that ignores the palette fails.
inline std::string MakeBmp(int width, int height, int bpp, bool topDown,
                           const std::function<bool(int, int)>& ink)
{
    const bool palette = bpp <= 8;
    const int colors = palette ? (1 << bpp) : 0;
    const int stride = ((width * bpp + 31) / 32) * 4;
    const uint32_t off = 14 + 40 + colors * 4;
    std::string f(off + static_cast<size_t>(stride) * height, '\0');
    f[0] = 'B';
    f[1] = 'M';
    Put(f, 2, static_cast<uint32_t>(f.size()), 4);
    Put(f, 10, off, 4);
    Put(f, 14, 40, 4);
    Put(f, 18, static_cast<uint32_t>(width), 4);
    Put(f, 22, static_cast<uint32_t>(topDown ? -height : height), 4);
    Put(f, 26, 1, 2);
    Put(f, 28, static_cast<uint32_t>(bpp), 2);
    if (palette) {
        // index 0 white, index 1 black, the rest mid-grey and light grey alternately
        for (int i = 0; i < colors; ++i) {
            const uint8_t v = i == 0 ? 0xFF : i == 1 ? 0x00 : (i % 2 ? 0x30 : 0xE0);
            Put(f, 54 + i * 4, v | v << 8 | v << 16, 4);
        }
    }
    for (int y = 0; y < height; ++y) {
        const int row = topDown ? y : height - 1 - y;
        const size_t base = off + static_cast<size_t>(row) * stride;
        for (int x = 0; x < width; ++x) {
            const bool dark = ink(x, y);
            switch (bpp) {
            case 1:
            case 4:
            case 8: {
                const int bit = x * bpp;
                const int index = dark ? 1 : 0;
                const int shift = 8 - bpp - bit % 8;
                f[base + bit / 8] =
                    static_cast<char>(static_cast<uint8_t>(f[base + bit / 8]) | (index << shift));
                break;
            }
            case 16:
                Put(f, base + x * 2, dark ? 0x0000 : 0x7FFF, 2);
                break;
            case 24:
                Put(f, base + x * 3, dark ? 0x101010 : 0xF0F0F0, 3);
                break;
            case 32:
                Put(f, base + x * 4, dark ? 0xFF000000 : 0xFFFFFFFF, 4);
                break;
            }
        }
    }
    return f;
}

} // namespace bmpfixture
