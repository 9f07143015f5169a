#pragma once
// The one SQLite layer of the agent (the transaction database and the card
// stores): a connection and prepared statements with bound parameters, both
// released when they go out of scope. Values always travel as parameters,
// never inside the statement text. Errors come back as common::Expected with
// the engine's message; nothing here throws or logs.
//
//     storage::sqlite::Connection db;
//     if (auto opened = db.Open(path); !opened) { log(opened.error()); ... }
//     storage::sqlite::Statement st(db, "select trlog from Trlog where skey = ?");
//     st.Bind(1, key);
//     auto done = st.EachRow([&] { use(st.Text(0)); });   // or st.Step() row by row
//
// Not thread-safe by itself: the owner serialises the use of one connection.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"

struct sqlite3;
struct sqlite3_stmt;

namespace storage::sqlite {

class Connection final
{
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes whatever was open, then opens `file` for reading and writing,
    // creating it when missing. A second process may hold the file for up to
    // `busyTimeoutMs`.
    common::Expected<void> Open(const std::string& file, int busyTimeoutMs = 2000);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    sqlite3* Handle() const { return m_db; }

    // Runs statements without parameters (schema, BEGIN/COMMIT).
    common::Expected<void> Exec(const std::string& sql);
    // Rows changed by the last insert, update or delete.
    int Changes() const;

private:
    sqlite3* m_db = nullptr;
};

class Statement final
{
public:
    // Prepares one statement; a failure (or a closed connection) is kept and
    // reported by every later call.
    Statement(const Connection& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1. Texts are bound as bytes (CP949 stays as it is).
    Statement& Bind(int index, std::string_view text);
    Statement& Bind(int index, int64_t value);

    // One step: true with a row to read, false when done.
    common::Expected<bool> Step();
    // Steps to the end.
    common::Expected<void> Run();
    // Steps to the end, calling `onRow` for every row (it reads the columns).
    common::Expected<void> EachRow(const std::function<void()>& onRow);
    // Columns of the current row, counted from 0; empty or 0 for NULL.
    std::string Text(int column) const;
    int64_t Int(int column) const;

    const std::string& Sql() const { return m_sql; }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
    std::string m_sql;
    std::string m_error; // the first error; later calls report it
};

} // namespace storage::sqlite
