/*
 * Parses and rewrites INI text as plain strings. splitLines cuts the content into lines with their
 * offsets, sectionName and keyValue read each line, and forEachEntry walks the entries of every
 * section with a matching name. The file functions read a whole file under the unit lock shared
 * with files.cpp and run the pure IniLookup or IniUpdate on its text. Writers save the result
 * through QSaveFile. The offsets let updates splice the original text, so comments, unknown lines
 * and line endings stay as they were.
 */
#include "common/ini.h"

#include "common/files.h"
#include "common/text.h"
#include "unit_lock.h"

#include <QByteArray>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include <fstream>
#include <sstream>

namespace common {

namespace {

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters fold; bytes of 0x80 and above, such as CP949 lead and trail bytes,
        // must match exactly.
        if (x < 0x80 && y < 0x80) {
            if (std::tolower(x) != std::tolower(y))
                return false;
        } else if (x != y) {
            return false;
        }
    }
    return true;
}

struct Line
{
    size_t begin = 0;      // offset of the line in the content
    size_t end = 0;        // offset after the line terminator
    std::string_view text; // without the terminator
};

// "a\r\nb" gives {0,3,"a"} and {3,4,"b"}; a final newline adds no empty line.
std::vector<Line> splitLines(std::string_view content)
{
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        size_t stop = nl == std::string_view::npos ? content.size() : nl;
        size_t textEnd = stop;
        if (textEnd > pos && content[textEnd - 1] == '\r')
            --textEnd;
        lines.push_back(Line{pos, nl == std::string_view::npos ? content.size() : nl + 1,
                             content.substr(pos, textEnd - pos)});
        pos = stop + 1;
    }
    return lines;
}

// Windows trims blanks and tabs around keys and values, nothing else: a value
// may start with a control character (the BIN table starts with STX).
std::string TrimBlanks(std::string_view t)
{
    size_t b = 0, e = t.size();
    while (b < e && (t[b] == ' ' || t[b] == '\t'))
        ++b;
    while (e > b && (t[e - 1] == ' ' || t[e - 1] == '\t' || t[e - 1] == '\r'))
        --e;
    return std::string(t.substr(b, e - b));
}

// "[name]" (blanks around allowed; anything after "]" ignored, as Windows does).
bool sectionName(std::string_view line, std::string* name)
{
    const std::string t = TrimBlanks(line);
    // The name lies between "[" and the first "]", trimmed: " [ Main ] x" gives "Main", and "[]"
    // gives an empty name.
    if (t.empty() || t[0] != '[')
        return false;
    const size_t close = t.find(']');
    if (close == std::string::npos)
        return false;
    *name = TrimBlanks(std::string_view(t).substr(1, close - 1));
    return true;
}

bool keyValue(std::string_view line, std::string* key, std::string* value)
{
    const std::string t = TrimBlanks(line);
    // Lines starting with ";" or "#" are comments and never entries, even inside a matching
    // section.
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return false;
    // Split at the first "=", so a value may contain "=": "k = a=b" gives key "k" and value "a=b".
    const size_t eq = t.find('=');
    if (eq == std::string::npos)
        return false;
    *key = TrimBlanks(std::string_view(t).substr(0, eq));
    std::string v = TrimBlanks(std::string_view(t).substr(eq + 1));
    // Windows drops one pair of quotes around a value.
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
        v = v.substr(1, v.size() - 2);
    *value = std::move(v);
    return true;
}

// Calls fn(line, key, value) for each entry of the sections named `section`;
// fn returns true to stop. Returns true when fn stopped the walk.
template <typename Fn> bool forEachEntry(std::string_view content, std::string_view section, Fn fn)
{
    bool inSection = false;
    std::string name, k, v;
    for (const Line& line : splitLines(content)) {
        if (sectionName(line.text, &name)) {
            // Reset at each header, so entries of every section with this name are visited in file
            // order; lines before the first header belong to no section.
            inSection = iequals(name, section);
            continue;
        }
        if (inSection && keyValue(line.text, &k, &v) && fn(line, k, v))
            return true;
    }
    return false;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool writeFileAtomic(const std::string& path, const std::string& content)
{
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        ForceDirectories(path.substr(0, slash));
    // Checked before QSaveFile creates anything, so only a file that did not exist before gets
    // owner-only permissions.
    const bool created = !QFileInfo::exists(QString::fromStdString(path));
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // A new settings file is the owner's alone, whatever the umask.
    if (created)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A short write cancels the save and leaves the old file in place; commit replaces the file
    // only when everything was written.
    if (f.write(content.data(), static_cast<qint64>(content.size())) != static_cast<qint64>(content.size())) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

bool unsafeText(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace

std::string IniPath(std::string_view file)
{
    // Checked before backslashes are converted, so "SETUP.INI" maps to "setup.ini" in the program
    // folder.
    if (iequals(file, "setup.ini"))
        return ProgramPath("setup.ini");
    std::string f(file);
    for (char& c : f)
        if (c == '\\')
            c = '/';
    if (!f.empty() && f[0] == '/')
        return f;
    return ProgramPath(f);
}

bool IniLookup(std::string_view content, std::string_view section, std::string_view key, std::string* value)
{
    // The first match wins; a later duplicate key, in the same or a repeated section, is not seen.
    return forEachEntry(content, section, [&](const Line&, const std::string& k, const std::string& v) {
        if (!iequals(k, key))
            return false;
        *value = v;
        return true;
    });
}

std::string IniUpdate(std::string_view content, std::string_view section, std::string_view key,
                      std::string_view value)
{
    // New lines follow the file's style: CR LF when the text has any or is empty, otherwise LF.
    const std::string eol = content.find("\r\n") != std::string_view::npos || content.empty() ? "\r\n" : "\n";
    const std::string newLine = std::string(key) + "=" + std::string(value);
    const auto lines = splitLines(content);
    bool inSection = false, found = false;
    size_t insertAt = std::string::npos; // after the last key line of the section
    std::string name, k, v;
    for (const Line& line : lines) {
        if (sectionName(line.text, &name)) {
            // Only the first matching section is updated; a later section with the same name is
            // left untouched.
            if (inSection)
                break; // left the first matching section
            inSection = iequals(name, section);
            if (inSection) {
                found = true;
                insertAt = line.end;
            }
            continue;
        }
        if (!inSection)
            continue;
        // The old line is replaced only up to its text end, so its terminator stays, and the key
        // takes the caller's case: "k=1\r\n" set as "K" to 2 becomes "K=2\r\n".
        if (keyValue(line.text, &k, &v) && iequals(k, key)) {
            std::string out(content.substr(0, line.begin));
            out += newLine;
            out += content.substr(line.begin + line.text.size());
            return out;
        }
        // Blank lines do not move the insertion point, so a new key lands after the section's last
        // nonblank line (comments count) and before any blank separator.
        if (!TrimBlanks(line.text).empty())
            insertAt = line.end;
    }
    std::string out(content);
    if (found) {
        std::string ins = newLine + eol;
        // When the section ends the file without a terminator, a line break goes in first.
        if (insertAt > 0 && out[insertAt - 1] != '\n')
            ins = eol + ins;
        out.insert(insertAt, ins);
        return out;
    }
    // With no matching section, a new one is appended at the end, after an unterminated last line
    // is completed.
    if (!out.empty() && out.back() != '\n')
        out += eol;
    out += "[" + std::string(section) + "]" + eol + newLine + eol;
    return out;
}

std::string IniReadString(std::string_view section, std::string_view key, std::string_view file,
                          std::string_view fallback)
{
    std::string content;
    {
        std::lock_guard lock(detail::unitLock());
        content = readFile(IniPath(file));
    }
    std::string value;
    if (IniLookup(content, section, key, &value))
        return value;
    // A missing file or key gives fallback; a key present with an empty value gives an empty text.
    return std::string(fallback);
}

bool IniWriteString(std::string_view section, std::string_view key, std::string_view value,
                    std::string_view file)
{
    // A line break would split the entry and corrupt the file for every reader.
    if (section.empty() || key.empty() || unsafeText(section) || unsafeText(key) || unsafeText(value) ||
        key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos)
        return false;
    // The read and the write happen under one hold of the lock, so another writer in this process
    // cannot slip between them and lose its update.
    const std::string path = IniPath(file);
    std::lock_guard lock(detail::unitLock());
    const std::string content = readFile(path);
    return writeFileAtomic(path, IniUpdate(content, section, key, value));
}

bool IniDeleteKey(std::string_view section, std::string_view key, std::string_view file)
{
    const std::string path = IniPath(file);
    std::lock_guard lock(detail::unitLock());
    const std::string content = readFile(path);
    bool ok = true;
    // Removes only the first matching line, terminator included. A missing key or an unreadable
    // file leaves ok true, so the call reports success without writing.
    forEachEntry(content, section, [&](const Line& line, const std::string& k, const std::string&) {
        if (!iequals(k, key))
            return false;
        ok = writeFileAtomic(path, content.substr(0, line.begin) + content.substr(line.end));
        return true;
    });
    return ok;
}

std::vector<std::string> IniSectionList(std::string_view file)
{
    std::string content;
    {
        std::lock_guard lock(detail::unitLock());
        content = readFile(IniPath(file));
    }
    std::vector<std::string> out;
    std::string name;
    for (const Line& line : splitLines(content))
        if (sectionName(line.text, &name))
            out.push_back(name);
    return out;
}

std::string IniSections(std::string_view file)
{
    std::string out;
    for (const auto& s : IniSectionList(file))
        out += s + "\r\n";
    return out;
}

std::vector<std::string> IniKeys(std::string_view section, std::string_view file)
{
    std::string content;
    {
        std::lock_guard lock(detail::unitLock());
        content = readFile(IniPath(file));
    }
    std::vector<std::string> out;
    forEachEntry(content, section, [&](const Line&, const std::string& k, const std::string&) {
        out.push_back(k);
        return false;
    });
    return out;
}

} // namespace common
