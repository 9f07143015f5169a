/*
 * Reads and rewrites INI files line by line. iniRead and iniWrite both load the whole file through
 * readLines, find section headers with sectionName and keys with keyMatches, and compare names
 * with sameName, which folds only ASCII A-Z. iniRead returns the first matching key in any section
 * whose name matches. iniWrite edits the lines in memory, then replaces the file through a
 * temporary copy and a rename. trimmed is shared with callers outside this file.
 */
#include "vb_ini.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace vb {
namespace {

// Bytes outside A-Z compare exactly, so CP949 lead and trail bytes are never folded.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Appends to lines rather than replacing them; a missing file returns false and leaves lines
// unchanged. A final CR is dropped, so CR LF and LF files read alike.
bool readLines(const std::string& path, std::vector<std::string>& lines)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return true;
}

// "[name]" -> name; nothing when the line is not a section header.
std::optional<std::string_view> sectionName(std::string_view line)
{
    line = trimmed(line);
    // Only the text up to the first ']' counts, and anything after it is ignored: "[LOG] ; x"
    // gives LOG.
    if (line.size() < 2 || line.front() != '[')
        return std::nullopt;
    const size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trimmed(line.substr(1, close - 1));
}

bool keyMatches(std::string_view line, std::string_view key, std::string_view* value)
{
    // The key is the trimmed text before the first '=', so a value may itself hold '='.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    if (!sameName(trimmed(line.substr(0, eq)), key))
        return false;
    if (value)
        *value = trimmed(line.substr(eq + 1));
    return true;
}

} // namespace

// All-blank input gives an empty view; the result points into s and lives only as long as s's
// storage.
std::string_view trimmed(std::string_view s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<std::string> iniRead(const std::string& path, std::string_view section, std::string_view key)
{
    std::vector<std::string> lines;
    if (!readLines(path, lines))
        return std::nullopt;
    bool inSection = false;
    for (const std::string& line : lines) {
        if (auto name = sectionName(line)) {
            // A later header with the same name switches matching on again, so a section split in
            // two is searched in both parts.
            inSection = sameName(*name, section);
            continue;
        }
        std::string_view value;
        if (inSection && keyMatches(line, key, &value))
            return std::string(value);
    }
    return std::nullopt;
}

bool iniWrite(const std::string& path, std::string_view section, std::string_view key, std::string_view value)
{
    std::vector<std::string> lines;
    // A missing or unreadable file is treated as empty, so the write creates it.
    readLines(path, lines);
    const std::string entry = std::string(key) + "=" + std::string(value);
    bool inSection = false, done = false;
    size_t sectionEnd = std::string::npos; // index after the last line of the wanted section
    // The scan stops at the first header after the wanted section, so only the first copy of a
    // repeated section is edited; a key in a later copy is not seen.
    for (size_t i = 0; i < lines.size() && !done; ++i) {
        if (auto name = sectionName(lines[i])) {
            if (inSection)
                break;
            inSection = sameName(*name, section);
            // sectionEnd starts just after the header and moves past each non-blank line, so a new
            // key lands after the last content line and ahead of blank separators: for
            // "[A]","x=1","","[B]" it is 2 and the entry goes between x=1 and the blank line.
            if (inSection)
                sectionEnd = i + 1;
            continue;
        }
        if (!inSection)
            continue;
        if (keyMatches(lines[i], key, nullptr)) {
            // The replaced line uses the key as passed in, not the spelling found in the file.
            lines[i] = entry;
            done = true;
        } else if (!trimmed(lines[i]).empty()) {
            sectionEnd = i + 1;
        }
    }
    if (!done) {
        // No such section: it is appended at the end of the file, followed by the entry.
        if (sectionEnd == std::string::npos) {
            lines.push_back("[" + std::string(section) + "]");
            lines.push_back(entry);
        } else {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
        }
    }
    std::string text;
    // Every line, the last included, ends with CR LF.
    for (const std::string& l : lines)
        text += l + "\r\n";

    // Write beside the file and rename, so a reader never sees half a file.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        // The temporary name carries the process id, so two processes writing the same file use
        // separate copies; a failed open or flush leaves the original file untouched.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush())
            return false;
    }
    // If the rename fails, the temporary copy is removed and the original stays as it was.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace vb
