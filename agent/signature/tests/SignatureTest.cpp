// The pad's pen drawing, the stroke record, the BMP image and the "BM" writer.

#include "common/text.h"
#include "signature/BitmapWriter.h"
#include "signature/SignatureCanvas.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using signature::SignatureCanvas;

namespace {

std::string pen(int x1, int y1, int x2, int y2)
{
    char b[32];
    // Four zero-padded 4-digit fields after "P", the form segment parses.
    std::snprintf(b, sizeof b, "P%04d%04d%04d%04d", x1, y1, x2, y2);
    return b;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Strokes, JoinedSegmentsJumpsAndIgnoredPackets)
{
    SignatureCanvas c(300, 150);
    c.WorkData(pen(10, 10, 40, 20));
    c.WorkData(pen(40, 20, 80, 30)); // joins: no pen-up
    // (40,20)-(80,30) scales to (17,9)-(34,13): 80 * 128 / 300 = 34.1 and 30 * 64 / 150 = 12.8.
    EXPECT_EQ(c.SignAD(), "0004T00040004T00170009T00170009T00340013");
    c.WorkData(pen(100, 10, 120, 50)); // a jump: pen-up at the previous end first
    // The jump adds one "F" and two "T" records to the four "T" records already there: seven in
    // all.
    EXPECT_EQ(c.SignAD().substr(0, 4), "0007");
    // Offset 4 + 36 skips the count and four records. The "F" repeats the previous end (34,13).
    EXPECT_EQ(c.SignAD().substr(4 + 36, 9), "F00340013");
    // (100,10)-(120,50) gives 42.7 → 43, 4.3 → 4, 51.2 → 51 and 21.3 → 21.
    EXPECT_EQ(c.SignAD().substr(4 + 45), "T00430004T00510021");

    const std::string before = c.SignAD();
    // 301 exceeds the 300-wide surface, so the segment is dropped.
    c.WorkData(pen(301, 10, 20, 20)); // beyond the surface
    c.WorkData(pen(50, 50, 50, 50));  // one point: drawn, not recorded
    // Shorter than 16 characters, so the packet is refused.
    c.WorkData("P00x1");              // malformed
    EXPECT_EQ(c.SignAD(), before);
    EXPECT_TRUE(c.Black(21, 21)); // 50 * 128 / 300 = 21.3, 50 * 64 / 150 = 21.3
    c.CloseStroke();
    // Closing repeats the last end point (51,21).
    EXPECT_EQ(c.SignAD().substr(c.SignAD().size() - 9), "F00510021");
    c.CloseStroke(); // closed once
    // Seven records plus the single "F" from the first close.
    EXPECT_EQ(c.SignAD().substr(0, 4), "0008");

    c.setDrawingLock(true);
    c.WorkData(pen(1, 1, 2, 2));
    EXPECT_EQ(c.SignAD().substr(0, 4), "0008");
}

TEST(Strokes, CountOfTenRecordsAndClear)
{
    SignatureCanvas c(128, 64);
    for (int i = 0; i < 5; ++i)
        c.WorkData(pen(i * 10, 0, i * 10 + 5, 5)); // five jumps: 5 x 2 T + 4 F = 14
    EXPECT_EQ(c.SignAD().substr(0, 4), "0014");
    c.ClearImage();
    EXPECT_EQ(c.SignAD(), "0000");
    for (int i = 0; i < 5; ++i)
        c.WorkData(pen(i * 5, 0, i * 5 + 5, 0)); // one joined line: 10 T records
    // Joined segments add no "F": 4 + 10 * 9 = 94 characters.
    EXPECT_EQ(c.SignAD().size(), 94u);
    EXPECT_EQ(c.SignAD().substr(0, 4), "0010");
}

TEST(Strokes, LineIsDrawnScaledOnTheBitmap)
{
    // A 256 x 128 screen maps to the bitmap at half scale.
    SignatureCanvas c(256, 128);
    // y 64 becomes row 32, and x from 0 to 254 covers columns 0 to 127.
    c.WorkData(pen(0, 64, 254, 64)); // across the middle, half scale
    for (int x = 0; x < 128; ++x)
        EXPECT_TRUE(c.Black(x, 32)) << x;
    EXPECT_FALSE(c.Black(10, 10));
    std::string messages;
    c.OnMessage = [&](const std::string& m) { messages += m + ";"; };
    c.WorkData("C");
    EXPECT_FALSE(c.Black(10, 32));
    EXPECT_EQ(messages, "Clear Image;");
}

TEST(Bmp, ImageLayoutAndRoundTrip)
{
    SignatureCanvas c(128, 64);
    // The 2 x 2 pen clears the top two bits of the first byte in rows 0 and 1, giving 0x3F.
    c.WorkData(pen(0, 0, 0, 0)); // top-left corner, 2 x 2
    const std::string img = c.BmpImage();
    ASSERT_EQ(img.size(), 1086u);
    EXPECT_EQ(img.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<uint8_t>(img[2]) | static_cast<uint8_t>(img[3]) << 8, 1086);
    EXPECT_EQ(img[10], 62);
    EXPECT_EQ(img[28], 1);                                    // one bit per pixel
    EXPECT_EQ(static_cast<uint8_t>(img[62 + 63 * 16]), 0x3F); // top row is stored last
    EXPECT_EQ(static_cast<uint8_t>(img[62]), 0xFF);           // bottom row white
    auto back = signature::DecodeBmp(img);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.pixels());

    // Top-down rows and a white-first palette read the same picture.
    std::string topDown = img;
    // Bytes C0 FF FF FF are -64 in little-endian: top-down rows.
    topDown[22] = static_cast<char>(0xC0);
    topDown[23] = topDown[24] = topDown[25] = static_cast<char>(0xFF); // height -64
    for (int r = 0; r < 64; ++r)
        for (int i = 0; i < 16; ++i)
            topDown[62 + r * 16 + i] = static_cast<char>(~img[62 + (63 - r) * 16 + i]);
    for (int i = 0; i < 3; ++i) {
        // Entry 0 becomes white and entry 1 black.
        topDown[54 + i] = static_cast<char>(0xFF);
        topDown[58 + i] = 0;
    }
    auto td = signature::DecodeBmp(topDown);
    ASSERT_TRUE(td);
    EXPECT_EQ(*td, c.pixels());

    // The truncated copy is shorter than 62 + 1024 bytes, the second has a wrong magic, and the
    // third is empty.
    for (std::string bad : {img.substr(0, 1000), std::string("BX") + img.substr(2), std::string()})
        EXPECT_FALSE(signature::DecodeBmp(bad));
    std::string wide = img;
    // A width of 64 fails the 128 x 64 shape check.
    wide[18] = 64;
    EXPECT_FALSE(signature::DecodeBmp(wide));
}

TEST(Bmp, LoadedBitmapAndSavedFiles)
{
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    SignatureCanvas drawn(128, 64);
    drawn.WorkData(pen(10, 10, 100, 50));
    // A default-sized canvas works here because "B" loads pixels directly, without scaling.
    SignatureCanvas c;
    std::vector<std::string> messages;
    c.OnMessage = [&](const std::string& m) { messages.push_back(m); };
    c.WorkData("B" + drawn.BmpImage());
    EXPECT_EQ(c.pixels(), drawn.pixels());
    EXPECT_EQ(c.BitmapData(), drawn.BmpImage());

    c.WorkData("F" + root + "/plain.bmp");
    c.WorkData("D" + root + "/cat.bmp");
    const std::string plain = readFile(root + "/plain.bmp"), cat = readFile(root + "/cat.bmp");
    ASSERT_EQ(plain, drawn.BmpImage());
    ASSERT_EQ(cat.size(), 1086u);
    EXPECT_EQ(cat.substr(0, 62), plain.substr(0, 62));
    // Byte 100 lies past the 62-byte header, so it is inverted in the "D" file.
    EXPECT_EQ(static_cast<uint8_t>(cat[100]), static_cast<uint8_t>(~plain[100]));
    EXPECT_EQ(messages.back(), "Saved To Cat Bmp File [" + root + "/cat.bmp]");
}

// ---------------------------------------------------------------------------
// "BM"

TEST(BitmapWriter, PathRules)
{
    // "C:\\SIGN\\A.BMP" passes because the extension check ignores case and both separators split
    // parts.
    const struct
    {
        const char* path;
        bool ok;
    } cases[] = {
        {"/tmp/sign.bmp", true},  {"C:\\SIGN\\A.BMP", true}, {"sign.Bmp", true},    {"/tmp/sign.bmpx", false},
        {"/tmp/sign.png", false}, {"../sign.bmp", false},    {"a/../b.bmp", false}, {"a\\..\\b.bmp", false},
        {".bmp", false},          {"/tmp/.bmp", false},      {"", false},           {"..bmp", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(signature::SafeBmpPath(c.path), c.ok) << c.path;
}

class Writer : public ::testing::Test
{
protected:
    Writer()
    {
        SignatureCanvas c(128, 64);
        c.WorkData(pen(5, 5, 120, 60));
        image = c.BmpImage();
        // Three bytes, a 32-byte key, a 20-byte serial, two length bytes and 16 data bytes,
        // matching the offsets in ParseSignRecord.
        const std::string raw = std::string("\x1DGP") + std::string(32, 'K') + std::string(20, 'S') +
                                std::string("\x00\x10", 2) + "ENCRYPTED-DATA16";
        record = "$" + common::BytesToHex(raw);
        write = signature::MakeBitmapWriter(
            [this](std::string_view key, std::string_view data, std::string& out) {
                if (key != std::string(32, 'K') || data != "ENCRYPTED-DATA16")
                    return -1;
                out = image;
                return static_cast<int>(image.size());
            },
            [this](const std::string& l) { logged.push_back(l); });
    }
    QTemporaryDir dir;
    std::string root = dir.path().toStdString();
    std::string image, record;
    std::vector<std::string> logged;
    signature::BitmapWriter write;
};

TEST_F(Writer, WritesTheDecryptedBitmap)
{
    ASSERT_TRUE(write(root + "/s.bmp", "0", record));
    EXPECT_EQ(readFile(root + "/s.bmp"), image);
    // Writing the same path again replaces the file. Type "1" inverts byte 70, which is a pixel
    // byte.
    ASSERT_TRUE(write(root + "/s.bmp", "1", record)); // replaced, inverted
    const std::string inv = readFile(root + "/s.bmp");
    EXPECT_EQ(static_cast<uint8_t>(inv[70]), static_cast<uint8_t>(~image[70]));
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

TEST_F(Writer, RefusesBadInput)
{
    std::string bad = record;
    // Hex characters 19-20 encode record byte 9, which lies inside the key, so decryption is
    // refused.
    bad[20] = bad[20] == '0' ? '1' : '0'; // another key: the library refuses it
    EXPECT_FALSE(write(root + "/a.bmp", "0", bad));
    // Three bytes is below the 58-byte minimum.
    EXPECT_FALSE(write(root + "/a.bmp", "0", "$1D4750"));
    EXPECT_FALSE(write(root + "/a.txt", "0", record));
    EXPECT_FALSE(write(root + "/../a.bmp", "0", record));
    // Creating the temporary file fails because the folder does not exist.
    EXPECT_FALSE(write(root + "/missing/a.bmp", "0", record));
    // Each of the five refusals logs exactly one line.
    EXPECT_EQ(logged.size(), 5u);
    EXPECT_NE(logged[0].find("MAC Error"), std::string::npos);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(root + "/a.bmp")));
}

TEST_F(Writer, ReplacesALinkInsteadOfFollowingIt)
{
    const std::string victim = root + "/victim.txt";
    {
        std::ofstream(victim) << "keep me";
    }
    ASSERT_EQ(symlink(victim.c_str(), (root + "/link.bmp").c_str()), 0);
    // The rename replaces the link with a regular file and leaves the link's target untouched.
    ASSERT_TRUE(write(root + "/link.bmp", "0", record));
    EXPECT_EQ(readFile(victim), "keep me");
    struct stat st;
    ASSERT_EQ(lstat((root + "/link.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(root + "/link.bmp"), image);
}

} // namespace
