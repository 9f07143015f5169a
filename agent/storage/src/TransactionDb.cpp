/*
 * Keeps the agent's transaction database behind one mutex-guarded SQLite connection held in Impl.
 * Each public method takes Impl::lock, builds a Statement on the connection, binds every value and
 * runs it. Errors are turned into DbError, which pairs the engine's message with the statement
 * text. TranLog rows move through kFields, a table of member pointers in column order, so inserts
 * and page reads bind and read all 37 columns by position. Make_DB (or Reopen) must run before the
 * other calls; until then they report "database is not open".
 */
#include "storage/TransactionDb.h"

#include "storage/Sqlite.h"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <utility>

namespace storage {

namespace {

// The table definitions. Column names, declared types and keys are what older
// installations have on disk; the history window and outside tools read them.
const char* const kCreateSign = "CREATE TABLE if not exists Sign ("
                                "seed Varchar (12) default '', "
                                "SignStr Varchar (3072) default '', "
                                "PRIMARY KEY (seed, SignStr))";
// Trlog holds one reply per skey; the primary key makes a second insert under the same key fail.
const char* const kCreateTrlog = "CREATE TABLE if not exists Trlog ("
                                 "skey Varchar (12) default '', "
                                 "trlog Varchar (3072) default '', "
                                 "PRIMARY KEY (skey))";
// Sign_New keys on seed alone, which lets InsertSign's "insert or replace" swap the stored
// signature.
const char* const kCreateSignNew = "CREATE TABLE if not exists Sign_New ("
                                   "seed Varchar (32) default '', "
                                   "SignStr Varchar (3072) default '', "
                                   "PRIMARY KEY (seed))";
// The history window reads TranLog by host date (the first six characters of
// HostTime) in HostTime order: this index serves its count and page queries.
const char* const kCreateTranLogHostDay =
    "CREATE INDEX if not exists TranLog_HostDay ON TranLog (substr(HostTime,1,6), HostTime)";
// Rows are keyed by terminal date and time (TRYMD, TRHMS), which MarkCancelled uses to find a row.
// Two rows at the same second collide.
const char* const kCreateTranLog = "CREATE TABLE if not exists TranLog ("
                                   "TRYMD Varchar (6) NOT NULL, "
                                   "TRHMS Varchar (6) NOT NULL, "
                                   "YYYY Varchar (4) default '', "
                                   "MM Varchar (2) default '', "
                                   "DD Varchar (2) default '', "
                                   "HH Varchar (2) default '', "
                                   "WEEK Varchar (3) default '', "
                                   "MakerCode Varchar (2) default '', "
                                   "TerminalCode Varchar (2) default '', "
                                   "Tid Varchar (7) default '', "
                                   "Installment Varchar (2) default '', "
                                   "Amount int default 0, "
                                   "Tax int default 0, "
                                   "Tip int default 0, "
                                   "CashType Varchar (12) default '', "
                                   "temporary Varchar (20) default '', "
                                   "WebMsg Varchar (20) default '', "
                                   "VAN Varchar (10) default '', "
                                   "ResultCode Varchar (4) default '', "
                                   "AcquirerCode Varchar (3) default '', "
                                   "HostTime Varchar (13) default '', "
                                   "ApprovalNumber Varchar (20) default '', "
                                   "CardType Varchar (4) default '', "
                                   "IssuerCode Varchar (3) default '', "
                                   "IssuerName Varchar (20) default '', "
                                   "MerchantNumber Varchar (15) default '', "
                                   "AcquirerName Varchar (20) default '', "
                                   "DisplayMsg Varchar (64) default '', "
                                   "TranNumber Varchar (12) default '', "
                                   "CardNumber Varchar (20) default '', "
                                   "DSCYN Varchar (1) default '', "
                                   "ExpansionField Varchar (50) default '', "
                                   "BusinessNumber Varchar (10) default '', "
                                   "DongleFlag Varchar (3) default '', "
                                   "CardFlag Varchar (4) default '', "
                                   "BonusAppNumber Varchar (20) default '', "
                                   "CancelFlag Varchar (20) default '', "
                                   "PRIMARY KEY (TRYMD, TRHMS))";

// Column list of TranLog in table order; inserts and the page query name every
// column, so a file upgraded with ALTER TABLE (new columns at the end) reads
// the same as a fresh one.
const char* const kTranLogColumns =
    "TRYMD, TRHMS, YYYY, MM, DD, HH, WEEK, MakerCode, TerminalCode, Tid, Installment, Amount, Tax, Tip, "
    "CashType, temporary, WebMsg, VAN, ResultCode, AcquirerCode, HostTime, ApprovalNumber, CardType, "
    "IssuerCode, IssuerName, MerchantNumber, AcquirerName, DisplayMsg, TranNumber, CardNumber, DSCYN, "
    "ExpansionField, BusinessNumber, DongleFlag, CardFlag, BonusAppNumber, CancelFlag";

// Must match the number of names in kTranLogColumns and the entries of kFields. Both loops below
// index kFields up to this count and bind or read position i + 1 or i.
constexpr int kTranLogColumnCount = 37;

// Binds and reads by position; one entry per column in table order.
struct Field
{
    // Exactly one of the two pointers is set. A null text pointer marks an integer column (Amount,
    // Tax, Tip).
    std::string TranLogRecord::*text = nullptr;
    int64_t TranLogRecord::*number = nullptr;
};

// Entry i is column i of kTranLogColumns. For example, entry 11 (Amount) is bound as parameter 12
// and read as result column 11.
const Field kFields[kTranLogColumnCount] = {
    {&TranLogRecord::TRYMD},
    {&TranLogRecord::TRHMS},
    {&TranLogRecord::YYYY},
    {&TranLogRecord::MM},
    {&TranLogRecord::DD},
    {&TranLogRecord::HH},
    {&TranLogRecord::WEEK},
    {&TranLogRecord::MakerCode},
    {&TranLogRecord::TerminalCode},
    {&TranLogRecord::Tid},
    {&TranLogRecord::Installment},
    {nullptr, &TranLogRecord::Amount},
    {nullptr, &TranLogRecord::Tax},
    {nullptr, &TranLogRecord::Tip},
    {&TranLogRecord::CashType},
    {&TranLogRecord::temporary},
    {&TranLogRecord::WebMsg},
    {&TranLogRecord::VAN},
    {&TranLogRecord::ResultCode},
    {&TranLogRecord::AcquirerCode},
    {&TranLogRecord::HostTime},
    {&TranLogRecord::ApprovalNumber},
    {&TranLogRecord::CardType},
    {&TranLogRecord::IssuerCode},
    {&TranLogRecord::IssuerName},
    {&TranLogRecord::MerchantNumber},
    {&TranLogRecord::AcquirerName},
    {&TranLogRecord::DisplayMsg},
    {&TranLogRecord::TranNumber},
    {&TranLogRecord::CardNumber},
    {&TranLogRecord::DSCYN},
    {&TranLogRecord::ExpansionField},
    {&TranLogRecord::BusinessNumber},
    {&TranLogRecord::DongleFlag},
    {&TranLogRecord::CardFlag},
    {&TranLogRecord::BonusAppNumber},
    {&TranLogRecord::CancelFlag},
};

using Result = common::Expected<void, DbError>;

// With no statement given, the log line carries only the message, as for "database is not open".
Result Fail(std::string message, std::string statement = {})
{
    return common::unexpected(DbError{std::move(message), std::move(statement)});
}

} // namespace

// Holds the state that every public method reaches under lock. The helpers below take no lock
// themselves: each caller already holds it.
struct TransactionDb::Impl
{
    // Mutable so that the const IsOpen and FileName can lock it.
    mutable std::mutex lock;
    sqlite::Connection db;
    std::string file;

    Result open()
    {
        // The database is one file that every part of the agent reaches
        // through this object; it is created when missing.
        if (auto opened = db.Open(file); !opened)
            return Fail(opened.error(), "open " + file);
        // A write-ahead log commits with one flush of the log file instead of
        // a rollback journal created, flushed and deleted around every row;
        // with synchronous FULL a committed row still survives a power cut.
        if (auto wal = db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !wal)
            return Fail(wal.error(), "journal mode of " + file);
        return {};
    }
    // Uses the statement's own text, with its "?" placeholders, as DbError::statement, so bound
    // values never reach the log.
    Result run(sqlite::Statement& st)
    {
        if (auto done = st.Run(); !done)
            return Fail(done.error(), st.Sql());
        return {};
    }
    Result exec(const std::string& sql)
    {
        sqlite::Statement st(db, sql);
        return run(st);
    }
    std::vector<std::string> columns(const std::string& table)
    {
        std::vector<std::string> out;
        sqlite::Statement st(db, "select name from pragma_table_info(?)");
        st.Bind(1, table);
        (void)st.EachRow([&] { out.push_back(st.Text(0)); });
        return out;
    }
    Result insertPair(const char* sql, const std::string& a, const std::string& b)
    {
        sqlite::Statement st(db, sql);
        st.Bind(1, a).Bind(2, b);
        return run(st);
    }
    // Keeps the first column of the last row seen. The queries passed in select by primary key, so
    // at most one row comes back. No match gives an empty string, which callers cannot tell apart
    // from a stored empty text.
    common::Expected<std::string> selectLast(const std::string& sql, const std::string& value)
    {
        sqlite::Statement st(db, sql);
        st.Bind(1, value);
        std::string last;
        if (auto done = st.EachRow([&] { last = st.Text(0); }); !done)
            return common::unexpected(done.error());
        return last;
    }
};

TransactionDb::TransactionDb() : m_impl(std::make_unique<Impl>()) {}

// Takes the lock so that a call running on another thread finishes before the handle is closed.
TransactionDb::~TransactionDb()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->db.Close();
}

// TranLog comes before its index, because CREATE INDEX needs the table. Each statement uses "if
// not exists", so running the list on an existing file changes nothing.
const std::vector<std::string>& TransactionDb::CreateStatements()
{
    static const std::vector<std::string> statements = {kCreateSign, kCreateTrlog, kCreateSignNew,
                                                        kCreateTranLog, kCreateTranLogHostDay};
    return statements;
}

Result TransactionDb::Make_DB(const std::string& file)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->db.Close();
    m_impl->file = file;
    std::error_code ec;
    // A failure to create the folder is not reported here; the open that follows fails and returns
    // the engine's message.
    auto parent = std::filesystem::path(file).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (auto opened = m_impl->open(); !opened)
        return opened;
    for (const auto& sql : CreateStatements()) {
        if (auto done = m_impl->exec(sql); !done)
            return done;
    }
    return {};
}

Result TransactionDb::Reopen()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    if (m_impl->file.empty())
        return Fail("no database file set");
    // Only reopens and sets the journal mode; the tables are expected from an earlier Make_DB on
    // the same file.
    return m_impl->open();
}

void TransactionDb::Close()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->db.Close();
}

bool TransactionDb::IsOpen() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->db.IsOpen();
}

std::string TransactionDb::FileName() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->file;
}

std::vector<std::string> TransactionDb::Columns(const std::string& table)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->columns(table);
}

Result TransactionDb::UpgradeSchema()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    if (!m_impl->db.IsOpen())
        return Fail("database is not open");
    // Older files lack the two columns; adding one that exists would fail, so
    // only the missing ones are added.
    const std::pair<const char*, const char*> added[] = {
        {"ResultCode", "ALTER TABLE TranLog ADD COLUMN ResultCode Varchar (4) DEFAULT NULL;"},
        {"DisplayMsg", "ALTER TABLE TranLog ADD COLUMN DisplayMsg Varchar (64) DEFAULT NULL;"},
    };
    // Read once, before any ALTER, because each added column is checked against this list only.
    auto cols = m_impl->columns("TranLog");
    if (cols.empty())
        return Fail("no such table: TranLog");
    for (const auto& [name, sql] : added) {
        bool present = false;
        for (const auto& c : cols)
            present = present || sqlite3_stricmp(c.c_str(), name) == 0;
        if (present)
            continue;
        // The added columns default to NULL rather than ''. Statement::Text reads NULL as an empty
        // string, so upgraded and fresh rows give the same TranLogRecord.
        if (auto done = m_impl->exec(sql); !done)
            return done;
    }
    return {};
}

Result TransactionDb::InsertTranLog(const TranLogRecord& row)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // Builds "insert into TranLog (<37 names>) values (?,?,…,?)" with one placeholder per column.
    // The first gets "?" and the rest ",?".
    std::string sql = std::string("insert into TranLog (") + kTranLogColumns + ") values (";
    for (int i = 0; i < kTranLogColumnCount; ++i)
        sql += i == 0 ? "?" : ",?";
    sql += ")";
    sqlite::Statement st(m_impl->db, sql);
    for (int i = 0; i < kTranLogColumnCount; ++i) {
        if (kFields[i].text != nullptr)
            st.Bind(i + 1, row.*kFields[i].text);
        else
            st.Bind(i + 1, row.*kFields[i].number);
    }
    // A row whose (TRYMD, TRHMS) is already stored fails on the primary key and comes back as
    // DbError, with nothing stored.
    return m_impl->run(st);
}

Result TransactionDb::InsertTrlog(const std::string& key, const std::string& reply)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // A plain insert, so a second reply under the same key fails rather than replacing the first.
    return m_impl->insertPair("insert into Trlog (skey     ,trlog      )  values (?,?)", key, reply);
}

Result TransactionDb::InsertSign(const std::string& seed, const std::string& sign)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // A signature taken again under a key that is already stored replaces it:
    // the newest signature is the one the receipt and "SD" must show.
    return m_impl->insertPair("insert or replace into Sign_New (seed     ,SignStr      ) values (?,?)", seed,
                              sign);
}

common::Expected<std::string> TransactionDb::SelectTrlog(const std::string& key)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // SQLite matches identifiers without regard to case, so sKey names the skey column.
    return m_impl->selectLast("select trlog from Trlog Where sKey = ?", key);
}

common::Expected<std::string> TransactionDb::SelectSign(const std::string& seed)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->selectLast("select SignStr from Sign_New Where seed = ?", seed);
}

common::Expected<int64_t> TransactionDb::CountTranLog(const std::string& startYymmdd,
                                                      const std::string& endYymmdd)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // Compares fixed-width YYMMDD text, so string order is date order. With start "240101" and end
    // "240131", a HostTime beginning "240115" counts. The substr expression matches the
    // TranLog_HostDay index, and "Tranlog" resolves to TranLog because names ignore case.
    sqlite::Statement st(
        m_impl->db,
        "select COUNT(*) from Tranlog Where substr(HostTime,1,6) >= ? AND substr(HostTime,1,6) <= ? ;");
    st.Bind(1, startYymmdd).Bind(2, endYymmdd);
    int64_t count = 0;
    // COUNT(*) gives exactly one row, so the lambda runs once.
    if (auto done = st.EachRow([&] { count = st.Int(0); }); !done)
        return common::unexpected(done.error());
    return count;
}

common::Expected<std::vector<TranLogRecord>> TransactionDb::SelectTranLogPage(const std::string& startYymmdd,
                                                                              const std::string& endYymmdd,
                                                                              int64_t offset, int limit)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    // "limit ?, ?" takes the offset first and the row count second. Offset 50 with limit 25
    // returns rows 51 to 75 of the range, in HostTime order.
    std::string sql = std::string("select ") + kTranLogColumns +
                      " from TranLog Where substr(HostTime,1,6) >= ? AND substr(HostTime,1,6) <= ?"
                      " order by HostTime ASC limit ? , ?";
    sqlite::Statement st(m_impl->db, sql);
    st.Bind(1, startYymmdd).Bind(2, endYymmdd);
    // A negative offset is raised to 0, so the first page is returned.
    st.Bind(3, offset < 0 ? int64_t{0} : offset).Bind(4, static_cast<int64_t>(limit));
    std::vector<TranLogRecord> rows;
    const auto done = st.EachRow([&] {
        TranLogRecord r;
        // Columns come back in kTranLogColumns order, so result column i fills kFields[i].
        for (int i = 0; i < kTranLogColumnCount; ++i) {
            if (kFields[i].text != nullptr)
                r.*kFields[i].text = st.Text(i);
            else
                r.*kFields[i].number = st.Int(i);
        }
        rows.push_back(std::move(r));
    });
    if (!done)
        return common::unexpected(done.error());
    return rows;
}

common::Expected<int> TransactionDb::MarkCancelled(const std::string& trymd, const std::string& trhms)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    sqlite::Statement st(m_impl->db, "update TranLog set CancelFlag = 'Y' where TRYMD = ? AND TRHMS = ?;");
    st.Bind(1, trymd).Bind(2, trhms);
    if (auto done = st.Run(); !done)
        return common::unexpected(done.error());
    // Read while the lock is still held, so no other statement of this object can run between the
    // update and the count. 0 means no row had that date and time.
    return m_impl->db.Changes();
}

} // namespace storage
