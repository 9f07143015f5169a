// Reading BMP files, scaling, the signature bitmap file and the raster rows.
#include "bmp_fixture.h"
#include "pexa/image.h"

#include <gtest/gtest.h>

using namespace pexa::image;

namespace {

// A frame one pixel wide around the image and a diagonal.
bool Pattern(int w, int h, int x, int y)
{
    return x == 0 || y == 0 || x == w - 1 || y == h - 1 || x * h == y * w;
}

TEST(Bmp, EveryCommonDepthDecodesToTheSamePixels)
{
    const int w = 37, h = 21;
    for (int bpp : {1, 4, 8, 16, 24, 32}) {
        for (bool topDown : {false, true}) {
            const std::string file =
                bmpfixture::MakeBmp(w, h, bpp, topDown, [&](int x, int y) { return Pattern(w, h, x, y); });
            Bitmap bm;
            std::string error;
            ASSERT_TRUE(DecodeBmp(file, bm, &error)) << bpp << " " << error;
            ASSERT_EQ(bm.width, w);
            ASSERT_EQ(bm.height, h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(bm.ink[y * w + x], Pattern(w, h, x, y) ? 1 : 0) << bpp << " " << x << "," << y;
        }
    }
}

TEST(Bmp, BrokenFilesAreRefused)
{
    const std::string good = bmpfixture::MakeBmp(8, 8, 24, false, [](int, int) { return false; });
    auto with = [&](size_t at, std::string_view bytes) {
        std::string f = good;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    const std::string cases[] = {
        "",
        "BM",
        "XX" + good.substr(2),
        good.substr(0, good.size() - 1),          // pixel rows cut short
        with(14, std::string("\x20\0\0\0", 4)),   // unknown header size
        with(18, std::string("\0\0\0\0", 4)),     // zero width
        with(18, std::string("\x01\x10\0\0", 4)), // wider than 4096
        with(28, std::string("\x07\0", 2)),       // 7 bits per pixel
        with(30, std::string("\x01\0\0\0", 4)),   // RLE compression
        with(10, std::string("\xFF\xFF\0\0", 4)), // pixels beyond the file
        with(26, std::string("\x02\0", 2)),       // two planes
    };
    for (const std::string& c : cases) {
        Bitmap bm;
        std::string error;
        EXPECT_FALSE(DecodeBmp(c, bm, &error)) << c.size();
        EXPECT_FALSE(error.empty());
    }
}

TEST(Bmp, ShrinkingKeepsThinLines)
{
    Bitmap big;
    big.width = 640;
    big.height = 320;
    big.ink.assign(640 * 320, 0);
    for (int x = 0; x < 640; ++x)
        big.ink[160 * 640 + x] = 1; // one pixel high line across the middle
    const Bitmap small = Scale(big, kSignWidth, kSignHeight);
    int inked = 0;
    for (uint8_t v : small.ink)
        inked += v;
    EXPECT_EQ(inked, kSignWidth);
    EXPECT_EQ(small.ink[32 * kSignWidth + 5], 1);
    // Growing a 2 x 1 image: each source pixel covers half the width.
    Bitmap tiny{2, 1, {1, 0}};
    const Bitmap grown = Scale(tiny, kSignWidth, kSignHeight);
    EXPECT_EQ(grown.ink[63], 1);
    EXPECT_EQ(grown.ink[64], 0);
}

TEST(SignBitmap, FileAndRasterLayout)
{
    Bitmap bm;
    bm.width = kSignWidth;
    bm.height = kSignHeight;
    bm.ink.assign(kSignWidth * kSignHeight, 0);
    bm.ink[0] = 1;                     // top-left
    bm.ink[63 * kSignWidth + 127] = 1; // bottom-right
    const std::string file = EncodeSignBmp(bm);
    ASSERT_EQ(file.size(), kSignBmpSize);
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<uint8_t>(file[10]), 62);
    // Bottom row first: the bottom-right pixel is the last bit of the first row.
    EXPECT_EQ(static_cast<uint8_t>(file[62 + 15]), 0xFE);
    EXPECT_EQ(static_cast<uint8_t>(file[62 + 63 * 16]), 0x7F);
    Bitmap back;
    ASSERT_TRUE(DecodeBmp(file, back));
    EXPECT_EQ(back.ink, bm.ink);

    const std::string raster = RasterRows(bm);
    ASSERT_EQ(raster.size(), kRasterSize);
    EXPECT_EQ(static_cast<uint8_t>(raster[0]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(raster[1023]), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(raster[1]), 0x00);
}

} // namespace
