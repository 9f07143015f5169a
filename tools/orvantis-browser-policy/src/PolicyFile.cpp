/*
 * Reads, edits and writes the JSON file that lists the local-network origins allowed for each
 * browser in kBrowsers, whose managed folders UnderRoot places below a chosen root. ReadPolicyFile
 * refuses links, oversized files and any content ParsePolicy does not accept, and returns no list
 * when the file is absent. AddOrigins or RemoveOrigins then compute the new list and report which
 * requested origins changed it. WritePolicyFile renders that list with RenderPolicy and swaps the
 * new file in at once, or deletes the file when the list is empty. Lists leaving ParsePolicy,
 * RenderPolicy and the two edit functions are sorted with duplicates dropped, so equal lists give
 * byte-equal files.
 */
#include "browserpolicy/PolicyFile.h"

#include <algorithm>
#include <array>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "common/origin.h"
#include "common/text.h"

namespace browserpolicy {
namespace {

using common::unexpected;

// Our file holds a few origins; anything much larger is not ours.
constexpr qint64 kMaxFileSize = 1 << 20;

// Each entry holds a short id, a display name and two absolute folders, the second being the
// managed-policy folder below the first.
constexpr std::array<Browser, 3> kBrowsers = {{
    {"chromium", "Chromium", "/etc/chromium", "/etc/chromium/policies/managed"},
    {"chrome", "Google Chrome", "/etc/opt/chrome", "/etc/opt/chrome/policies/managed"},
    {"edge", "Microsoft Edge", "/etc/opt/edge", "/etc/opt/edge/policies/managed"},
}};

// The browsers run as ordinary users: they must be able to enter the folders
// and read the file, whatever the administrator's umask.
constexpr QFileDevice::Permissions kFolderMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
// 0644: the owner may write, everyone may read.
constexpr QFileDevice::Permissions kFileMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Q and S convert between std::string and QString through UTF-8, the encoding
// QString::fromStdString and toStdString use.
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}
std::string S(const QString& s)
{
    return s.toStdString();
}

// Sorts first because std::unique drops only adjacent repeats: {"b","a","b"} gives {"a","b"}, and
// an empty list stays empty.
std::vector<std::string> SortedUnique(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Shared wording for every permission failure, naming the folder that lacks write permission.
std::string NotWritable(const QString& folder)
{
    return "cannot write in " + S(folder) + ": permission denied; run it with sudo";
}

// Creates the folders of `folder` below `root` that are missing, each 0755.
// Folders that exist already keep their mode: they are the system's.
common::Expected<void> MakeFolders(const QString& root, const QString& folder)
{
    // Walks one component at a time, so each new folder gets its mode before the next is made
    // below it. With root "/r" and folder "/etc/opt/chrome/policies/managed", "/r/etc" is checked
    // or made first, then "/r/etc/opt", and so on; SkipEmptyParts drops the empty part the leading
    // slash gives.
    QString path = QDir::cleanPath(root);
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        const QString parent = path;
        path = QDir::cleanPath(path + QLatin1Char('/') + part);
        const QFileInfo info(path);
        if (info.exists()) {
            if (!info.isDir())
                return unexpected(S(path) + " is not a folder");
            continue;
        }
        // The parent is checked first, so a lack of permission names the folder that blocks the
        // write, with the sudo advice, instead of a bare mkdir failure.
        if (!QFileInfo(parent).isWritable())
            return unexpected(NotWritable(parent));
        if (!QDir().mkdir(path))
            return unexpected("cannot create the folder " + S(path));
        // mkdir's mode is cut by the process umask, so the mode is set afterwards; under umask 077
        // the folder would otherwise be 0700 and closed to the browsers.
        if (!QFile::setPermissions(path, kFolderMode))
            return unexpected("cannot set the mode of the folder " + S(path));
    }
    return {};
}

} // namespace

// A view of the static table, valid for the whole run.
std::span<const Browser> Browsers()
{
    return kBrowsers;
}

// cleanPath collapses repeated separators: root "/tmp/t" with "/etc/chromium" gives
// "/tmp/t/etc/chromium", and root "/" gives "/etc/chromium".
std::string UnderRoot(const std::string& root, const std::string& path)
{
    return S(QDir::cleanPath(Q(root) + QLatin1Char('/') + Q(path)));
}

// Accepts only the shape RenderPolicy writes: one object whose sole key is kPolicyName, holding an
// array of strings that common::NormaliseOrigin accepts. The checks run in a fixed order, so the
// first failure decides the message.
common::Expected<std::vector<std::string>> ParsePolicy(std::string_view json)
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &error);
    // An empty or truncated text gives a null document; the offset tells where parsing stopped.
    if (doc.isNull())
        return unexpected("it is not valid JSON (" + S(error.errorString()) + " at offset " +
                          std::to_string(error.offset) + ")");
    if (!doc.isObject())
        return unexpected("it is not a JSON object");
    const QJsonObject object = doc.object();
    const QString key = QLatin1String(kPolicyName);
    // Any other key means the file holds policy a rewrite would drop; the key is escaped because
    // it goes into a message for the terminal.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != key)
            return unexpected("it holds the key \"" + common::EscapeControlChars(S(it.key())) +
                              "\", which this tool does not write");
    if (!object.contains(key))
        return unexpected(std::string("it holds no ") + kPolicyName + " list");
    if (!object.value(key).isArray())
        return unexpected(std::string(kPolicyName) + " is not a list");
    std::vector<std::string> origins;
    const QJsonArray list = object.value(key).toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        // Entries are numbered from 1 in messages, so the second element is "entry 2".
        const std::string entry = "entry " + std::to_string(i + 1) + " of " + kPolicyName;
        if (!list.at(i).isString())
            return unexpected(entry + " is not a text");
        // Each entry is normalised, so two spellings of one origin become equal and SortedUnique
        // keeps one; an empty array gives an empty list, not an error.
        auto origin = common::NormaliseOrigin(S(list.at(i).toString()));
        if (!origin)
            return unexpected(entry + " is not an origin this tool writes: " + origin.error());
        origins.push_back(*origin);
    }
    return SortedUnique(std::move(origins));
}

// QJsonDocument's Indented form ends with a newline, so the same origins always give the same
// bytes.
std::string RenderPolicy(std::vector<std::string> origins)
{
    QJsonArray list;
    for (const std::string& origin : SortedUnique(std::move(origins)))
        list.append(Q(origin));
    QJsonObject object;
    object.insert(QLatin1String(kPolicyName), list);
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

// Each requested origin, deduplicated and sorted, goes to unchanged if list holds it, else to
// changed and is appended. With list {b} and request {c,b,a,c}: changed {a,c}, unchanged {b},
// origins {a,b,c}.
Change AddOrigins(std::vector<std::string> list, const std::vector<std::string>& origins)
{
    Change change;
    for (const std::string& origin : SortedUnique(origins)) {
        const bool there = std::find(list.begin(), list.end(), origin) != list.end();
        (there ? change.unchanged : change.changed).push_back(origin);
        if (!there)
            list.push_back(origin);
    }
    change.origins = SortedUnique(std::move(list));
    return change;
}

// An origin counts as changed when list holds it; remove-erase then drops every copy, hand-written
// duplicates included. From {a,b,c}, removing {b,z} gives changed {b}, unchanged {z}, origins
// {a,c}.
Change RemoveOrigins(std::vector<std::string> list, const std::vector<std::string>& origins)
{
    Change change;
    for (const std::string& origin : SortedUnique(origins)) {
        const auto it = std::find(list.begin(), list.end(), origin);
        (it != list.end() ? change.changed : change.unchanged).push_back(origin);
        list.erase(std::remove(list.begin(), list.end(), origin), list.end());
    }
    change.origins = SortedUnique(std::move(list));
    return change;
}

// Gives an empty optional when no file exists, a list (possibly empty) when the file is ours, and
// otherwise an error that leaves the file untouched.
common::Expected<std::optional<std::vector<std::string>>> ReadPolicyFile(const std::string& path)
{
    const QFileInfo info(Q(path));
    // Writing through a link would change a file that is not ours.
    if (info.isSymLink())
        return unexpected(path + " is left as it is: it is a symbolic link, and this tool writes only a file "
                                 "of its own; remove the link, then run this again");
    // The link test comes first because exists() follows links: a dangling link reports as absent
    // and would be taken for no file, then written through.
    if (!info.exists())
        return std::optional<std::vector<std::string>>();
    QFile file(Q(path));
    if (info.isDir() || !file.open(QIODevice::ReadOnly))
        return unexpected("cannot read " + path + ": " +
                          (info.isDir() ? std::string("it is a folder") : S(file.errorString())));
    // Reading one byte past the limit tells an oversized file from one exactly at the limit
    // without reading it whole.
    const QByteArray content = file.read(kMaxFileSize + 1);
    if (content.size() > kMaxFileSize)
        return unexpected(path + " is left as it is: it is far larger than a file this tool writes");
    auto origins = ParsePolicy(std::string_view(content.constData(), static_cast<size_t>(content.size())));
    if (!origins)
        return unexpected(path + " is left as it is: " + origins.error() +
                          "; move it away or mend it by hand, then run this again");
    return std::optional<std::vector<std::string>>(std::move(*origins));
}

// An empty origins list deletes the file rather than leave an empty list; an absent file with no
// origins is success and creates nothing.
common::Expected<void> WritePolicyFile(const std::string& root, const std::string& folder,
                                       const std::vector<std::string>& origins)
{
    const QString dir = Q(UnderRoot(root, folder));
    const QString path = dir + QLatin1Char('/') + QLatin1String(kFileName);
    if (origins.empty()) {
        if (!QFileInfo::exists(path))
            return {};
        // Removing an entry needs write permission on the folder, not the file, so the folder is
        // checked to give the sudo message.
        if (!QFileInfo(dir).isWritable())
            return unexpected(NotWritable(dir));
        QFile file(path);
        if (!file.remove())
            return unexpected("cannot remove " + S(path) + ": " + S(file.errorString()));
        return {};
    }
    if (auto made = MakeFolders(Q(root), Q(folder)); !made)
        return made;
    // Checked again because MakeFolders leaves existing folders alone, and the managed folder may
    // exist read-only.
    if (!QFileInfo(dir).isWritable())
        return unexpected(NotWritable(dir));
    // QSaveFile writes a temporary file beside the target and renames it over the old one on
    // commit, so a reader sees either the old list or the new one.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return unexpected("cannot write " + S(path) + ": " + S(out.errorString()));
    const std::string content = RenderPolicy(origins);
    // The mode is set on the new file before it takes the old one's place, so
    // no browser ever finds the file unreadable.
    if (out.write(content.data(), static_cast<qint64>(content.size())) !=
            static_cast<qint64>(content.size()) ||
        !out.setPermissions(kFileMode)) {
        // The reason is read before cancelWriting, which discards the temporary file and leaves
        // the old file in place.
        const std::string why = S(out.errorString());
        out.cancelWriting();
        return unexpected("cannot write " + S(path) + ": " + why);
    }
    if (!out.commit())
        return unexpected("cannot write " + S(path) + ": " + S(out.errorString()));
    return {};
}

} // namespace browserpolicy
