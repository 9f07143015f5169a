/*
 * Keeps the SQLite stores of the four card schemes. The constructor makes each scheme's Log, Sql
 * and DB folders and opens its database, creating the tables and indexes when the file was
 * missing. Each save cuts fixed 1-based fields out of a terminal reply with Slice. Where the
 * scheme has a key, it checks for an existing row, then inserts through exec, which binds every
 * value. Counts go through count and query and are written to the main log sink or to a dated
 * file. exec and query share one mutex and the per-scheme connections in m_stores; a scheme whose
 * open failed has no connection, so its statements return "database not open".
 */
#include "cardstore/CardStores.h"

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "platform/paths.h"
#include "storage/Sqlite.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

namespace cardstore {

namespace {

// printf-style formatting into a std::string. Output under 512 bytes comes straight from the stack
// buffer. For longer output, the first vsnprintf still returns the full length n, so the text is
// formatted again into n+1 bytes and the terminating NUL is cut off. A format error (n < 0) gives
// an empty string.
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first pass consumed the va_list, so it is started again before the second pass.
    va_start(ap, fmt);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// "hh:nn:ss.zzz" of the local clock.
std::string timeOfDay()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Milliseconds within the current second, taken from the same instant as the seconds so the
    // two agree.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared static one, so threads calling this at
    // once do not overwrite each other.
    localtime_r(&t, &tm);
    return format("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
}

// Local date as yyyymmdd. Every log and SQL log file name is built from it, so those files change
// with the local day.
std::string today()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    return format("%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Decimal digits as a number; 0 when the text (trimmed) is not one.
int64_t toNumber(std::string_view text)
{
    const std::string t = common::Trim(text);
    // The 18-character limit includes the sign, so the digits always fit in int64_t. Example: "
    // 0001500 " trims to "0001500" and gives 1500, while "12a", "-", an empty field or a 19-digit
    // text give 0.
    if (t.empty() || t.size() > 18)
        return 0;
    size_t i = 0;
    bool negative = false;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        i = 1;
        if (t.size() == 1)
            return 0;
    }
    int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return 0;
        v = v * 10 + (t[i] - '0');
    }
    return negative ? -v : v;
}

struct SchemeInfo
{
    const char* folder;
    const char* file;
};
// Folder and database file of each scheme, in the order of the Scheme enumerators. idx relies on
// that order to index both this table and m_stores.
constexpr SchemeInfo kSchemes[4] = {
    {"Tmoney", "TMDB01.db"},
    {"CashBee", "EBDB01.db"},
    {"Mybi", "MBDB01.db"},
    {"KRPlus", "KRDB01.db"},
};

// Turns the enumerator into an array index: 0 for Tmoney up to 3 for KRPlus.
int idx(Scheme s)
{
    return static_cast<int>(s);
}

// Table and index statements of each store, run once when its file is new.
const char* const kTmoneyDdl[] = {
    "CREATE TABLE TMCard (PKEY char(14) NOT NULL PRIMARY KEY, SENDYN char(1) NOT NULL DEFAULT 'N', "
    "YMD char(8) NOT NULL DEFAULT '', YYYY char(4) NOT NULL DEFAULT '', MM char(2) NOT NULL DEFAULT '', "
    "DD char(2) NOT NULL DEFAULT '', HH char(2) NOT NULL DEFAULT '', WEEK char(1) NOT NULL DEFAULT '', "
    "SENDTM char(14) NOT NULL DEFAULT '', TRGB char(3) NOT NULL DEFAULT '', CARDNO char(20) NOT NULL DEFAULT "
    "'', "
    "TRANSID char(20) NOT NULL DEFAULT '', AMT integer DEFAULT 0, TRLEN integer NOT NULL DEFAULT 0, "
    "TRDATA varchar(210) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxSendYn ON TMCard (SENDYN)",
    "CREATE TABLE TMOnLine (PKEY char(14) NOT NULL PRIMARY KEY, SENDYN char(1) NOT NULL DEFAULT 'N', "
    "YMD char(8) NOT NULL DEFAULT '', YYYY char(4) NOT NULL DEFAULT '', MM char(2) NOT NULL DEFAULT '', "
    "DD char(2) NOT NULL DEFAULT '', HH char(2) NOT NULL DEFAULT '', WEEK char(1) NOT NULL DEFAULT '', "
    "SENDTM char(14) NOT NULL DEFAULT '', TRGB char(1) NOT NULL DEFAULT '', CARDNO char(20) NOT NULL DEFAULT "
    "'', "
    "NTEP char(10) NOT NULL DEFAULT '', AMT integer DEFAULT 0, TRLEN integer NOT NULL DEFAULT 0, "
    "TRDATA varchar(500) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxOnLineSendYn ON TMOnLine (SENDYN)",
};

// Shared by EBCard and EBCardA, so the two tables have identical columns and EBSaveCard can choose
// between them by name alone.
#define EB_CARD_COLUMNS                                                                                      \
    "(PKEY char(14) NOT NULL PRIMARY KEY, SENDYN char(1) NOT NULL DEFAULT 'N', CANCEL char(1) NOT NULL "     \
    "DEFAULT 'N', YMD char(8) NOT NULL DEFAULT '', YYYY char(4) NOT NULL DEFAULT '', MM char(2) NOT NULL "   \
    "DEFAULT '', DD char(2) NOT NULL DEFAULT '', HH char(2) NOT NULL DEFAULT '', WEEK char(1) NOT NULL "     \
    "DEFAULT '', TRGB char(3) NOT NULL DEFAULT '', CARDNO char(20) NOT NULL DEFAULT '', SAMTRNO char(10) "   \
    "DEFAULT '', AMT integer DEFAULT 0, TRLEN integer NOT NULL DEFAULT 0, TRDATA char(600) NOT NULL "        \
    "DEFAULT "                                                                                               \
    "'')"

// trdata is pasted between string literals, so it must itself be a string literal holding the
// TRDATA type.
#define ONLINE_COLUMNS(trdata)                                                                               \
    "(PKEY char(14) NOT NULL PRIMARY KEY, SENDYN char(1) NOT NULL DEFAULT 'N', CMD integer DEFAULT 0, GCD "  \
    "integer DEFAULT 0, JCD integer DEFAULT 0, YMD char(8) NOT NULL DEFAULT '', YYYY char(4) NOT NULL "      \
    "DEFAULT '', MM char(2) NOT NULL DEFAULT '', DD char(2) NOT NULL DEFAULT '', HH char(2) NOT NULL "       \
    "DEFAULT '', WEEK char(1) NOT NULL DEFAULT '', SENDTM char(14) NOT NULL DEFAULT '', TRLEN integer NOT "  \
    "NULL DEFAULT 0, TRDATA " trdata " NOT NULL DEFAULT '')"

const char* const kCashBeeDdl[] = {
    "CREATE TABLE EBCard " EB_CARD_COLUMNS,
    "CREATE INDEX IdxEBCardSendYn ON EBCard (SENDYN)",
    "CREATE INDEX IdxEBCardFOriData ON EBCard (YMD, CARDNO, SAMTRNO, AMT, CANCEL, TRGB)",
    "CREATE TABLE EBCardA " EB_CARD_COLUMNS,
    "CREATE INDEX IdxEBCardASendYn ON EBCardA (SENDYN)",
    "CREATE INDEX IdxEBCardAFOriData ON EBCardA (YMD, CARDNO, SAMTRNO, AMT, CANCEL, TRGB)",
    "CREATE TABLE EBOnLine (PKEY char(14) NOT NULL PRIMARY KEY, SENDYN char(1) NOT NULL DEFAULT 'N', "
    "YMD char(8) NOT NULL DEFAULT '', YYYY char(4) NOT NULL DEFAULT '', MM char(2) NOT NULL DEFAULT '', "
    "DD char(2) NOT NULL DEFAULT '', HH char(2) NOT NULL DEFAULT '', WEEK char(1) NOT NULL DEFAULT '', "
    "SENDTM char(14) NOT NULL DEFAULT '', TRGB char(1) NOT NULL DEFAULT '', CARDNO char(20) NOT NULL DEFAULT "
    "'', "
    "NTEP char(10) NOT NULL DEFAULT '', AMT integer DEFAULT 0, TRLEN integer NOT NULL DEFAULT 0, "
    "TRDATA varchar(500) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxEBOnLineSendYn ON EBOnLine (SENDYN)",
    "CREATE TABLE EBTrans " ONLINE_COLUMNS("varchar(600)"),
    "CREATE INDEX IdxEBTransSendYn ON EBTrans (SENDYN, CMD, GCD, JCD)",
};

const char* const kMybiDdl[] = {
    "CREATE TABLE MYbiCard (PKEY integer PRIMARY KEY AUTOINCREMENT, YMD char(8) NOT NULL DEFAULT '', "
    "YYYY char(4) NOT NULL DEFAULT '', MM char(2) NOT NULL DEFAULT '', DD char(2) NOT NULL DEFAULT '', "
    "HH char(2) NOT NULL DEFAULT '', WEEK char(1) NOT NULL DEFAULT '', TRGB char(2) NOT NULL DEFAULT '', "
    "CANCEL char(1) NOT NULL DEFAULT 'N', SENDYN char(1) NOT NULL DEFAULT 'N', CARDNO char(10) NOT NULL "
    "DEFAULT '', AMT integer DEFAULT 0, TRDATA varchar(200) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxCard ON MYbiCard (YMD, TRGB, CANCEL, CARDNO, AMT)",
    "CREATE TABLE MYbiTran (PKEY integer PRIMARY KEY AUTOINCREMENT, TRTIME char(12) NOT NULL DEFAULT '', "
    "TRGB char(2) NOT NULL DEFAULT '', SENDYN char(1) NOT NULL DEFAULT 'N', TRLEN integer NOT NULL DEFAULT "
    "0, "
    "TRDATA varchar(200) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxTran ON MYbiTran (TRTIME)",
};

const char* const kKRPlusDdl[] = {
    "CREATE TABLE KRTran (PKEY integer PRIMARY KEY AUTOINCREMENT, TRTIME char(12) NOT NULL DEFAULT '', "
    "TRGB char(2) NOT NULL DEFAULT '', SENDYN char(1) NOT NULL DEFAULT 'N', TRLEN integer NOT NULL DEFAULT "
    "0, "
    "TRDATA varchar(400) NOT NULL DEFAULT '')",
    "CREATE INDEX IdxTran ON KRTran (TRTIME)",
    "CREATE TABLE KROnLine " ONLINE_COLUMNS("varchar(600)"),
    "CREATE INDEX IdxOnLineSendYN ON KROnLine (SENDYN)",
};

// Copies a static array of statements into a vector, so ddlOf can return any of the four arrays
// through one type.
template <size_t N> std::vector<const char*> list(const char* const (&a)[N])
{
    return std::vector<const char*>(a, a + N);
}

// The returned pointers refer to the static arrays above and outlive the vector. A value outside
// the four enumerators gives no statements.
std::vector<const char*> ddlOf(Scheme s)
{
    switch (s) {
    case Scheme::Tmoney:
        return list(kTmoneyDdl);
    case Scheme::CashBee:
        return list(kCashBeeDdl);
    case Scheme::Mybi:
        return list(kMybiDdl);
    case Scheme::KRPlus:
        return list(kKRPlusDdl);
    }
    return {};
}

// A file that exists but cannot be opened for reading counts as missing here, so openStore would
// treat it as new.
bool fileExists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

} // namespace

// Slice("ABCDE", 4, 5) gives "DE"; Slice("ABCDE", 6, 1) and Slice(x, 0, n) give empty. The view
// points into data and is valid only as long as data is.
std::string_view Slice(std::string_view data, size_t from, size_t length)
{
    if (from == 0 || from > data.size())
        return {};
    return data.substr(from - 1, length);
}

std::string WeekDigit(std::string_view ymd)
{
    using namespace std::chrono;
    // Eight digits are required, so toNumber below never meets a sign or a space.
    if (ymd.size() != 8)
        return {};
    for (char c : ymd)
        if (c < '0' || c > '9')
            return {};
    const int y = static_cast<int>(toNumber(ymd.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(toNumber(ymd.substr(4, 2)));
    const unsigned d = static_cast<unsigned>(toNumber(ymd.substr(6, 2)));
    // ok() rejects month 0 or 13 and any day past the end of its month, such as the 29th of
    // February in a non-leap year.
    const year_month_day date{year{y}, month{m}, day{d}};
    if (!date.ok())
        return {};
    // c_encoding gives 0 for Sunday up to 6 for Saturday, so '1' + wd yields "1" for Sunday and
    // "7" for Saturday.
    const unsigned wd = weekday{sys_days{date}}.c_encoding(); // 0 = Sunday
    return std::string(1, static_cast<char>('1' + wd));
}

// One parameter value for a prepared statement, either text or integer. The text is a view that
// owns nothing, so a list of Binds must be used within the full expression that builds it. The
// calls below do this, even with temporaries such as WeekDigit(ymd).
struct CardStores::Bind
{
    enum Kind { Text, Int } kind;
    std::string_view text;
    int64_t number;
    Bind(std::string_view t) : kind(Text), text(t), number(0) {}
    Bind(const std::string& t) : kind(Text), text(t), number(0) {}
    Bind(const char* t) : kind(Text), text(t), number(0) {}
    Bind(int64_t n) : kind(Int), text(), number(n) {}
    Bind(int n) : kind(Int), text(), number(n) {}
    Bind(size_t n) : kind(Int), text(), number(static_cast<int64_t>(n)) {}
};

// Owns one scheme's connection. A slot of m_stores stays null until openStore places a store
// there.
struct CardStores::Store
{
    storage::sqlite::Connection db;
};

CardStores::CardStores(std::string baseFolder) : m_base(std::move(baseFolder))
{
    // Trailing slashes are stripped so the "/" joins in schemeFolder give single separators; a
    // lone "/" is kept.
    while (m_base.size() > 1 && m_base.back() == '/')
        m_base.pop_back();
    // The default pause blocks the calling thread; setSleep can replace it.
    m_sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    for (Scheme s : {Scheme::Tmoney, Scheme::CashBee, Scheme::Mybi, Scheme::KRPlus}) {
        const std::string folder = schemeFolder(s);
        // The folders are made before openStore, so the DB file and the logs it writes have
        // somewhere to go.
        for (const char* sub : {"/Log", "/Sql", "/DB"})
            platform::forceDirectories(folder + sub);
        // A failed open leaves only this scheme's slot empty; the other schemes are still opened.
        openStore(s);
    }
}

CardStores::~CardStores() = default;

std::string CardStores::schemeFolder(Scheme s) const
{
    return m_base + "/" + kSchemes[idx(s)].folder;
}

std::string CardStores::databasePath(Scheme s) const
{
    return schemeFolder(s) + "/DB/" + kSchemes[idx(s)].file;
}

std::string CardStores::sqlLogPath(Scheme s) const
{
    // The date is read on every call, so each local day writes to its own SQL log file.
    return schemeFolder(s) + "/Sql/Sql" + today() + ".txt";
}

std::string CardStores::logPath(Scheme s) const
{
    return schemeFolder(s) + "/Log/log" + today() + ".txt";
}

bool CardStores::isOpen(Scheme s) const
{
    return db(s) != nullptr;
}

const storage::sqlite::Connection* CardStores::db(Scheme s) const
{
    const auto& st = m_stores[idx(s)];
    // Returns null both when no store was placed and when the stored connection is not open, so
    // each statement path needs only this one check.
    return st && st->db.IsOpen() ? &st->db : nullptr;
}

void CardStores::setMainLog(std::function<void(const std::string&)> sink)
{
    // An empty sink is accepted and makes count fall back to the dated VCL log file.
    m_mainLog = std::move(sink);
}

void CardStores::setSleep(std::function<void(int)> sleep)
{
    // An empty function is ignored and the current pause is kept, so m_sleep stays callable.
    if (sleep)
        m_sleep = std::move(sleep);
}

void CardStores::storeLog(Scheme s, const std::string& line)
{
    common::WriteLog(line, logPath(s));
}

void CardStores::sqlLog(Scheme s, const std::string& line)
{
    common::WriteLog(line, sqlLogPath(s));
}

void CardStores::openStore(Scheme s)
{
    auto store = std::make_unique<Store>();
    const std::string path = databasePath(s);
    // Checked before Open, so whether the file was absent beforehand decides if the schema is
    // made.
    const bool isNew = !fileExists(path);
    try {
        // On failure the error goes to the store log and the function returns before the store is
        // placed. m_stores then keeps a null slot and isOpen reports false.
        if (auto opened = store->db.Open(path, 5000); !opened) {
            storeLog(
                s, format("[%s][TMMakeTable    ][Except][%s]", timeOfDay().c_str(), opened.error().c_str()));
            return;
        }
        if (isNew) {
            // One transaction for the whole schema: one write to disk instead of one per statement.
            (void)store->db.Exec("BEGIN");
            // A failing statement is written to both logs and the loop goes on with the next one;
            // COMMIT still runs afterwards.
            for (const char* ddl : ddlOf(s)) {
                sqlLog(s, format("[%s][SqlExec        ][%s]", timeOfDay().c_str(), ddl));
                if (auto done = store->db.Exec(ddl); !done) {
                    const std::string& text = done.error();
                    sqlLog(s, format("[%s][SqlExec        ][Err:%s]", timeOfDay().c_str(), text.c_str()));
                    storeLog(s,
                             format("[%s][TMMakeTable    ][Except][%s]", timeOfDay().c_str(), text.c_str()));
                }
            }
            (void)store->db.Exec("COMMIT");
        }
    } catch (const std::exception& e) {
        // After an exception the store is still placed below, and db() decides from IsOpen whether
        // it is used.
        storeLog(s, format("[%s][TMMakeTable    ][Except][%s]", timeOfDay().c_str(), e.what()));
    }
    m_stores[idx(s)] = std::move(store);
}

void CardStores::bindAll(storage::sqlite::Statement& st, const std::vector<Bind>& binds)
{
    for (size_t i = 0; i < binds.size(); ++i) {
        const Bind& b = binds[i];
        // SQLite numbers parameters from 1, so the first Bind fills the first "?".
        const int n = static_cast<int>(i) + 1;
        if (b.kind == Bind::Int)
            st.Bind(n, b.number);
        else
            st.Bind(n, b.text);
    }
}

common::Expected<void> CardStores::exec(Scheme s, const std::string& sql, const std::vector<Bind>& binds)
{
    // The lock is held from logging through the step, so the statements of the four stores never
    // interleave and the log lines follow the order in which they run.
    std::lock_guard<std::mutex> lock(m_dbLock);
    // Every statement is logged, even one that then fails; the error follows as a second line.
    sqlLog(s, format("[%s][SqlExec        ][%s]", timeOfDay().c_str(), sql.c_str()));
    const storage::sqlite::Connection* handle = db(s);
    if (!handle) {
        sqlLog(s, format("[%s][SqlExec        ][Err:%s]", timeOfDay().c_str(), "database not open"));
        return common::unexpected("database not open");
    }
    storage::sqlite::Statement st(*handle, sql);
    bindAll(st, binds);
    // One step: the statements here are inserts.
    if (auto stepped = st.Step(); !stepped) {
        sqlLog(s, format("[%s][SqlExec        ][Err:%s]", timeOfDay().c_str(), stepped.error().c_str()));
        return common::unexpected(stepped.error());
    }
    return {};
}

common::Expected<int> CardStores::query(Scheme s, const std::string& sql, const std::vector<Bind>& binds)
{
    std::lock_guard<std::mutex> lock(m_dbLock);
    const storage::sqlite::Connection* handle = db(s);
    std::string error = "database not open";
    int rows = 0;
    if (handle) {
        storage::sqlite::Statement st(*handle, sql);
        bindAll(st, binds);
        // A count query answers with one row holding the count; any other
        // select is counted by stepping through its rows.
        const bool isCount = sql.rfind("SELECT COUNT(*)", 0) == 0;
        // For a count query, rows takes the value of the single row, e.g. 7; for any other select
        // it grows by one per row.
        const auto done = st.EachRow([&] { rows = isCount ? static_cast<int>(st.Int(0)) : rows + 1; });
        if (done)
            return rows;
        error = done.error();
    }
    // Unlike exec, a query is written to the SQL log only when it fails, with the error on the
    // line after it.
    sqlLog(s, format("[%s][SqlData        ][%s]", timeOfDay().c_str(), sql.c_str()));
    sqlLog(s, format("[%s][SqlData        ][Err:%s]", timeOfDay().c_str(), error.c_str()));
    return common::unexpected(std::move(error));
}

int CardStores::count(Scheme s, const std::string& sql, const char* fmt)
{
    // A failed query counts as 0, so the returned number cannot tell an error from an empty table;
    // the error itself is in the SQL log.
    const int n = query(s, sql, {}).value_or(0);
    // Every format string passed in takes the time first and the count second.
    const std::string text = format(fmt, timeOfDay().c_str(), n);
    if (m_mainLog)
        m_mainLog(text);
    else
        common::WriteLog(text, m_base + "/VCL/Log/log" + today() + ".txt");
    return n;
}

bool CardStores::TMSaveTranData(std::string_view data)
{
    const Scheme s = Scheme::Tmoney;
    try {
        // The 14 characters at positions 146-159 are the key; its first 10 give date and hour. A
        // reply shorter than 146 characters gives an empty key.
        const std::string pkey(Slice(data, 146, 14));
        // query and exec each take the lock on their own, so it is not held from this check to the
        // insert. The PRIMARY KEY on PKEY makes a second insert of the same key fail.
        const auto existing = query(s, "SELECT COUNT(*) FROM TMCard WHERE PKEY = ?", {pkey});
        if (!existing)
            return false;
        // An existing row counts as success, so a reply received twice is stored once.
        if (*existing > 0)
            return true;
        // At most 203 characters are kept: a 250-character reply gives a TRDATA and TRLEN of 203,
        // a 180-character one keeps all 180.
        const std::string_view trdata = Slice(data, 1, 203);
        const std::string ymd = pkey.substr(0, 8);
        // Values in column order: the key and its date parts, the week digit and an empty SENDTM.
        // From the reply come TRGB (113-115), CARDNO (83-102), TRANSID (8-22) and AMT (126-135); a
        // non-numeric AMT is stored as 0.
        return exec(s,
                    "INSERT INTO TMCard (PKEY, YMD, YYYY, MM, DD, HH, WEEK, SENDTM, TRGB, CARDNO, TRANSID, "
                    "AMT, "
                    "TRLEN, TRDATA) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {pkey, ymd, Slice(pkey, 1, 4), Slice(pkey, 5, 2), Slice(pkey, 7, 2), Slice(pkey, 9, 2),
                     WeekDigit(ymd), "", Slice(data, 113, 3), Slice(data, 83, 20), Slice(data, 8, 15),
                     toNumber(Slice(data, 126, 10)), trdata.size(), trdata})
            .has_value();
    } catch (const std::exception& e) {
        storeLog(s, format("[%s][TMSaveTranData ][Ecept][%s]", timeOfDay().c_str(), e.what()));
        return false;
    }
}

bool CardStores::mybiSave(std::string_view data, bool refund)
{
    const Scheme s = Scheme::Mybi;
    try {
        // Pay and refund replies place their fields differently: TRGB at 17-18 or 29-30, CARDNO at
        // 40-49 or 31-40, AMT at 74-80 or 65-71. The kept TRDATA is at most 183 or 151 characters.
        const std::string_view trgb = refund ? Slice(data, 29, 2) : Slice(data, 17, 2);
        const std::string_view cardNo = refund ? Slice(data, 31, 10) : Slice(data, 40, 10);
        const int64_t amount = toNumber(refund ? Slice(data, 65, 7) : Slice(data, 74, 7));
        const std::string_view trdata = Slice(data, 1, refund ? 151 : 183);
        // Both kinds start with a yyyymmddhh timestamp in the first 10 characters; its first 14
        // characters go to TRTIME below.
        const std::string ymd(Slice(data, 1, 8));
        // There is no duplicate check here, so every call adds a row to each table. The two
        // inserts are separate statements: if the second fails, the MYbiCard row stays.
        const auto card = exec(s,
                               "INSERT INTO MYbiCard (YMD, YYYY, MM, DD, HH, WEEK, TRGB, CARDNO, AMT) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               {ymd, Slice(data, 1, 4), Slice(data, 5, 2), Slice(data, 7, 2),
                                Slice(data, 9, 2), WeekDigit(ymd), trgb, cardNo, amount});
        if (!card)
            return false;
        const auto tran = exec(s, "INSERT INTO MYbiTran (TRTIME, TRGB, TRLEN, TRDATA) VALUES (?, ?, ?, ?)",
                               {Slice(data, 1, 14), trgb, trdata.size(), trdata});
        if (!tran)
            return false;
        // The pause runs only after both inserts succeed, and it blocks the caller for its whole
        // length.
        m_sleep(1000);
        return true;
    } catch (const std::exception& e) {
        storeLog(s, format(refund ? "[%s][MBSaveRefund   ][Except][%s]" : "[%s][MBSavePay      ][Except][%s]",
                           timeOfDay().c_str(), e.what()));
        return false;
    }
}

bool CardStores::MBSavePay(std::string_view data)
{
    return mybiSave(data, false);
}

bool CardStores::MBSaveRefund(std::string_view data)
{
    return mybiSave(data, true);
}

bool CardStores::EBSaveCard(std::string_view data, bool cancellation)
{
    const Scheme s = Scheme::CashBee;
    try {
        // Replies of 99 characters or fewer are refused. AMT starts at position 100, so at least
        // its first character is present.
        if (data.size() <= 99)
            return false;
        // The table name is concatenated because SQL cannot bind a name; it is only ever one of
        // these two literals.
        const std::string table = cancellation ? "EBCardA" : "EBCard";
        // The key is the 14 characters at 76-89; its first 10 give date and hour.
        const std::string pkey(Slice(data, 76, 14));
        const auto existing = query(s, "SELECT COUNT(*) FROM " + table + " WHERE PKEY = ?", {pkey});
        if (!existing)
            return false;
        if (*existing > 0)
            return true;
        const std::string ymd(Slice(data, 76, 8));
        // CARDNO (43-62) and SAMTRNO (181-190) are trimmed, and a reply shorter than 181
        // characters gets an empty SAMTRNO. The whole reply is kept as TRDATA, with its length as
        // TRLEN.
        const auto ok =
            exec(s,
                 "INSERT INTO " + table +
                     " (PKEY, YMD, YYYY, MM, DD, HH, WEEK, TRGB, CARDNO, SAMTRNO, AMT, TRLEN, TRDATA) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {pkey, ymd, Slice(data, 76, 4), Slice(data, 80, 2), Slice(data, 82, 2), Slice(data, 84, 2),
                  WeekDigit(ymd), Slice(data, 73, 3), common::Trim(Slice(data, 43, 20)),
                  common::Trim(Slice(data, 181, 10)), toNumber(Slice(data, 100, 10)), data.size(), data});
        if (!ok)
            return false;
        // The insert is confirmed by counting again and is true only when exactly one row with
        // this key is there. A failed recount gives 0 and so false.
        return query(s, "SELECT COUNT(*) FROM " + table + " WHERE PKEY = ?", {pkey}).value_or(0) == 1;
    } catch (const std::exception& e) {
        storeLog(s, format("[%s][EBSaveCard     ][Except][%s]", timeOfDay().c_str(), e.what()));
        return false;
    }
}

bool CardStores::KRSavePay(std::string_view data)
{
    const Scheme s = Scheme::KRPlus;
    try {
        // TRTIME, the 14 characters at 11-24, serves as the duplicate test here instead of a key.
        const std::string trtime(Slice(data, 11, 14));
        const auto existing = query(s, "SELECT COUNT(*) FROM KRTran WHERE TRTIME = ?", {trtime});
        // Unlike the other saves, a record that is already stored gives false, and so does a
        // failed query.
        if (!existing || *existing != 0)
            return false;
        // TRGB is taken from 35-36, and the whole reply is stored with its length.
        return exec(s, "INSERT INTO KRTran (TRTIME, TRGB, TRLEN, TRDATA) VALUES (?, ?, ?, ?)",
                    {trtime, Slice(data, 35, 2), data.size(), data})
            .has_value();
    } catch (const std::exception& e) {
        storeLog(s, format("[%s][KRSavePay      ][Except][%s]", timeOfDay().c_str(), e.what()));
        return false;
    }
}

bool CardStores::Save(std::string_view store, std::string_view kind, std::string_view data)
{
    // Names must match exactly, in upper case. TMONEY and KRPLUS ignore kind, so they save with
    // any kind, even an empty one.
    if (store == "TMONEY")
        return TMSaveTranData(data);
    if (store == "MYBI")
        return kind == "REFUND" ? MBSaveRefund(data) : kind == "PAY" ? MBSavePay(data) : false;
    if (store == "CASHBEE")
        return kind == "CANCEL" ? EBSaveCard(data, true) : kind == "PAY" ? EBSaveCard(data, false) : false;
    if (store == "KRPLUS")
        return KRSavePay(data);
    return false;
}

int CardStores::TMTransCount()
{
    return count(Scheme::Tmoney, "SELECT COUNT(*) FROM TMCard WHERE SENDYN = 'N'",
                 "[%s][TMTransCount   ][%d]");
}

int CardStores::TMOnLineCount()
{
    return count(Scheme::Tmoney, "SELECT COUNT(*) FROM TMOnLine WHERE SENDYN = 'N'",
                 "[%s][TMOnLineCount  ][%d]");
}

int CardStores::MBTransCount()
{
    return count(Scheme::Mybi, "SELECT COUNT(*) FROM MYbiTran WHERE SENDYN = 'N'",
                 "[%s][MBTransCount   ][MBTransCount : %d]");
}

int CardStores::EBTransCount()
{
    // UNION ALL keeps every row of both tables, so the count is their sum: 3 unsent rows in EBCard
    // and 2 in EBCardA give 5.
    return count(
        Scheme::CashBee,
        "SELECT COUNT(*) FROM (SELECT PKEY FROM EBCard WHERE SENDYN = 'N' UNION ALL SELECT PKEY FROM "
        "EBCardA WHERE SENDYN = 'N')",
        "[%s][EBTransCount   ][%d]");
}

int CardStores::EBTransCountA()
{
    // Counts the unsent rows of EBTrans, not of EBCardA.
    return count(Scheme::CashBee, "SELECT COUNT(*) FROM EBTrans WHERE SENDYN = 'N'",
                 "[%s][EBTransCountA  ][%d]");
}

int CardStores::KRTransCount()
{
    return count(Scheme::KRPlus, "SELECT COUNT(*) FROM KRTran WHERE SENDYN = 'N'",
                 "[%s][KRTransCount   ][KRTransCount : %d]");
}

int CardStores::KRON_TransCount()
{
    // Reads KROnLine, the second table of the KRPlus store, not KRTran.
    return count(Scheme::KRPlus, "SELECT COUNT(*) FROM KROnLine WHERE SENDYN = 'N'",
                 "[%s][TRON_TransCount][%d]");
}

std::string CardStores::EBCardChangeYN() const
{
    // EBSave.ini sits directly in the CashBee folder, not in DB. A missing file or key reads as
    // the empty default.
    const std::string v =
        common::IniReadString("DATA", "EBCardChange_YN", schemeFolder(Scheme::CashBee) + "/EBSave.ini", "");
    // The match is exact, so "y" or any other value gives "N".
    return v == "Y" ? "Y" : "N";
}

} // namespace cardstore
