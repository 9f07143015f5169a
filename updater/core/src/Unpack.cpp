/*
 * Unpacks a zip archive with libzip in three stages. listEntries reads every entry and refuses
 * links, special files and unsafe names before anything is written. Each file is then extracted
 * into a fresh staging folder inside the target, its length checked against the archive and its
 * progress counted over the sum of all sizes. moveIntoPlace checks that no target is a folder and
 * no parent a file, then renames the staged files in, moving each replaced file to a backup folder
 * and undoing every move if one fails. TempFolder removes both temporary folders on return,
 * whatever the result.
 */
#include "updater/Unpack.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include <zip.h>

namespace updater {

namespace fs = std::filesystem;

namespace {

struct ZipCloser
{
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser
{
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry
{
    zip_uint64_t index = 0;
    std::string path; // relative, "/" separators
    bool directory = false;
    uint64_t size = 0;
    unsigned mode = 0; // permission bits from the archive, 0 when it has none
};

// A fresh folder inside parent, named with the staging prefix.
common::Expected<fs::path> makeTempFolder(const fs::path& parent, std::string_view kind)
{
    std::random_device rd;
    // create_directory returns false without an error when the name is taken, so up to 16 random
    // names are tried; a real error ends the search at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = parent / (std::string(kStagingPrefix) + std::string(kind) + "-" +
                                             std::to_string(rd() % 1000000000u));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, ec);
            return candidate;
        }
        if (ec)
            return common::unexpected("cannot create a folder in " + parent.string() + ": " + ec.message());
    }
    return common::unexpected("cannot create a folder in " + parent.string());
}

// Removes a temporary folder when the unpacking leaves, whatever happened.
struct TempFolder final
{
    fs::path path;
    ~TempFolder()
    {
        std::error_code ec;
        // After a successful install the staging folder holds only empty folders and the backup
        // folder holds the replaced files, so those old files are deleted here.
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

std::string zipError(zip_t* z)
{
    return zip_strerror(z);
}

common::Expected<std::vector<Entry>> listEntries(zip_t* z)
{
    std::vector<Entry> entries;
    const zip_int64_t count = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return common::unexpected("entry " + std::to_string(i) + " cannot be read: " + zipError(z));
        const std::string name = st.name;
        Entry e;
        e.index = index;
        // Example: "bin/" or "bin\" is a folder entry and gets no file written.
        e.directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
        // A size the archive does not give counts as 0, so any byte read from that entry makes
        // extractFile fail.
        e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // For Unix archives the high 16 bits of the external attributes hold st_mode; a type
            // of 0 is let through, and links and any other type that is neither file nor folder
            // are refused.
            const unsigned unixMode = attributes >> 16;
            const unsigned type = unixMode & S_IFMT;
            if (type == S_IFLNK)
                return common::unexpected("entry \"" + name + "\" is a link; links are not unpacked");
            if (type != 0 && type != S_IFREG && type != S_IFDIR)
                return common::unexpected("entry \"" + name + "\" is not a file or a folder");
            // Only the permission bits are kept, so set-user-ID and similar bits from the archive
            // never reach the disk.
            e.mode = unixMode & 0777;
        }
        auto path = safeEntryPath(name);
        if (!path)
            return common::unexpected(path.error());
        e.path = *path;
        // Example: "./" normalises to an empty path and is skipped rather than refused.
        if (e.path.empty())
            continue; // "./" alone names the folder itself
        entries.push_back(std::move(e));
    }
    return entries;
}

common::Expected<bool> extractFile(zip_t* z, const Entry& e, const fs::path& target, uint64_t& done,
                                   uint64_t total, const UnpackProgress& progress)
{
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, e.index, 0));
    if (!file)
        return common::unexpected("entry \"" + e.path + "\" cannot be opened: " + zipError(z));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out)
        return common::unexpected("cannot create " + target.string());
    std::vector<char> buffer(256 * 1024);
    uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0)
            return common::unexpected("entry \"" + e.path +
                                      "\" is damaged: " + zip_file_strerror(file.get()));
        if (n == 0)
            break;
        written += static_cast<uint64_t>(n);
        // Checked before writing, so an entry that yields more than its stated size stops at the
        // first surplus chunk.
        if (written > e.size)
            return common::unexpected("entry \"" + e.path + "\" is longer than the archive says");
        out.write(buffer.data(), n);
        if (!out)
            return common::unexpected("cannot write " + target.string());
        // done counts across all files, so progress runs once from 0 to the sum of every entry's
        // size.
        done += static_cast<uint64_t>(n);
        if (progress)
            progress(done, total);
    }
    out.close();
    if (!out)
        return common::unexpected("cannot write " + target.string());
    if (written != e.size)
        return common::unexpected("entry \"" + e.path + "\" is shorter than the archive says");
    return true;
}

// Files whose permissions the archive does not carry keep those of the file
// they replace (an archive made on Windows would otherwise drop the execute bit).
fs::perms permissionsFor(const Entry& e, const fs::path& installed)
{
    if (e.mode != 0)
        return static_cast<fs::perms>(e.mode) & fs::perms::all;
    std::error_code ec;
    const auto st = fs::status(installed, ec);
    if (!ec && fs::is_regular_file(st))
        return st.permissions() & fs::perms::all;
    // Example: a new file from an archive made on Windows gets owner read-write and read for the
    // rest (0644); one replacing an installed 0755 file keeps 0755.
    return fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
}

// Moves the staged files into place. What was replaced goes to the backup
// folder first, so that a failure half-way can put everything back.
common::Expected<int> moveIntoPlace(const std::vector<std::string>& files, const fs::path& staging,
                                    const fs::path& backup, const fs::path& folder)
{
    // Every target must be a file or free, and every parent a folder or free,
    // before anything moves.
    for (const std::string& rel : files) {
        fs::path target = folder / rel;
        std::error_code ec;
        // symlink_status does not follow links, so a link at the target counts as a file and is
        // moved aside, not entered.
        if (fs::is_directory(fs::symlink_status(target, ec)))
            return common::unexpected("\"" + rel + "\" is a folder in the installation");
        for (fs::path p = target.parent_path(); p != folder && p.has_relative_path(); p = p.parent_path()) {
            const auto st = fs::symlink_status(p, ec);
            // A parent that is a link to a folder passes, since status follows it; a plain file,
            // or a link that does not lead to a folder, stops the install.
            if (fs::exists(st) && !fs::is_directory(fs::status(p, ec)))
                return common::unexpected("\"" + p.lexically_relative(folder).string() +
                                          "\" is a file in the installation");
        }
    }
    struct Moved
    {
        std::string rel;
        bool replaced;
    };
    std::vector<Moved> moved;
    std::vector<fs::path> createdFolders;
    // Undoes in reverse order: each new file is removed and its backup, if any, renamed back;
    // created folders go deepest first, and fs::remove leaves any that are not empty.
    auto rollBack = [&] {
        std::error_code ec;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            fs::remove(folder / it->rel, ec);
            if (it->replaced)
                fs::rename(backup / it->rel, folder / it->rel, ec);
        }
        for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
            fs::remove(*it, ec);
    };
    for (const std::string& rel : files) {
        const fs::path target = folder / rel;
        std::error_code ec;
        // Create missing parent folders one by one, remembering them.
        std::vector<fs::path> missing;
        // Example: for "a/b/f" with neither folder present, missing holds "a/b" then "a", and the
        // reverse loop creates "a" before "a/b".
        for (fs::path p = target.parent_path(); p != folder && !fs::exists(p, ec); p = p.parent_path())
            missing.push_back(p);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (!fs::create_directory(*it, ec) && ec) {
                rollBack();
                return common::unexpected("cannot create " + it->string() + ": " + ec.message());
            }
            createdFolders.push_back(*it);
        }
        // Any existing entry, a dangling link included, is moved to the backup so that rollback
        // can restore exactly what was there.
        const bool replaced = fs::exists(fs::symlink_status(target, ec));
        if (replaced) {
            fs::create_directories((backup / rel).parent_path(), ec);
            fs::rename(target, backup / rel, ec);
            if (ec) {
                rollBack();
                return common::unexpected("cannot move " + target.string() + " aside: " + ec.message());
            }
        }
        // The staging folder was created inside the target folder, so this move is a rename within
        // it.
        fs::rename(staging / rel, target, ec);
        if (ec) {
            // This file's backup is put back here because the file is not yet in moved, where
            // rollBack looks.
            if (replaced)
                fs::rename(backup / rel, target, ec);
            rollBack();
            return common::unexpected("cannot move " + rel + " into place: " + ec.message());
        }
        moved.push_back({rel, replaced});
    }
    return static_cast<int>(files.size());
}

} // namespace

common::Expected<std::string> safeEntryPath(std::string_view name)
{
    const std::string shown = "entry \"" + std::string(name) + "\"";
    if (name.empty())
        return common::unexpected(shown + " has no name");
    std::string path(name);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // Backslashes were turned into slashes first, so "a\..\..\x" is split into parts and its ".."
    // is refused like any other.
    if (path.front() == '/')
        return common::unexpected(shown + " has an absolute path");
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return common::unexpected(shown + " has a drive letter");
    std::string result;
    size_t start = 0;
    // Using <= lets the part after the last slash be read; empty parts (from "a//b" or a trailing
    // slash) and "." are dropped, so "./dir\f.txt" becomes "dir/f.txt".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view part(path.data() + start, end - start);
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return common::unexpected(shown + " climbs out of the folder (\"..\")");
        for (unsigned char c : part)
            if (c < 0x20 || c == ':')
                return common::unexpected(shown + " has a character a file name cannot have");
        // Only the first part is checked: an entry such as ".updater-x/f" could otherwise land in
        // or clash with the staging and backup folders.
        if (result.empty() && part.substr(0, kStagingPrefix.size()) == kStagingPrefix)
            return common::unexpected(shown + " uses a name the updater keeps for itself");
        if (!result.empty())
            result += '/';
        result += part;
    }
    return result;
}

common::Expected<int> unpackArchive(const std::string& archivePath, const std::string& folder,
                                    const UnpackProgress& progress)
{
    int zerr = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency on opening, so some damaged
    // archives fail here before any folder is made.
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
    if (!z) {
        zip_error_t error;
        zip_error_init_with_code(&error, zerr);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return common::unexpected("the archive cannot be opened: " + why);
    }
    auto entries = listEntries(z.get());
    if (!entries)
        return common::unexpected(entries.error());

    uint64_t total = 0;
    for (const Entry& e : *entries)
        total += e.directory ? 0 : e.size;

    const fs::path target(folder);
    auto stagingPath = makeTempFolder(target, "staging");
    if (!stagingPath)
        return common::unexpected(stagingPath.error());
    // From here on, every early return removes the staging folder through TempFolder, and nothing
    // in the installation has been touched yet.
    TempFolder staging{*stagingPath};
    auto backupPath = makeTempFolder(target, "backup");
    if (!backupPath)
        return common::unexpected(backupPath.error());
    TempFolder backup{*backupPath};

    uint64_t done = 0;
    if (progress)
        progress(0, total);
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (const Entry& e : *entries) {
        const fs::path out = staging.path / e.path;
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(out, ec);
            if (ec)
                return common::unexpected("cannot create " + out.string() + ": " + ec.message());
            continue;
        }
        fs::create_directories(out.parent_path(), ec);
        if (ec)
            return common::unexpected("cannot create " + out.parent_path().string() + ": " + ec.message());
        auto ok = extractFile(z.get(), e, out, done, total, progress);
        if (!ok)
            return common::unexpected(ok.error());
        fs::permissions(out, permissionsFor(e, target / e.path), ec);
        // A name listed twice is extracted twice, the later copy overwriting the staged file, but
        // it is moved only once.
        if (seen.insert(e.path).second)
            files.push_back(e.path);
    }
    return moveIntoPlace(files, staging.path, backup.path, target);
}

} // namespace updater
