#include "storage/TransactionDb.h"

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
const char* const kCreateTrlog = "CREATE TABLE if not exists Trlog ("
                                 "skey Varchar (12) default '', "
                                 "trlog Varchar (3072) default '', "
                                 "PRIMARY KEY (skey))";
const char* const kCreateSignNew = "CREATE TABLE if not exists Sign_New ("
                                   "seed Varchar (32) default '', "
                                   "SignStr Varchar (3072) default '', "
                                   "PRIMARY KEY (seed))";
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

constexpr int kTranLogColumnCount = 37;

// Binds and reads by position; one entry per column in table order.
struct Field
{
    std::string TranLogRecord::*text = nullptr;
    int64_t TranLogRecord::*number = nullptr;
};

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

std::string ColumnText(sqlite3_stmt* st, int i)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    if (p == nullptr)
        return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

// A prepared statement that is finalized when it goes out of scope.
class Statement final
{
public:
    Statement(sqlite3* db, const std::string& sql) : m_sql(sql)
    {
        if (db == nullptr) {
            m_error = "database is not open";
            return;
        }
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_st, nullptr) != SQLITE_OK) {
            m_error = sqlite3_errmsg(db);
            m_st = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_st); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_st != nullptr && m_error.empty(); }
    sqlite3_stmt* get() const { return m_st; }
    void bind(int index, const std::string& text)
    {
        if (m_st != nullptr)
            sqlite3_bind_text(m_st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, int64_t value)
    {
        if (m_st != nullptr)
            sqlite3_bind_int64(m_st, index, value);
    }
    // Steps to the end; false with the error on failure.
    bool run(sqlite3* db)
    {
        if (!ok())
            return false;
        int rc;
        while ((rc = sqlite3_step(m_st)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            m_error = sqlite3_errmsg(db);
            return false;
        }
        return true;
    }
    // One step: SQLITE_ROW, SQLITE_DONE or an error (then error() is set).
    int step(sqlite3* db)
    {
        int rc = sqlite3_step(m_st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            m_error = sqlite3_errmsg(db);
        return rc;
    }
    const std::string& error() const { return m_error; }
    DbError dbError() const { return DbError{m_error, m_sql}; }

private:
    sqlite3_stmt* m_st = nullptr;
    std::string m_sql;
    std::string m_error;
};

void SetError(DbError* out, DbError e)
{
    if (out != nullptr)
        *out = std::move(e);
}

} // namespace

struct TransactionDb::Impl
{
    mutable std::mutex lock;
    sqlite3* db = nullptr;
    std::string file;

    void close()
    {
        if (db != nullptr) {
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }
    bool open(DbError* error)
    {
        close();
        // The database is one file that every part of the agent reaches
        // through this object; the flags create it when it is missing.
        int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            SetError(error, DbError{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), "open " + file});
            close();
            return false;
        }
        // A second process (the sqlite3 shell, a backup) may hold the file briefly.
        sqlite3_busy_timeout(db, 2000);
        return true;
    }
    bool exec(const std::string& sql, DbError* error)
    {
        Statement st(db, sql);
        if (!st.run(db)) {
            SetError(error, st.dbError());
            return false;
        }
        return true;
    }
    std::vector<std::string> columns(const std::string& table)
    {
        std::vector<std::string> out;
        Statement st(db, "select name from pragma_table_info(?)");
        st.bind(1, table);
        if (!st.ok())
            return out;
        while (st.step(db) == SQLITE_ROW)
            out.push_back(ColumnText(st.get(), 0));
        return out;
    }
    bool insertPair(const char* sql, const std::string& a, const std::string& b, DbError* error)
    {
        Statement st(db, sql);
        st.bind(1, a);
        st.bind(2, b);
        if (!st.run(db)) {
            SetError(error, st.dbError());
            return false;
        }
        return true;
    }
    common::Expected<std::string> selectLast(const std::string& sql, const std::string& value)
    {
        Statement st(db, sql);
        st.bind(1, value);
        if (!st.ok())
            return common::unexpected(st.error());
        std::string last;
        int rc;
        while ((rc = st.step(db)) == SQLITE_ROW)
            last = ColumnText(st.get(), 0);
        if (rc != SQLITE_DONE)
            return common::unexpected(st.error());
        return last;
    }
};

TransactionDb::TransactionDb() : m_impl(std::make_unique<Impl>()) {}

TransactionDb::~TransactionDb()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->close();
}

const std::vector<std::string>& TransactionDb::CreateStatements()
{
    static const std::vector<std::string> statements = {kCreateSign, kCreateTrlog, kCreateSignNew,
                                                        kCreateTranLog};
    return statements;
}

bool TransactionDb::Make_DB(const std::string& file, DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->close();
    m_impl->file = file;
    std::error_code ec;
    auto parent = std::filesystem::path(file).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (!m_impl->open(error))
        return false;
    for (const auto& sql : CreateStatements()) {
        if (!m_impl->exec(sql, error))
            return false;
    }
    return true;
}

bool TransactionDb::Reopen(DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    if (m_impl->file.empty()) {
        SetError(error, DbError{"no database file set", {}});
        return false;
    }
    return m_impl->open(error);
}

void TransactionDb::Close()
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->close();
}

bool TransactionDb::IsOpen() const
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->db != nullptr;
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

bool TransactionDb::UpgradeSchema(DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    if (m_impl->db == nullptr) {
        SetError(error, DbError{"database is not open", {}});
        return false;
    }
    // Older files lack the two columns; adding one that exists would fail, so
    // only the missing ones are added.
    const std::pair<const char*, const char*> added[] = {
        {"ResultCode", "ALTER TABLE TranLog ADD COLUMN ResultCode Varchar (4) DEFAULT NULL;"},
        {"DisplayMsg", "ALTER TABLE TranLog ADD COLUMN DisplayMsg Varchar (64) DEFAULT NULL;"},
    };
    auto cols = m_impl->columns("TranLog");
    if (cols.empty()) {
        SetError(error, DbError{"no such table: TranLog", {}});
        return false;
    }
    for (const auto& [name, sql] : added) {
        bool present = false;
        for (const auto& c : cols)
            present = present || sqlite3_stricmp(c.c_str(), name) == 0;
        if (!present && !m_impl->exec(sql, error))
            return false;
    }
    return true;
}

bool TransactionDb::InsertTranLog(const TranLogRecord& row, DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    std::string sql = std::string("insert into TranLog (") + kTranLogColumns + ") values (";
    for (int i = 0; i < kTranLogColumnCount; ++i)
        sql += i == 0 ? "?" : ",?";
    sql += ")";
    Statement st(m_impl->db, sql);
    for (int i = 0; i < kTranLogColumnCount; ++i) {
        if (kFields[i].text != nullptr)
            st.bind(i + 1, row.*kFields[i].text);
        else
            st.bind(i + 1, row.*kFields[i].number);
    }
    if (!st.run(m_impl->db)) {
        SetError(error, st.dbError());
        return false;
    }
    return true;
}

bool TransactionDb::InsertTrlog(const std::string& key, const std::string& reply, DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->insertPair("insert into Trlog (skey     ,trlog      )  values (?,?)", key, reply, error);
}

bool TransactionDb::InsertSign(const std::string& seed, const std::string& sign, DbError* error)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->insertPair("insert into Sign_New (seed     ,SignStr      ) values (?,?)", seed, sign,
                              error);
}

common::Expected<std::string> TransactionDb::SelectTrlog(const std::string& key)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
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
    Statement st(
        m_impl->db,
        "select COUNT(*) from Tranlog Where substr(HostTime,1,6) >= ? AND substr(HostTime,1,6) <= ? ;");
    st.bind(1, startYymmdd);
    st.bind(2, endYymmdd);
    if (!st.ok())
        return common::unexpected(st.error());
    int64_t count = 0;
    int rc;
    while ((rc = st.step(m_impl->db)) == SQLITE_ROW)
        count = sqlite3_column_int64(st.get(), 0);
    if (rc != SQLITE_DONE)
        return common::unexpected(st.error());
    return count;
}

common::Expected<std::vector<TranLogRecord>> TransactionDb::SelectTranLogPage(const std::string& startYymmdd,
                                                                              const std::string& endYymmdd,
                                                                              int64_t offset, int limit)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    std::string sql = std::string("select ") + kTranLogColumns +
                      " from TranLog Where substr(HostTime,1,6) >= ? AND substr(HostTime,1,6) <= ?"
                      " order by HostTime ASC limit ? , ?";
    Statement st(m_impl->db, sql);
    st.bind(1, startYymmdd);
    st.bind(2, endYymmdd);
    st.bind(3, offset < 0 ? int64_t{0} : offset);
    st.bind(4, static_cast<int64_t>(limit));
    if (!st.ok())
        return common::unexpected(st.error());
    std::vector<TranLogRecord> rows;
    int rc;
    while ((rc = st.step(m_impl->db)) == SQLITE_ROW) {
        TranLogRecord r;
        for (int i = 0; i < kTranLogColumnCount; ++i) {
            if (kFields[i].text != nullptr)
                r.*kFields[i].text = ColumnText(st.get(), i);
            else
                r.*kFields[i].number = sqlite3_column_int64(st.get(), i);
        }
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE)
        return common::unexpected(st.error());
    return rows;
}

common::Expected<int> TransactionDb::MarkCancelled(const std::string& trymd, const std::string& trhms)
{
    std::lock_guard<std::mutex> g(m_impl->lock);
    Statement st(m_impl->db, "update TranLog set CancelFlag = 'Y' where TRYMD = ? AND TRHMS = ?;");
    st.bind(1, trymd);
    st.bind(2, trhms);
    if (!st.run(m_impl->db))
        return common::unexpected(st.error());
    return sqlite3_changes(m_impl->db);
}

} // namespace storage
