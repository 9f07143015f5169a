#pragma once
// Helpers for the updater's tests: ZIP archives made on the spot (including
// deliberately bad ones), a digest of a whole folder, small file helpers.

#include <string>
#include <vector>

namespace updater::testing {

struct ZipEntry
{
    std::string name;
    std::string data;
    unsigned unixMode = 0644; // 0: no Unix attributes (as an archive made on Windows)
    bool link = false;        // a symbolic link whose target is data
    bool directory = false;
};

// Writes a ZIP archive; throws std::runtime_error on failure.
void makeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// SHA-256 over every path, type, mode and content below folder, except the
// top-level names in skip. Equal digests mean byte-identical trees.
std::string folderDigest(const std::string& folder, const std::vector<std::string>& skip = {"Log"});

std::string sha256File(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

} // namespace updater::testing
