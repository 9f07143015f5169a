#pragma once
// "BM": a signature record from the POS written as a BMP file. The record
// (dollar-hex: 1D "GP", key, serial number, length, data) is decrypted under
// its key into the bitmap, and the file is written without following a link:
// a new temporary file in the same folder, then a rename over the target.

#include "common/expected.h"

#include <functional>
#include <string>
#include <string_view>

namespace device {
class TPexaPosV;
}

namespace signature {

struct SignRecord
{
    std::string key;   // 32 bytes
    std::string seqNo; // the signing device's serial number, 20 bytes
    std::string data;  // the encrypted bitmap
    ~SignRecord();
};

// Record bytes (after "$" hexadecimal decoding): key = bytes 3-34, serial =
// bytes 35-54, data = bytes 57 on. Shorter than 58 bytes is an error.
common::Expected<SignRecord> ParseSignRecord(std::string_view record);

// A path the writer accepts: ends in ".bmp" (any case), no ".." part.
bool SafeBmpPath(std::string_view path);

// Writes `bytes` at `path` through a new temporary file and a rename: a
// link at `path` is replaced, never followed.
common::Expected<bool> WriteFileNoFollow(const std::string& path, std::string_view bytes);

// Decrypts signature data under its key into a BMP file: negative on failure.
using DecryptFn = std::function<int(std::string_view key, std::string_view data, std::string& bitmap)>;
// The device component's Pexa library, working in its folder.
DecryptFn DecryptThrough(const device::TPexaPosV& component);

// The intake's bitmap writer: (path, number, record) -> saved. The number is
// the bitmap type: 1 inverts the pixel bytes. Every failure is logged and false.
using BitmapWriter =
    std::function<bool(const std::string& path, const std::string& number, const std::string& record)>;
BitmapWriter MakeBitmapWriter(DecryptFn decrypt, std::function<void(const std::string&)> log = {});

} // namespace signature
