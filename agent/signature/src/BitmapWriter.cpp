/*
 * Turns a dollar-hex signature record from the POS into a BMP file. The closure from
 * MakeBitmapWriter checks the path with SafeBmpPath, splits the decoded record with
 * ParseSignRecord, and passes key and data to the decrypt function. It then requires a valid 128 x
 * 64 bitmap, loads it into a SignatureCanvas and saves it through WriteFileNoFollow.
 * DecryptThrough binds decryption to the component's Pexa API. Key and data are wiped when a
 * SignRecord is destroyed, and the decoded record bytes are wiped right after parsing.
 */
#include "signature/BitmapWriter.h"

#include "common/text.h"
#include "common/wipe.h"
#include "device/TPexaPosV.h"
#include "signature/SignatureCanvas.h"

#include <QTime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace signature {

SignRecord::~SignRecord()
{
    common::WipeString(key);
    common::WipeString(data);
}

// Bytes 0-2 and 55-56 are skipped. The 58-byte minimum guarantees at least one data byte. The
// fixture's 73-byte record (3 + 32 + 20 + 2 + 16) yields 16 data bytes.
common::Expected<SignRecord> ParseSignRecord(std::string_view record)
{
    if (record.size() < 58)
        return common::unexpected("signature record too short");
    SignRecord r;
    r.key.assign(record.substr(3, 32));
    r.seqNo.assign(record.substr(35, 20));
    r.data.assign(record.substr(57));
    return r;
}

bool SafeBmpPath(std::string_view path)
{
    // Under five bytes cannot be a name plus ".bmp". An embedded NUL would end the path early at
    // the C level.
    if (path.size() < 5 || path.find('\0') != std::string_view::npos)
        return false;
    std::string tail(path.substr(path.size() - 4));
    for (char& c : tail)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail != ".bmp")
        return false;
    // No ".." part, with either separator.
    size_t start = 0;
    // The `<=` lets the part after the last separator be checked too. "a/.." ends with the
    // empty-free part "..". Setting start to size + 1 ends the loop.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    const size_t lastSep = path.find_last_of("/\\");
    // The name itself must be more than the extension.
    return (lastSep == std::string_view::npos ? path.size() : path.size() - lastSep - 1) > 4;
}

common::Expected<bool> WriteFileNoFollow(const std::string& path, std::string_view bytes)
{
    std::string temp = path + ".XXXXXX";
    // mkostemp creates the file with O_EXCL: never an existing file or link.
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return common::unexpected("cannot create " + temp + ": " + std::strerror(errno));
    // mkostemp creates the file with mode 0600. This widens it to the usual 0644 for the final
    // file.
    fchmod(fd, 0644);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write is treated as failure so the loop cannot spin.
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // errno is saved before close can overwrite it. A write failure is then reported with its own
    // cause.
    const int err = errno;
    if (::close(fd) != 0)
        ok = false;
    // rename replaces a link at the target instead of writing through it.
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(ok ? errno : err);
        ::unlink(temp.c_str());
        return common::unexpected("cannot write " + path + ": " + why);
    }
    return true;
}

DecryptFn DecryptThrough(const device::TPexaPosV& component)
{
    // Captures the component by reference, so the returned function must not outlive it. A missing
    // DecryptDSC gives -1, which the writer reports as "MAC Error".
    return [&component](std::string_view key, std::string_view data, std::string& bitmap) {
        const auto& api = component.pexaApi();
        if (!api.DecryptDSC)
            return -1;
        return api.DecryptDSC(key, data, bitmap, component.baseFolder());
    };
}

BitmapWriter MakeBitmapWriter(DecryptFn decrypt, std::function<void(const std::string&)> log)
{
    return [decrypt = std::move(decrypt), log = std::move(log)](
               const std::string& path, const std::string& number, const std::string& record) {
        const auto fail = [&](const std::string& why) {
            if (log)
                log("[" + QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString() +
                    "][SaveToBmp      ][Ret:-1][" + why + "]");
            return false;
        };
        if (!SafeBmpPath(path))
            return fail("path refused");
        // `parsed` holds its own copies of key and data, so the decoded buffer can be wiped right
        // after parsing.
        std::string bytes = common::DollarHexDecode(record);
        auto parsed = ParseSignRecord(bytes);
        common::WipeString(bytes);
        if (!parsed)
            return fail(parsed.error());
        std::string bitmap;
        // Without a decrypt function the result is -1 and takes the same failure path as a refused
        // key.
        const int n = decrypt ? decrypt(parsed->key, parsed->data, bitmap) : -1;
        if (n < 0)
            return fail("MAC Error");
        // A positive count trims the buffer to the bitmap's length. Zero keeps the whole buffer.
        if (n > 0 && static_cast<size_t>(n) < bitmap.size())
            bitmap.resize(static_cast<size_t>(n));
        // Validating first matters because the canvas below has no OnLog. A bad bitmap there would
        // silently leave white pixels that then get saved.
        auto pixels = DecodeBmp(bitmap);
        if (!pixels)
            return fail(pixels.error());
        SignatureCanvas canvas;
        canvas.WorkData("B" + bitmap);
        // A number of 1 inverts the pixel bytes in SaveToBmp. Any other value writes the image as
        // it is.
        auto saved = canvas.SaveToBmp(path, common::StrToIntTrim(number, 0));
        if (!saved)
            return fail(saved.error());
        return true;
    };
}

} // namespace signature
