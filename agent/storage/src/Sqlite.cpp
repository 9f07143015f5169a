/*
 * Wraps the SQLite C API. Connection owns one sqlite3 handle, opened for reading and writing
 * (created when missing) with a busy timeout. Statement prepares text against that handle, binds
 * parameters, steps and reads columns. A Statement keeps the first error it meets in m_error, and
 * Bind, Step, Run and EachRow return early with it, so a chain of binds followed by Run reports
 * the earliest failure. Run and EachRow both loop over Step until SQLITE_DONE.
 */
#include "storage/Sqlite.h"

#include <sqlite3.h>

namespace storage::sqlite {

Connection::~Connection()
{
    Close();
}

common::Expected<void> Connection::Open(const std::string& file, int busyTimeoutMs)
{
    Close();
    const int rc = sqlite3_open_v2(
        file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // The open can leave a handle behind even when it fails, so the message is read from that
    // handle before Close releases it. When there is no handle, sqlite3_errstr gives the text for
    // the return code.
    if (rc != SQLITE_OK) {
        std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        Close();
        return common::unexpected(std::move(message));
    }
    // While another connection holds a lock, statements wait up to this many milliseconds before
    // reporting busy.
    sqlite3_busy_timeout(m_db, busyTimeoutMs);
    return {};
}

void Connection::Close()
{
    if (m_db != nullptr) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

common::Expected<void> Connection::Exec(const std::string& sql)
{
    if (m_db == nullptr)
        return common::unexpected("database is not open");
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err != nullptr ? err : sqlite3_errmsg(m_db);
        sqlite3_free(err);
        return common::unexpected(std::move(message));
    }
    return {};
}

int Connection::Changes() const
{
    return m_db != nullptr ? sqlite3_changes(m_db) : 0;
}

Statement::Statement(const Connection& db, std::string_view sql) : m_db(db.Handle()), m_sql(sql)
{
    if (m_db == nullptr) {
        m_error = "database is not open";
        return;
    }
    if (sqlite3_prepare_v2(m_db, m_sql.c_str(), static_cast<int>(m_sql.size()), &m_st, nullptr) !=
        SQLITE_OK) {
        m_error = sqlite3_errmsg(m_db);
        // Finalizing a null pointer does nothing. Clearing m_st sends every later call down the
        // early-return path, which reports m_error.
        sqlite3_finalize(m_st);
        m_st = nullptr;
    }
}

Statement::~Statement()
{
    sqlite3_finalize(m_st);
}

Statement& Statement::Bind(int index, std::string_view text)
{
    if (m_st == nullptr || !m_error.empty())
        return *this;
    // An empty view may carry no pointer; SQLite would store NULL for it.
    static const char kEmpty[] = "";
    const char* p = text.data() != nullptr ? text.data() : kEmpty;
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call. The
    // explicit length keeps embedded NUL bytes.
    if (sqlite3_bind_text(m_st, index, p, static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        m_error = sqlite3_errmsg(m_db);
    return *this;
}

Statement& Statement::Bind(int index, int64_t value)
{
    if (m_st == nullptr || !m_error.empty())
        return *this;
    if (sqlite3_bind_int64(m_st, index, value) != SQLITE_OK)
        m_error = sqlite3_errmsg(m_db);
    return *this;
}

common::Expected<bool> Statement::Step()
{
    if (m_st == nullptr || !m_error.empty())
        return common::unexpected(m_error);
    const int rc = sqlite3_step(m_st);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    m_error = sqlite3_errmsg(m_db);
    return common::unexpected(m_error);
}

common::Expected<void> Statement::Run()
{
    return EachRow([] {});
}

common::Expected<void> Statement::EachRow(const std::function<void()>& onRow)
{
    for (;;) {
        const auto row = Step();
        if (!row)
            return common::unexpected(row.error());
        if (!*row)
            return {};
        onRow();
    }
}

std::string Statement::Text(int column) const
{
    // The byte count is read after the text pointer, and the string is built from that count, so
    // embedded NUL bytes come back too. A NULL column gives a null pointer and so an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_st, column));
    if (p == nullptr)
        return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_st, column)));
}

int64_t Statement::Int(int column) const
{
    return sqlite3_column_int64(m_st, column);
}

} // namespace storage::sqlite
