/*
 * Holds the pad's signature as a 128 x 64 one-bit bitmap, where a set bit is white, plus a stroke
 * string of 9-character records. WorkData dispatches commands. "P" segments are scaled from screen
 * coordinates, drawn with a two-pixel pen and recorded as "T" points, with an "F" repeat of the
 * previous end whenever the pen jumps. "B" loads a finished BMP through DecodeBmp and closes the
 * stroke, "C" clears, and "D"/"F" save through SaveToBmp. m_first and m_lastX/m_lastY carry stroke
 * continuity between packets, and ClearImage resets them. EncodeBmp and DecodeBmp convert between
 * Pixels and BMP bytes.
 */
#include "signature/SignatureCanvas.h"

#include "signature/BitmapWriter.h"

#include <QTime>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace signature {

namespace {

constexpr int kRowBytes = kBitmapWidth / 8;

// BMP header fields are little-endian: low byte first.
void put16(std::string& out, uint32_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The caller guarantees that at + 1 is inside s. DecodeBmp only reads fixed offsets below 54 after
// its size check.
uint32_t get16(std::string_view s, size_t at)
{
    return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}

uint32_t get32(std::string_view s, size_t at)
{
    return get16(s, at) | get16(s, at + 2) << 16;
}

std::string timeOfDay()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString();
}

std::string digits4(int v)
{
    char b[16];
    // `% 10000` keeps four digits, so a count of 12345 is written as "2345".
    std::snprintf(b, sizeof b, "%04d", v % 10000);
    return b;
}

} // namespace

// The header is 14 + 40 + 8 = 62 bytes and the pixels are 64 rows of 16 bytes, 1,024 bytes in all.
// Sixteen is a multiple of four, so rows need no padding.
std::string EncodeBmp(const Pixels& pixels)
{
    std::string out;
    out.reserve(kBmpImageSize);
    out += "BM";
    put32(out, static_cast<uint32_t>(kBmpImageSize));
    put32(out, 0);
    put32(out, static_cast<uint32_t>(kBmpHeaderSize));
    put32(out, 40);
    put32(out, kBitmapWidth);
    // A positive height declares bottom-up rows, which the loop below writes.
    put32(out, kBitmapHeight);
    put16(out, 1);
    put16(out, 1);
    put32(out, 0);
    put32(out, static_cast<uint32_t>(pixels.size()));
    put32(out, 0);
    put32(out, 0);
    put32(out, 2);
    put32(out, 0);
    put32(out, 0x00000000); // palette 0: black
    put32(out, 0x00FFFFFF); // palette 1: white
    for (int row = kBitmapHeight - 1; row >= 0; --row)
        out.append(reinterpret_cast<const char*>(pixels.data()) + row * kRowBytes, kRowBytes);
    return out;
}

common::Expected<Pixels> DecodeBmp(std::string_view file)
{
    // 54 bytes is the file header plus the smallest (40-byte) information header.
    if (file.size() < 54 || file.substr(0, 2) != "BM")
        return common::unexpected("not a BMP file");
    const uint32_t offset = get32(file, 10);
    const uint32_t infoSize = get32(file, 14);
    const int32_t width = static_cast<int32_t>(get32(file, 18));
    const int32_t height = static_cast<int32_t>(get32(file, 22));
    const uint32_t bpp = get16(file, 28);
    const uint32_t compression = get32(file, 30);
    if (infoSize < 40 || width != kBitmapWidth || (height != kBitmapHeight && height != -kBitmapHeight) ||
        bpp != 1 || compression != 0)
        return common::unexpected("not a 128 x 64 one-bit bitmap");
    // The palette follows the information header, whose size comes from the file. Larger info
    // headers are accepted.
    const size_t paletteAt = 14 + static_cast<size_t>(infoSize);
    // Each bound is checked by subtraction, so large offsets cannot wrap. Pixels may not overlap
    // the two palette entries.
    if (paletteAt > file.size() || file.size() - paletteAt < 8 || offset < paletteAt + 8 ||
        offset > file.size() || file.size() - offset < static_cast<size_t>(kRowBytes * kBitmapHeight))
        return common::unexpected("bitmap file too short");
    // Which palette entry is white decides whether a set bit is white.
    const auto bright = [&](size_t at) {
        return static_cast<uint8_t>(file[at]) + static_cast<uint8_t>(file[at + 1]) +
               static_cast<uint8_t>(file[at + 2]);
    };
    // Compares summed colour bytes. Entry 1 at least as bright as entry 0 keeps the bits as they
    // are; otherwise they are inverted, so both palette orders give white as a set bit.
    const bool oneIsWhite = bright(paletteAt + 4) >= bright(paletteAt);
    Pixels p{};
    for (int r = 0; r < kBitmapHeight; ++r) {
        // In a bottom-up file, stored row 0 is the bitmap's row 63.
        const int row = height > 0 ? kBitmapHeight - 1 - r : r;
        for (int i = 0; i < kRowBytes; ++i) {
            const auto b = static_cast<uint8_t>(file[offset + static_cast<size_t>(r * kRowBytes + i)]);
            p[static_cast<size_t>(row * kRowBytes + i)] = oneIsWhite ? b : static_cast<uint8_t>(~b);
        }
    }
    return p;
}

// ---------------------------------------------------------------------------

SignatureCanvas::SignatureCanvas(int screenWidth, int screenHeight)
    : m_screenWidth(screenWidth > 0 ? screenWidth : 1), m_screenHeight(screenHeight > 0 ? screenHeight : 1)
{
    // Every bit set: an all-white bitmap.
    m_pixels.fill(0xFF);
}

void SignatureCanvas::setScreenSize(int width, int height)
{
    // Sizes are kept at 1 or more because scaleX and scaleY divide by them.
    m_screenWidth = width > 0 ? width : 1;
    m_screenHeight = height > 0 ? height : 1;
}

void SignatureCanvas::ClearImage()
{
    m_pixels.fill(0xFF);
    m_bitmapData.clear();
    m_strokes.clear();
    // Without this reset, the next segment after a clear would emit an "F" jump from the old
    // stroke's end.
    m_first = true;
    message("Clear Image");
}

void SignatureCanvas::WorkData(std::string_view command)
{
    if (command.empty())
        return;
    const std::string_view rest = command.substr(1);
    switch (command[0]) {
    case 'B': {
        // The raw file is kept even when it fails to decode.
        m_bitmapData.assign(rest);
        auto pixels = DecodeBmp(rest);
        if (pixels) {
            m_pixels = *pixels;
            // The finished signature came back from the pad: its strokes end here.
            CloseStroke();
        } else if (OnLog) {
            OnLog("[" + timeOfDay() + "][WorkData Error ][" + pixels.error() + "]");
        }
        break;
    }
    case 'C':
        ClearImage();
        break;
    case 'D':
    case 'F': {
        const std::string name(rest);
        // Only success sends a message. A failed save is not reported here.
        if (SaveToBmp(name, command[0] == 'D' ? 1 : 0))
            message(command[0] == 'D' ? "Saved To Cat Bmp File [" + name + "]"
                                      : "Saved To Bmp File [" + name + "]");
        break;
    }
    case 'P':
        if (!m_locked)
            segment(rest, command);
        break;
    default:
        break;
    }
}

int SignatureCanvas::scaleX(int x) const
{
    // 50 on a width of 300 gives 21.33, which rounds to 21. A coordinate equal to the width gives
    // 128, which is off the bitmap; plot clips it.
    return static_cast<int>(std::lround(static_cast<double>(x) * kBitmapWidth / m_screenWidth));
}

int SignatureCanvas::scaleY(int y) const
{
    return static_cast<int>(std::lround(static_cast<double>(y) * kBitmapHeight / m_screenHeight));
}

void SignatureCanvas::segment(std::string_view numbers, std::string_view command)
{
    int v[4];
    // Only the first 16 characters are read and anything after them is ignored. Digits only, so no
    // value is negative.
    bool ok = numbers.size() >= 16;
    for (int i = 0; ok && i < 4; ++i) {
        v[i] = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = numbers[static_cast<size_t>(i * 4 + k)];
            if (c < '0' || c > '9') {
                ok = false;
                break;
            }
            v[i] = v[i] * 10 + (c - '0');
        }
    }
    if (!ok) {
        const std::string line = "[" + timeOfDay() + "][WorkData Error ][" + std::to_string(kBitmapWidth) +
                                 "][" + std::to_string(m_screenWidth) + "][" + std::to_string(kBitmapHeight) +
                                 "][" + std::to_string(m_screenHeight) + "][" + std::string(command) + "]";
        if (OnLog)
            OnLog(line);
        message("bad pen packet");
        return;
    }
    const int x1 = v[0], y1 = v[1], x2 = v[2], y2 = v[3];
    // Values equal to the screen size pass. Larger ones are dropped without any log.
    if (x1 > m_screenWidth || x2 > m_screenWidth || y1 > m_screenHeight || y2 > m_screenHeight)
        return;
    line(scaleX(x1), scaleY(y1), scaleX(x2), scaleY(y2));
    // A single point is drawn but not recorded.
    if (x1 == x2 && y1 == y2)
        return;
    // The jump test compares unscaled coordinates. The "F" record repeats the last 8 digits, the
    // previous end point.
    if (!m_first && (x1 != m_lastX || y1 != m_lastY))
        m_strokes += "F" + m_strokes.substr(m_strokes.size() - 8);
    // Each segment adds its start and its end, so a joined point appears twice. (10,10)-(40,20) on
    // 300 x 150 gives "T00040004T00170009".
    m_strokes += "T" + digits4(scaleX(x1)) + digits4(scaleY(y1));
    m_strokes += "T" + digits4(scaleX(x2)) + digits4(scaleY(y2));
    m_lastX = x2;
    m_lastY = y2;
    m_first = false;
}

void SignatureCanvas::CloseStroke()
{
    // Adds nothing when the last record is already "F", so repeated calls close only once. An
    // empty record also stays empty.
    if (m_strokes.size() >= 9 && m_strokes[m_strokes.size() - 9] != 'F')
        m_strokes += "F" + m_strokes.substr(m_strokes.size() - 8);
}

void SignatureCanvas::plot(int x, int y)
{
    // The pen is two pixels wide.
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const int px = x + dx, py = y + dy;
            if (px < 0 || py < 0 || px >= kBitmapWidth || py >= kBitmapHeight)
                continue;
            // The high bit is the leftmost pixel. Clearing the bit makes the pixel black.
            m_pixels[static_cast<size_t>(py * kRowBytes + px / 8)] &=
                static_cast<uint8_t>(~(0x80 >> (px % 8)));
        }
}

void SignatureCanvas::line(int x1, int y1, int x2, int y2)
{
    // Integer line drawing that covers every direction and plots both end points.
    const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        plot(x1, y1);
        if (x1 == x2 && y1 == y2)
            return;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x1 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y1 += sy;
        }
    }
}

bool SignatureCanvas::Black(int x, int y) const
{
    if (x < 0 || y < 0 || x >= kBitmapWidth || y >= kBitmapHeight)
        return false;
    return (m_pixels[static_cast<size_t>(y * kRowBytes + x / 8)] & (0x80 >> (x % 8))) == 0;
}

std::string SignatureCanvas::SignAD() const
{
    if (m_strokes.empty())
        return "0000";
    // Records are exactly 9 characters, so the division is exact. 126 characters gives "0014".
    const int count = static_cast<int>(std::lround(static_cast<double>(m_strokes.size()) / 9));
    return digits4(count) + m_strokes;
}

common::Expected<bool> SignatureCanvas::SaveToBmp(const std::string& file, int type) const
{
    std::string image = BmpImage();
    // Only pixel bytes after the 62-byte header are inverted. The palette is unchanged, so the
    // picture's colours flip.
    if (type == 1)
        for (size_t i = kBmpHeaderSize; i < image.size(); ++i)
            image[i] = static_cast<char>(~static_cast<uint8_t>(image[i]));
    return WriteFileNoFollow(file, image);
}

void SignatureCanvas::message(const std::string& text)
{
    if (OnMessage)
        OnMessage(text);
}

} // namespace signature
