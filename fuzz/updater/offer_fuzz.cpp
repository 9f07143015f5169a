// The manifest and the archive's entry names come from the update server.
// Input: a first line (installed version and fallback, separated by '|'),
// an entry name on the second line, the manifest text after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/Manifest.h"
#include "updater/Unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const std::string_view head = input.substr(0, first);
    const std::string_view rest =
        first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const size_t second = rest.find('\n');
    const std::string_view entry = rest.substr(0, second);
    const std::string_view manifest =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    const size_t bar = head.find('|');
    const std::string_view installed = head.substr(0, bar);
    const std::string_view def = bar == std::string_view::npos ? std::string_view() : head.substr(bar + 1);

    const updater::Offer offer = updater::chooseOffer(manifest, installed, def);
    updater::isNewer(installed, offer.ver);
    if (auto checked = updater::checkOffer(offer, (size & 1) != 0)) {
        // A checked archive name is a bare file name.
        if (checked->zip.find_first_of("/\\:") != std::string::npos || checked->zip == "..")
            std::abort();
    }
    if (auto path = updater::safeEntryPath(entry)) {
        // A safe path stays inside the folder.
        const std::string& p = *path;
        if (!p.empty() &&
            (p.front() == '/' || p == ".." || p.rfind("../", 0) == 0 || p.find("/../") != std::string::npos ||
             (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0) || p.find('\\') != std::string::npos ||
             p.find(':') != std::string::npos))
            std::abort();
    }
    return 0;
}
