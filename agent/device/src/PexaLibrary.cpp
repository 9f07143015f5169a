#include "device/PexaLibrary.h"

#include "platform/paths.h"

#include <algorithm>
#include <cctype>
#include <dlfcn.h>

namespace device {

namespace {
// C entry points of the library, standard-call on Windows, plain C here.
using GetQRChipDataFn = int (*)(const char* data, int length, const char* input, char* output);
using DecryptDSCFn = int (*)(const char* key, const char* data, int length, char* output, const char* folder);

constexpr int kQrOutput = 4096;
constexpr int kBitmapOutput = 1086;
} // namespace

PexaLibrary::PexaLibrary() = default;
PexaLibrary::~PexaLibrary()
{
    unload();
}

std::string PexaLibrary::resolveLibraryPath(std::string_view path)
{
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
    m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        if (error) {
            const char* e = dlerror();
            *error = e ? e : "cannot load library";
        }
        return false;
    }
    if (auto fn = reinterpret_cast<GetQRChipDataFn>(dlsym(m_handle, "GetQRChipData"))) {
        m_api.GetQRChipData = [fn](std::string_view qr, std::string_view request, std::string& out) {
            const std::string q(qr), r(request);
            std::string buffer(kQrOutput + 1, '\0');
            const int n = fn(q.c_str(), static_cast<int>(q.size()), r.c_str(), buffer.data());
            if (n > 0)
                out.assign(buffer.data(), static_cast<size_t>(std::min(n, kQrOutput)));
            return n;
        };
    }
    if (auto fn = reinterpret_cast<DecryptDSCFn>(dlsym(m_handle, "DecryptDSC"))) {
        m_api.DecryptDSC = [fn](std::string_view key, std::string_view data, std::string& out,
                                const std::string& folder) {
            const std::string k(key), d(data);
            std::string buffer(kBitmapOutput, '\0');
            const int n = fn(k.c_str(), d.data(), static_cast<int>(d.size()), buffer.data(), folder.c_str());
            if (n >= 0)
                out = buffer;
            return n;
        };
    }
    return true;
}

void PexaLibrary::unload()
{
    m_api = PexaApi{};
    if (m_handle) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

} // namespace device
