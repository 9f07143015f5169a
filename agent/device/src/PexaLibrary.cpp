/*
 * Loads the shared library with dlopen and wraps each exported entry point it finds in a member of
 * m_api, which callers reach through PexaApi. Each wrapper copies views into NUL-terminated
 * strings and gives the C function a fixed-size output buffer. It then copies back at most that
 * size, or up to the first NUL. A missing symbol leaves its member empty, so callers test it
 * before calling. Wrappers that take a folder set the library's folder for that one call through
 * LibDirScope. load unloads first, and unload clears m_api before dlclose.
 */
#include "device/PexaLibrary.h"

#include "common/wipe.h"
#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <dlfcn.h>

namespace device {

namespace {
// C entry points of the library (plain C here, standard-call on Windows).
using GetQRChipDataFn = int (*)(const char* qr, int len, const char* request, unsigned char* out);
using DecryptDSCFn = int (*)(const char* key, const unsigned char* data, int len, unsigned char* out);
using EncryptDSCFn = int (*)(const char* mode, const char* key, const unsigned char* image,
                             unsigned char* out);
// The library works in the folder it is given instead of the process's
// current directory, which nobody changes while threads share it.
using SetLibDirFn = int (*)(const char* folder);
using ApprovalFn = int (*)(int mode, const char* record, int recordLen, const char* ident1,
                           const char* ident2, int mode2, char* answer, char* error, const char* host,
                           int port, int lineFlag, const char* maker, const char* fixed);
using Bmp2RowDataFn = int (*)(const char* bmpFile, char* raster, char* rasterText);
using MessageSendFn = int (*)(const char* record, int recordLen, const char* ident1, const char* ident2,
                              char* out);
using MessageRecvFn = int (*)(const char* hex, int hexLen, char* answer);
using BmpData2SignDataFn = int (*)(const char* image, int imageLen, const char* code, char* out);
using DownShopInfoFn = int (*)(const char* businessNo, const char* kind, const char* terminalNo,
                               const char* vendorCode, const char* phone, char* result, const char* host,
                               int port);

// Sizes of the output buffers handed to the library; the wrappers allocate and pass buffers of
// these sizes.
constexpr int kAnswerSize = 4097;
constexpr int kRasterSize = 1024;
constexpr int kRasterTextSize = 3072;

constexpr int kTelegramSize = 4096;
constexpr int kSignDataSize = 4096;
constexpr int kShopResultSize = 1024;

// The text the library wrote into `buffer`, never past its end.
std::string bounded(const std::string& buffer)
{
    // Stops at the first NUL or the buffer's end, so "AB" followed by NULs gives "AB".
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

constexpr int kQrOutput = 4096;
constexpr int kBitmapSize = 1086;

// Gives the library its folder for one call and returns it to its default after.
class LibDirScope
{
public:
    // An empty folder or a missing Pexa_SetLibDir means no call at all; otherwise the constructor
    // sets the folder and the destructor passes nullptr.
    LibDirScope(SetLibDirFn fn, const std::string& folder) : m_fn(folder.empty() ? nullptr : fn)
    {
        if (m_fn)
            m_fn(folder.c_str());
    }
    ~LibDirScope()
    {
        if (m_fn)
            m_fn(nullptr);
    }
    LibDirScope(const LibDirScope&) = delete;
    LibDirScope& operator=(const LibDirScope&) = delete;

private:
    SetLibDirFn m_fn;
};
} // namespace

PexaLibrary::PexaLibrary() = default;
PexaLibrary::~PexaLibrary()
{
    unload();
}

std::string PexaLibrary::resolveLibraryPath(std::string_view path)
{
    // Any path ending in "pexa.dll", in any case, maps to libpexa.so beside the executable; other
    // paths resolve against the executable's folder.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower.ends_with("pexa.dll"))
        return platform::executableFolder() + "/libpexa.so";
    return platform::resolvePath(platform::executableFolder(), path);
}

bool PexaLibrary::load(std::string_view path, std::string* error)
{
    unload();
    const std::string file = resolveLibraryPath(path);
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here instead of on
    // first use.
    m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        if (error) {
            const char* e = dlerror();
            *error = e ? e : "cannot load library";
        }
        return false;
    }
    // May be null; the wrappers capture it and LibDirScope then does nothing.
    const auto setDir = reinterpret_cast<SetLibDirFn>(dlsym(m_handle, "Pexa_SetLibDir"));
    if (auto fn = reinterpret_cast<GetQRChipDataFn>(dlsym(m_handle, "GetQRChipData"))) {
        m_api.GetQRChipData = [fn](std::string_view qr, std::string_view request, std::string& out) {
            const std::string q(qr), r(request);
            std::string buffer(kQrOutput, '\0');
            const int n = fn(q.c_str(), static_cast<int>(q.size()), r.c_str(),
                             reinterpret_cast<unsigned char*>(buffer.data()));
            // Output is copied only for a positive result and capped at 4096 bytes.
            if (n > 0)
                out.assign(buffer.data(), static_cast<size_t>(std::min(n, kQrOutput)));
            common::WipeString(buffer);
            return n;
        };
    }
    if (auto fn = reinterpret_cast<DecryptDSCFn>(dlsym(m_handle, "DecryptDSC"))) {
        m_api.DecryptDSC = [fn, setDir](std::string_view key, std::string_view data, std::string& out,
                                        const std::string& folder) {
            const std::string k(key);
            std::string buffer(kBitmapSize, '\0');
            LibDirScope dir(setDir, folder);
            const int n = fn(k.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size()), reinterpret_cast<unsigned char*>(buffer.data()));
            // A result of 0 or more copies output capped at the 1086-byte bitmap size, so 0 yields
            // an empty bitmap.
            if (n >= 0)
                out.assign(buffer.data(), static_cast<size_t>(std::min(n, kBitmapSize)));
            return n;
        };
    }
    if (auto fn = reinterpret_cast<EncryptDSCFn>(dlsym(m_handle, "EncryptDSC"))) {
        m_api.EncryptDSC = [fn, setDir](std::string_view mode, std::string_view key, std::string_view image,
                                        std::string& out, const std::string& folder) {
            // An image of any size other than 1086 bytes returns -1 without calling the library.
            if (image.size() != static_cast<size_t>(kBitmapSize))
                return -1;
            const std::string m(mode), k(key);
            std::string buffer(kBitmapSize, '\0');
            LibDirScope dir(setDir, folder);
            const int n = fn(m.c_str(), k.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
                             reinterpret_cast<unsigned char*>(buffer.data()));
            if (n > 0)
                out.assign(buffer.data(), static_cast<size_t>(std::min(n, kBitmapSize)));
            return n;
        };
    }
    if (auto fn = reinterpret_cast<ApprovalFn>(dlsym(m_handle, "Pexa_Approval"))) {
        m_api.Approval = [fn, setDir](int mode, std::string_view record, std::string_view ident1,
                                      std::string_view ident2, const std::string& host, int port,
                                      int lineFlag, std::string& answer, std::string& error,
                                      const std::string& folder) {
            std::string r(record);
            const std::string i1(ident1), i2(ident2);
            std::string answerBuf(kAnswerSize, '\0'), errorBuf(kAnswerSize, '\0');
            LibDirScope dir(setDir, folder);
            const int n =
                fn(mode, r.c_str(), static_cast<int>(r.size()), i1.c_str(), i2.c_str(), mode,
                   answerBuf.data(), errorBuf.data(), host.c_str(), port, lineFlag, "PEXA", "12345678910");
            // Answer and error are copied up to their first NUL, whatever the result.
            answer.assign(answerBuf.c_str());
            error.assign(errorBuf.c_str());
            common::WipeString(r);
            common::WipeString(answerBuf);
            return n;
        };
    }
    if (auto fn = reinterpret_cast<Bmp2RowDataFn>(dlsym(m_handle, "Pexa_Bmp2RowData"))) {
        m_api.Bmp2RowData = [fn, setDir](const std::string& bmpFile, std::string& rasterText,
                                         const std::string& folder) {
            std::string raster(kRasterSize, '\0'), text(kRasterTextSize, '\0');
            LibDirScope dir(setDir, folder);
            // Only the text buffer is returned; the raster buffer is discarded.
            const int n = fn(bmpFile.c_str(), raster.data(), text.data());
            if (n > 0)
                rasterText.assign(text.c_str());
            return n;
        };
    }
    if (auto fn = reinterpret_cast<MessageSendFn>(dlsym(m_handle, "Pexa_MessageSend"))) {
        m_api.MessageSend = [fn](std::string_view record, std::string& hex) {
            std::string r(record), out(kTelegramSize + 1, '\0');
            const int n = fn(r.c_str(), static_cast<int>(r.size()), "", "", out.data());
            if (n >= 0)
                hex = bounded(out);
            common::WipeString(r);
            common::WipeString(out);
            return n;
        };
    }
    if (auto fn = reinterpret_cast<MessageRecvFn>(dlsym(m_handle, "Pexa_MessageRecv"))) {
        m_api.MessageRecv = [fn](std::string_view hex, std::string& answer) {
            std::string h(hex), out(kAnswerSize, '\0');
            const int n = fn(h.c_str(), static_cast<int>(h.size()), out.data());
            if (n >= 0)
                answer = bounded(out);
            common::WipeString(h);
            common::WipeString(out);
            return n;
        };
    }
    if (auto fn = reinterpret_cast<BmpData2SignDataFn>(dlsym(m_handle, "Pexa_BmpData2SignData"))) {
        m_api.BmpData2SignData = [fn](std::string_view image, std::string_view code, std::string& record) {
            const std::string i(image), c(code);
            std::string out(kSignDataSize + 1, '\0');
            const int n = fn(i.c_str(), static_cast<int>(i.size()), c.c_str(), out.data());
            if (n >= 0)
                record = bounded(out);
            return n;
        };
    }
    if (auto fn = reinterpret_cast<DownShopInfoFn>(dlsym(m_handle, "Pexa_DownShopInfo"))) {
        m_api.DownShopInfo = [fn](const std::string& businessNo, const std::string& kind,
                                  const std::string& terminalNo, const std::string& vendorCode,
                                  const std::string& phone, const std::string& host, int port,
                                  std::string& result) {
            std::string out(kShopResultSize, '\0');
            const int n = fn(businessNo.c_str(), kind.c_str(), terminalNo.c_str(), vendorCode.c_str(),
                             phone.c_str(), out.data(), host.c_str(), port);
            // Copied whatever n is, unlike the other wrappers.
            result = bounded(out);
            return n;
        };
    }
    return true;
}

void PexaLibrary::unload()
{
    // m_api is cleared before dlclose so that no wrapper is left holding a function pointer into
    // the closed library.
    m_api = PexaApi{};
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

} // namespace device
