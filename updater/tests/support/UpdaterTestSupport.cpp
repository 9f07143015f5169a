/*
 * Builds test fixtures on disk. makeZip writes ZIP archives through libzip, with chosen Unix or
 * DOS attributes per entry. folderDigest turns a whole tree into one SHA-256 hex string. readFile
 * and writeFile back both: folderDigest hashes files through sha256File, which reads the whole
 * file in binary through readFile, so a digest covers every byte of content.
 */
#include "UpdaterTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

#include <QCryptographicHash>

#include <zip.h>

namespace updater::testing {

namespace fs = std::filesystem;

// Entries are added in the given order. On the first failed add, the half-built archive is
// discarded and nothing is written; then std::runtime_error is thrown. zip_source_buffer does not
// copy the data, and libzip reads it at zip_close, so each entry's data must stay alive until the
// function returns, which the const reference guarantees.
void makeZip(const std::string& path, const std::vector<ZipEntry>& entries)
{
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z)
        throw std::runtime_error("zip_open " + path);
    for (const ZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.directory) {
            index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
            index = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) : -1;
            // zip_file_add takes ownership of the source only when it succeeds, so a failed add
            // must free it here.
            if (index < 0 && src)
                zip_source_free(src);
        }
        if (index < 0) {
            zip_discard(z);
            throw std::runtime_error("zip add " + e.name);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        // The Unix mode goes in the upper 16 bits of the external attributes. For example, a 0644
        // file gives (S_IFREG | 0644) << 16. Links always get S_IFLNK | 0777. A unixMode of 0
        // marks a DOS host with no attributes.
        if (e.link)
            zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        else if (e.unixMode != 0)
            zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX,
                                             ((e.directory ? S_IFDIR : S_IFREG) | e.unixMode) << 16);
        else
            zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_DOS, 0);
    }
    // When zip_close fails the handle stays open and must still be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        throw std::runtime_error("zip_close " + path);
    }
}

// Each entry becomes "relative path|type|permissions", followed by "|content hash" for files or
// "|link target" for links. Sorting the lines makes the digest independent of the order the
// iterator visits entries.
std::string folderDigest(const std::string& folder, const std::vector<std::string>& skip)
{
    std::vector<std::string> lines;
    const fs::path root(folder);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path rel = it->path().lexically_relative(root);
        // Only top-level names are matched, and their subtrees are not entered. A nested folder
        // named "Log" still counts.
        if (it.depth() == 0 && std::find(skip.begin(), skip.end(), rel.string()) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        // symlink_status describes a link itself instead of following it, so a link and its target
        // give different lines.
        const auto st = it->symlink_status();
        std::string line = rel.string() + "|" + std::to_string(static_cast<int>(st.type())) + "|" +
                           std::to_string(static_cast<unsigned>(st.permissions()));
        if (fs::is_regular_file(st))
            line += "|" + sha256File(it->path().string());
        else if (fs::is_symlink(st))
            line += "|" + fs::read_symlink(it->path()).string();
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const std::string& line : lines)
        hash.addData(QByteArray::fromStdString(line + "\n"));
    return hash.result().toHex().toStdString();
}

std::string sha256File(const std::string& path)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(readFile(path)), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace updater::testing
