/*
 * Loads the two VAN approval shared libraries from one folder, resolves one entry point in each,
 * and keeps per library its handle, its function pointer and an error text. Load first unloads
 * whatever was loaded before. It then creates the bridge and relay setting folders and exports
 * them through environment variables before opening the libraries, so their start-up code can
 * already read them. Unload, which the destructor also calls, clears the function pointers, closes
 * the open handles and sets both error texts back to "not loaded".
 */
#include "transaction/VanLibraries.h"

#include "platform/paths.h"

#include <cstdlib>
#include <dlfcn.h>

namespace transaction {

namespace {
// Opens `file` in `folder` and resolves `symbol`; the handle stays open only
// when the symbol is there.
void* openWith(const std::string& folder, const char* file, const char* symbol, void** fn, std::string& error)
{
    *fn = nullptr;
    const std::string path = folder + "/" + file;
    // RTLD_NOW resolves every undefined symbol at once, so a library with an unmet dependency
    // fails here instead of at its first call; RTLD_LOCAL keeps its symbols away from libraries
    // loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        error = e ? e : "cannot load " + path;
        return nullptr;
    }
    // Clears any pending error text before the lookup.
    dlerror();
    void* f = dlsym(handle, symbol);
    if (!f) {
        error = std::string(symbol) + " not found in " + path;
        // A library without the entry point is closed again, so a handle is never kept open next
        // to a null function.
        dlclose(handle);
        return nullptr;
    }
    *fn = f;
    error.clear();
    return handle;
}
} // namespace

VanLibraries::~VanLibraries()
{
    Unload();
}

void VanLibraries::Load(const VanFolders& folders)
{
    Unload();
    if (!folders.velFolder.empty()) {
        platform::forceDirectories(folders.velFolder, 0700);
        // Exported before the libraries are opened, so the bridge sees the folder from its first
        // moment; an existing value is overwritten.
        setenv("VANBRIDGE_DIR", folders.velFolder.c_str(), 1);
    }
    if (!folders.quentrFolder.empty()) {
        platform::forceDirectories(folders.quentrFolder, 0700);
        setenv("QUENTOR_LOG_DIR", folders.quentrFolder.c_str(), 1);
    }
    // An empty library folder falls back to the agent's own folder.
    const std::string dir =
        folders.libraryFolder.empty() ? platform::executableFolder() : folders.libraryFolder;
    void* fn = nullptr;
    // `fn` is shared by both lookups; openWith resets it to null first, so a failed load leaves a
    // null function pointer.
    m_bridge = openWith(dir, kBridgeFile, kBridgeSymbol, &fn, m_bridgeError);
    m_beroltas = reinterpret_cast<BeroltasFn>(fn);
    m_relay = openWith(dir, kRelayFile, kRelaySymbol, &fn, m_relayError);
    m_qnt = reinterpret_cast<QntApprovalFn>(fn);
}

void VanLibraries::Unload()
{
    m_beroltas = nullptr;
    m_qnt = nullptr;
    for (void** h : {&m_bridge, &m_relay})
        if (*h) {
            dlclose(*h);
            *h = nullptr;
        }
    m_bridgeError = m_relayError = "not loaded";
}

} // namespace transaction
