// The registry stand-in on SQLite. Every key that exists has a row in `regkey`
// (parents are created with their children, as the Windows registry does);
// values live in `regvalue`. Lookups use the folded spelling of a key or value
// name (ASCII lower case, no leading, trailing or doubled backslashes); the
// spelling a key or value was first created with is kept for listing.

#include "platform/registry.h"

#include "platform/paths.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Used both as SQLite's busy timeout and as the deadline for switching to WAL.
constexpr int kBusyTimeoutMs = 5000;

// Both tables key on folded spellings, so lookups ignore case, while spelling keeps the first form
// seen, for listing. A value's keyfold is the fold of its key path.
const char* const kSchema = "CREATE TABLE IF NOT EXISTS regkey("
                            " root INTEGER NOT NULL, fold BLOB NOT NULL, spelling BLOB NOT NULL,"
                            " PRIMARY KEY(root, fold));"
                            "CREATE TABLE IF NOT EXISTS regvalue("
                            " root INTEGER NOT NULL, keyfold BLOB NOT NULL, fold BLOB NOT NULL,"
                            " spelling BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
                            " PRIMARY KEY(root, keyfold, fold));";

// Accepts only the five roots, 1 to 5; any other cast value is refused before the store is
// touched.
bool validRoot(RegRoot root)
{
    int r = static_cast<int>(root);
    return r >= static_cast<int>(RegRoot::ClassesRoot) && r <= static_cast<int>(RegRoot::CurrentConfig);
}

// Key path without leading, trailing or repeated backslashes; spelling kept.
std::string normalKey(std::string_view key)
{
    // A backslash is dropped when it would start the result or follow another backslash; then one
    // trailing backslash is removed. Example: "\Software\\Pexa\" becomes "Software\Pexa".
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Only ASCII letters fold: bytes of CP949 characters stay as they are.
std::string fold(std::string_view s)
{
    // Folding keeps the length, so an offset into a fold also holds in its spelling.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Owns one prepared statement.
class Stmt final
{
public:
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_st, nullptr); }
    ~Stmt() { sqlite3_finalize(m_st); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return m_rc == SQLITE_OK && m_st; }
    int prepareCode() const { return m_rc; }
    Stmt& bind(int i, int v)
    {
        sqlite3_bind_int(m_st, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as fold(...) may be gone
    // before step() runs, as it is in values().
    Stmt& bind(int i, std::string_view v)
    {
        // An empty blob must still be a blob, not NULL.
        sqlite3_bind_blob(m_st, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    int step() { return sqlite3_step(m_st); }
    // A NULL column or a zero-length blob gives an empty string.
    std::string blob(int col) const
    {
        const void* p = sqlite3_column_blob(m_st, col);
        int n = sqlite3_column_bytes(m_st, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    int integer(int col) const { return sqlite3_column_int(m_st, col); }

private:
    sqlite3_stmt* m_st = nullptr;
    int m_rc = SQLITE_ERROR;
};

} // namespace

// open() fills path, db and error. The mutex serializes the public calls of one Registry, which
// share db and error.
struct Registry::Impl
{
    std::string path;
    sqlite3* db = nullptr;
    std::string error;
    std::mutex mutex;

    // Keeps only the latest failure. SQLite's own message is added when the connection has an
    // error code set.
    void fail(const std::string& what)
    {
        error = "registry store " + path + ": " + what;
        if (db && sqlite3_errcode(db) != SQLITE_OK)
            error += ": " + std::string(sqlite3_errmsg(db));
    }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Switching to WAL needs the store to itself for a moment; another
    // program opening it at the same time makes that fail with "busy".
    bool walMode()
    {
        // Retries every 10 ms for up to kBusyTimeoutMs. Any error other than busy or locked ends
        // the loop at once.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        while (true) {
            int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                return true;
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool open()
    {
        // Parent folder of the store: "/home/u/.config/pexa/registry.db" gives
        // "/home/u/.config/pexa". A path without a '/', or directly under "/", has no folder to
        // create.
        std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        if (!parent.empty() && !forceDirectories(parent, 0700)) {
            error =
                "registry store " + path + ": cannot create folder " + parent + ": " + std::strerror(errno);
            return false;
        }
        // The file is created owner-only before SQLite sees it, so it never
        // exists with wider rights, even for a moment.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "registry store " + path + ": cannot open: " + std::strerror(errno);
            return false;
        }
        struct stat st = {};
        // A folder, device or other non-regular file at the path is refused. An existing regular
        // store with any group or other bits is narrowed to 0600.
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (regular && (st.st_mode & 077) != 0)
            fchmod(fd, 0600);
        ::close(fd);
        if (!regular) {
            error = "registry store " + path + ": not a regular file";
            return false;
        }
        // The file already exists, so no create flag is passed. FULLMUTEX puts the connection in
        // SQLite's serialized threading mode.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
            SQLITE_OK) {
            fail("cannot open");
            return false;
        }
        // Lock waits, such as for another program's write, retry for up to 5 s before failing with
        // busy.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Write-ahead logging keeps every write short (no journal file to
        // create and sync each time), so programs writing at once take turns
        // quickly. A power cut may lose the last writes, never the store, much
        // as the Windows registry flushes lazily.
        if (!walMode()) {
            fail("cannot read");
            return false;
        }
        // Under WAL, NORMAL syncs at checkpoints rather than on every commit. Its result is not
        // checked.
        exec("PRAGMA synchronous=NORMAL");
        // A damaged file shows itself on the first read of its header.
        if (!exec("BEGIN IMMEDIATE")) {
            fail("cannot read");
            return false;
        }
        // Creating the tables inside BEGIN IMMEDIATE makes two programs opening a new store at
        // once take turns.
        if (!exec(kSchema)) {
            fail("cannot read");
            exec("ROLLBACK");
            return false;
        }
        if (!exec("COMMIT")) {
            fail("cannot write");
            exec("ROLLBACK");
            return false;
        }
        return true;
    }

    // Creates the key and every parent that is missing; inside a transaction.
    bool createKey(RegRoot root, const std::string& key)
    {
        // Inserts the prefix up to each backslash, then the whole key; INSERT OR IGNORE keeps a
        // key's first spelling. Example: "Software\Pexa\Foo" inserts "Software", then
        // "Software\Pexa", then the whole path. An empty key inserts the empty root row, which
        // subkeys skips.
        size_t pos = 0;
        while (true) {
            // The search resumes after the previous backslash. After normalKey a key never starts
            // with a backslash, so pos is 0 only on the first pass.
            pos = key.find('\\', pos == 0 ? 0 : pos + 1);
            std::string part = key.substr(0, pos);
            Stmt st(db, "INSERT OR IGNORE INTO regkey(root, fold, spelling) VALUES(?1, ?2, ?3)");
            if (!st.ok() ||
                st.bind(1, static_cast<int>(root)).bind(2, fold(part)).bind(3, part).step() != SQLITE_DONE)
                return false;
            if (pos == std::string::npos)
                return true;
        }
    }

    // Runs createKey and the value upsert in one BEGIN IMMEDIATE transaction, so if either fails,
    // nothing is left behind. Returns kRegKeyUnavailable for an invalid root, and kRegError when
    // the store is closed or any step fails.
    int writeValue(RegRoot root, std::string_view keyIn, std::string_view name, RegType type,
                   std::string_view data)
    {
        std::lock_guard lock(mutex);
        if (!db)
            return kRegError;
        if (!validRoot(root))
            return kRegKeyUnavailable;
        std::string key = normalKey(keyIn);
        if (!exec("BEGIN IMMEDIATE")) {
            fail("cannot write");
            return kRegError;
        }
        bool done = createKey(root, key);
        if (done) {
            // On a conflict only type and data change; the value name keeps the spelling it was
            // first written with.
            Stmt st(
                db,
                "INSERT INTO regvalue(root, keyfold, fold, spelling, type, data) VALUES(?1,?2,?3,?4,?5,?6)"
                " ON CONFLICT(root, keyfold, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
            done = st.ok() && st.bind(1, static_cast<int>(root))
                                      .bind(2, fold(key))
                                      .bind(3, fold(name))
                                      .bind(4, name)
                                      .bind(5, static_cast<int>(type))
                                      .bind(6, data)
                                      .step() == SQLITE_DONE;
        }
        if (!done || !exec("COMMIT")) {
            fail("cannot write");
            exec("ROLLBACK");
            return kRegError;
        }
        return kRegOk;
    }
};

// The default path is read once, here; a later change of PEXA_REGISTRY or XDG_CONFIG_HOME does not
// move a store that is already open.
Registry::Registry() : Registry(registryPath()) {}

Registry::Registry(std::string path) : m_impl(new Impl)
{
    m_impl->path = std::move(path);
    // On failure, any connection SQLite made is closed (closing a null handle does nothing) and db
    // is reset. ok() then reports false, and lastError() holds the reason.
    if (!m_impl->open()) {
        sqlite3_close(m_impl->db);
        m_impl->db = nullptr;
    }
}

Registry::~Registry()
{
    sqlite3_close(m_impl->db);
    delete m_impl;
}

bool Registry::ok() const
{
    return m_impl->db != nullptr;
}

const std::string& Registry::lastError() const
{
    return m_impl->error;
}

// The key path and the name are both folded, so "SOFTWARE\Pexa" and "software\pexa" find the same
// value. A missing value returns nullopt without touching lastError().
std::optional<RegValue> Registry::read(RegRoot root, std::string_view key, std::string_view name)
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->db || !validRoot(root))
        return std::nullopt;
    Stmt st(m_impl->db,
            "SELECT spelling, type, data FROM regvalue WHERE root = ?1 AND keyfold = ?2 AND fold = ?3");
    if (!st.ok()) {
        m_impl->fail("cannot read");
        return std::nullopt;
    }
    int rc = st.bind(1, static_cast<int>(root)).bind(2, fold(normalKey(key))).bind(3, fold(name)).step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            m_impl->fail("cannot read");
        return std::nullopt;
    }
    RegValue v;
    v.name = st.blob(0);
    v.type = static_cast<RegType>(st.integer(1));
    std::string data = st.blob(2);
    // Int32 data is decoded low byte first, the inverse of writeInt: bytes 01 02 00 00 give 513.
    // Missing bytes count as zero.
    if (v.type == RegType::Int32) {
        uint32_t u = 0;
        for (size_t i = 0; i < 4 && i < data.size(); ++i)
            u |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
        v.number = static_cast<int32_t>(u);
    } else {
        v.data = std::move(data);
    }
    return v;
}

int Registry::writeString(RegRoot root, std::string_view key, std::string_view name, std::string_view value)
{
    return m_impl->writeValue(root, key, name, RegType::String, value);
}

int Registry::writeInt(RegRoot root, std::string_view key, std::string_view name, int32_t value)
{
    // Stored as the four bytes of a Windows DWORD, low byte first.
    auto u = static_cast<uint32_t>(value);
    char b[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                 static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
    return m_impl->writeValue(root, key, name, RegType::Int32, std::string_view(b, 4));
}

int Registry::writeBinary(RegRoot root, std::string_view key, std::string_view name, std::string_view bytes)
{
    return m_impl->writeValue(root, key, name, RegType::Binary, bytes);
}

// Returns kRegKeyUnavailable also when no such value existed, judged by the count of rows the
// DELETE removed.
int Registry::deleteValue(RegRoot root, std::string_view key, std::string_view name)
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->db)
        return kRegError;
    if (!validRoot(root))
        return kRegKeyUnavailable;
    Stmt st(m_impl->db, "DELETE FROM regvalue WHERE root = ?1 AND keyfold = ?2 AND fold = ?3");
    if (!st.ok() ||
        st.bind(1, static_cast<int>(root)).bind(2, fold(normalKey(key))).bind(3, fold(name)).step() !=
            SQLITE_DONE) {
        m_impl->fail("cannot write");
        return kRegError;
    }
    return sqlite3_changes(m_impl->db) > 0 ? kRegOk : kRegKeyUnavailable;
}

int Registry::deleteKey(RegRoot root, std::string_view keyIn)
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->db)
        return kRegError;
    // The key is folded once, here, because the range bounds below compare raw bytes.
    std::string key = fold(normalKey(keyIn));
    // The root itself cannot be deleted.
    if (!validRoot(root) || key.empty())
        return kRegKeyUnavailable;
    Impl& d = *m_impl;
    if (!d.exec("BEGIN IMMEDIATE")) {
        d.fail("cannot write");
        return kRegError;
    }
    // The key and everything below it: folds equal to the key or starting with
    // key + '\'; ']' is the byte after '\', which bounds the range.
    std::string lo = key + "\\";
    // Example: key "a" gives the range from "a\" up to "a]". That range holds "a\b" and "a\b\c",
    // but not "ab", since 'b' sorts after ']'.
    std::string hi = key + "]";
    bool done = true;
    int removed = 0;
    for (const char* sql :
         {"DELETE FROM regvalue WHERE root = ?1 AND (keyfold = ?2 OR (keyfold >= ?3 AND keyfold < ?4))",
          "DELETE FROM regkey WHERE root = ?1 AND (fold = ?2 OR (fold >= ?3 AND fold < ?4))"}) {
        Stmt st(d.db, sql);
        done = done && st.ok() &&
               st.bind(1, static_cast<int>(root)).bind(2, key).bind(3, lo).bind(4, hi).step() == SQLITE_DONE;
        // Overwritten on each pass, so the result reflects the regkey delete: a key with no regkey
        // row reports kRegKeyUnavailable even when values were removed.
        removed = sqlite3_changes(d.db);
    }
    if (!done || !d.exec("COMMIT")) {
        d.fail("cannot write");
        d.exec("ROLLBACK");
        return kRegError;
    }
    return removed > 0 ? kRegOk : kRegKeyUnavailable;
}

bool Registry::keyExists(RegRoot root, std::string_view key)
{
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->db || !validRoot(root))
        return false;
    std::string k = fold(normalKey(key));
    // The empty path is the root itself, which exists for every valid root.
    if (k.empty())
        return true;
    Stmt st(m_impl->db, "SELECT 1 FROM regkey WHERE root = ?1 AND fold = ?2");
    return st.ok() && st.bind(1, static_cast<int>(root)).bind(2, k).step() == SQLITE_ROW;
}

// Value names are gathered under the lock, and each is then fetched through read(), which takes
// the mutex itself. std::mutex is not recursive, so those calls come after the lock scope ends. A
// value deleted in between is left out.
std::vector<RegValue> Registry::values(RegRoot root, std::string_view key)
{
    std::vector<RegValue> out;
    std::vector<std::string> names;
    {
        std::lock_guard lock(m_impl->mutex);
        if (!m_impl->db || !validRoot(root))
            return out;
        Stmt st(m_impl->db, "SELECT spelling FROM regvalue WHERE root = ?1 AND keyfold = ?2 ORDER BY fold");
        if (!st.ok())
            return out;
        st.bind(1, static_cast<int>(root)).bind(2, fold(normalKey(key)));
        while (st.step() == SQLITE_ROW)
            names.push_back(st.blob(0));
    }
    for (const auto& n : names)
        if (auto v = read(root, key, n))
            out.push_back(std::move(*v));
    return out;
}

// Lists direct children only. Example: for "a", the folds "a\b" and "a\c" give "b" and "c", while
// "a\b\x" is skipped as a grandchild. Names come from the stored spelling, cut at the same offset
// as the fold.
std::vector<std::string> Registry::subkeys(RegRoot root, std::string_view keyIn)
{
    std::vector<std::string> out;
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->db || !validRoot(root))
        return out;
    std::string key = fold(normalKey(keyIn));
    // lo is the prefix every child's fold starts with. For the root, lo is empty and the query
    // takes every non-empty fold; the grandchild test then keeps only the top-level keys.
    std::string lo = key.empty() ? std::string() : key + "\\";
    // Children of a key fold to key + '\' + name; ']' is the byte after '\'.
    Stmt st(m_impl->db,
            key.empty() ? "SELECT fold, spelling FROM regkey WHERE root = ?1 AND fold <> x'' ORDER BY fold"
                        : "SELECT fold, spelling FROM regkey WHERE root = ?1 AND fold > ?2 AND fold < ?3"
                          " ORDER BY fold");
    if (!st.ok())
        return out;
    st.bind(1, static_cast<int>(root));
    if (!key.empty())
        st.bind(2, lo).bind(3, key + "]");
    while (st.step() == SQLITE_ROW) {
        std::string f = st.blob(0);
        if (f.size() <= lo.size() || f.compare(0, lo.size(), lo) != 0)
            continue;
        if (f.find('\\', lo.size()) != std::string::npos)
            continue; // a grandchild
        std::string spelling = st.blob(1);
        out.push_back(spelling.substr(lo.size()));
    }
    return out;
}

// Each helper opens and closes its own Registry per call. A value of another type reads as empty.
std::string regReadString(RegRoot root, std::string_view key, std::string_view name)
{
    Registry reg;
    auto v = reg.read(root, key, name);
    return (v && v->type == RegType::String) ? v->data : std::string();
}

// Also 0 when the value exists with another type, so a stored 0 cannot be told apart from a
// missing value.
int32_t regReadInt(RegRoot root, std::string_view key, std::string_view name)
{
    Registry reg;
    auto v = reg.read(root, key, name);
    return (v && v->type == RegType::Int32) ? v->number : 0;
}

// Returns Registry's write code, which is kRegError when the store cannot be opened.
int regWriteString(RegRoot root, std::string_view key, std::string_view name, std::string_view value)
{
    Registry reg;
    return reg.writeString(root, key, name, value);
}

int regWriteInt(RegRoot root, std::string_view key, std::string_view name, int32_t value)
{
    Registry reg;
    return reg.writeInt(root, key, name, value);
}

int regWriteBinary(RegRoot root, std::string_view key, std::string_view name, std::string_view bytes)
{
    Registry reg;
    return reg.writeBinary(root, key, name, bytes);
}

} // namespace platform
