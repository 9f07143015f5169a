// The statement wrapper: values only as parameters, bytes back as they went
// in, every statement finalized, and each failure reported with the engine's
// message instead of a crash or a silent success.

#include "storage/Sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using storage::sqlite::Connection;
using storage::sqlite::Statement;

namespace {

// This process's folder for the test files, removed at the end.
struct Folder
{
    // The process id keeps folders apart when test processes run at the same time.
    fs::path path = fs::temp_directory_path() / ("orvantis-sqlite-" + std::to_string(::getpid()));
    ~Folder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string TempFile(const char* name)
{
    // A function-local static, created on first use and removed with its contents at program exit.
    static Folder folder;
    fs::create_directories(folder.path);
    const fs::path file = folder.path / name;
    // Clears a file, or a folder of that name, left by an earlier run with the same process id.
    fs::remove_all(file);
    return file.string();
}

} // namespace

TEST(Sqlite, ValuesRoundTripAndStatementsAreReleased)
{
    Connection db;
    ASSERT_TRUE(db.Open(TempFile("round.db")));
    ASSERT_TRUE(db.Exec("create table t (k text primary key, n int, v text)"));
    // 26 bytes with a quote, statement-like text and an embedded NUL. Stored through a parameter,
    // it must come back unchanged and leave the table in place.
    const std::string bytes("\xB1\xE2 '); drop table t; --\0end", 26);
    {
        Statement ins(db, "insert into t (k, n, v) values (?, ?, ?)");
        ins.Bind(1, "a").Bind(2, int64_t{-42}).Bind(3, bytes);
        ASSERT_TRUE(ins.Run());
        EXPECT_EQ(db.Changes(), 1);
        Statement nul(db, "insert into t (k) values (?)");
        // A default-constructed view carries no pointer. Bind substitutes an empty literal, so k
        // becomes '' and not NULL.
        nul.Bind(1, std::string_view());
        ASSERT_TRUE(nul.Run()) << "an empty text is a text, not NULL";
    }
    {
        // Descending order puts "a" before "", so the first row is the full one and the second
        // holds only the key.
        Statement sel(db, "select n, v from t order by k desc");
        auto row = sel.Step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(sel.Int(0), -42);
        EXPECT_EQ(sel.Text(1), bytes);
        row = sel.Step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(sel.Int(0), 0);   // NULL
        EXPECT_EQ(sel.Text(1), ""); // NULL
        row = sel.Step();
        ASSERT_TRUE(row);
        EXPECT_FALSE(*row);
    }
    // Both statements above left their scopes, so the connection should have no prepared statement
    // left.
    EXPECT_EQ(sqlite3_next_stmt(db.Handle(), nullptr), nullptr) << "a statement outlived its scope";
    // Counts exactly 1 only if the empty key was stored as text, not NULL.
    Statement count(db, "select count(*) from t where k = ''");
    ASSERT_TRUE(*count.Step());
    EXPECT_EQ(count.Int(0), 1);
}

TEST(Sqlite, FailuresCarryTheEnginesMessage)
{
    Connection db;
    ASSERT_TRUE(db.Open(TempFile("fail.db")));
    ASSERT_TRUE(db.Exec("create table t (k text primary key)"));

    struct Case
    {
        const char* name;
        std::string sql;
        // Bound as "v". For the one-parameter statement, index 2 makes Bind fail, and Run then
        // returns that stored error.
        int bindIndex; // 0: no parameter bound
        const char* message;
    } cases[] = {
        {"syntax", "selec k from t", 0, "syntax error"},
        {"no table", "select k from missing", 0, "no such table"},
        {"parameter out of range", "select k from t where k = ?", 2, "out of range"},
        {"constraint", "insert into t (k) values ('x'), ('x')", 0, "UNIQUE"},
    };
    for (const auto& c : cases) {
        Statement st(db, c.sql);
        if (c.bindIndex > 0)
            st.Bind(c.bindIndex, "v");
        const auto done = st.Run();
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().find(c.message), std::string::npos) << c.name << ": " << done.error();
        EXPECT_EQ(st.Sql(), c.sql) << "the statement text is kept for the log line";
    }
    // Exec reports the message straight from sqlite3_exec, without a Statement.
    const auto exec = db.Exec("create table t (k text)");
    ASSERT_FALSE(exec);
    EXPECT_NE(exec.error().find("already exists"), std::string::npos) << exec.error();

    db.Close();
    // A Statement built on a closed connection keeps "database is not open" and returns it from
    // Step.
    Statement closed(db, "select 1");
    EXPECT_EQ(closed.Step().error(), "database is not open");
    EXPECT_EQ(db.Exec("select 1").error(), "database is not open");

    // A folder where the file should be: the open fails and nothing stays open.
    const std::string folder = TempFile("folder.db");
    // The open needs a file at this path, so a folder there makes it fail.
    fs::create_directories(folder);
    const auto opened = db.Open(folder);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    EXPECT_FALSE(db.IsOpen());
}
