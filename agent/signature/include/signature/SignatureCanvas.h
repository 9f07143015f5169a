#pragma once
// The signature as the pad draws it: pen segments from the terminal drawn on
// the 128 x 64 one-bit signature bitmap, the stroke record of those segments
// (`SignAD`), and the bitmap as the 1,086-byte BMP image that the Pexa
// library encrypts. Plugged into the device component as its
// `device::SignatureSink`; it lives on the component's thread.

#include "common/expected.h"
#include "device/TPexaPosV.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace signature {

inline constexpr int kBitmapWidth = 128;
inline constexpr int kBitmapHeight = 64;
inline constexpr size_t kBmpHeaderSize = 62;
inline constexpr size_t kBmpImageSize = 1086;

// The 128 x 64 pixels, rows top to bottom, 16 bytes a row, the leftmost
// pixel in the high bit; a set bit is white.
using Pixels = std::array<uint8_t, kBitmapWidth / 8 * kBitmapHeight>;

// The standard one-bit BMP file of the bitmap: 62-byte header (file header,
// information header, black and white palette), rows bottom-up; 1,086 bytes.
std::string EncodeBmp(const Pixels& pixels);
// Reads a one-bit 128 x 64 BMP file (rows bottom-up or top-down, either
// palette order). A file of any other shape is an error.
common::Expected<Pixels> DecodeBmp(std::string_view file);

class SignatureCanvas final : public device::SignatureSink
{
public:
    // The pad reports coordinates in the space of the signing surface.
    explicit SignatureCanvas(int screenWidth = 300, int screenHeight = 150);

    void setScreenSize(int width, int height);
    // Set when a signature is complete: pen segments are then ignored.
    void setDrawingLock(bool locked) { m_locked = locked; }

    // ---- device::SignatureSink ----
    // White bitmap, empty bitmap data and stroke record; "Clear Image".
    void ClearImage() override;
    // "P" x1 y1 x2 y2 (4 digits each) draws a segment; "B" + BMP file loads a
    // finished signature; "C" clears; "D"/"F" + file name save the bitmap
    // (inverted / as it is). Anything else is ignored.
    void WorkData(std::string_view command) override;

    // ---- the signature ----
    // Four digits with the number of records, then the 9-character records.
    std::string SignAD() const;
    // A pen-up at the last end point closes the record (the signature is complete).
    void CloseStroke();
    std::string BmpImage() const { return EncodeBmp(m_pixels); }
    const Pixels& pixels() const { return m_pixels; }
    bool Black(int x, int y) const;
    // The last bitmap file loaded with "B".
    const std::string& BitmapData() const { return m_bitmapData; }
    // Writes the bitmap as a BMP file; type 1 inverts every byte after the header.
    common::Expected<bool> SaveToBmp(const std::string& file, int type) const;

    // Status texts ("Clear Image", "Saved To Bmp File [name]") and log lines.
    std::function<void(const std::string&)> OnMessage;
    std::function<void(const std::string&)> OnLog;

private:
    void segment(std::string_view numbers, std::string_view command);
    void plot(int x, int y);
    void line(int x1, int y1, int x2, int y2);
    int scaleX(int x) const;
    int scaleY(int y) const;
    void message(const std::string& text);

    int m_screenWidth, m_screenHeight;
    Pixels m_pixels{};
    std::string m_strokes;
    std::string m_bitmapData;
    bool m_locked = false;
    bool m_first = true;
    int m_lastX = 0, m_lastY = 0;
};

} // namespace signature
