// Transaction database: schema on disk, upgrade of an old file, bound values,
// history pages and the one-statement-at-a-time rule across threads.

#include "storage/TransactionDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using storage::DbError;
using storage::TranLogRecord;
using storage::TransactionDb;

namespace {

class TempDir
{
public:
    TempDir()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of
        // `tmpl`; a null result throws, so no test runs without its own folder.
        std::string tmpl = (fs::temp_directory_path() / "orvantis-storage-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (p == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = p;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(m_path, ec);
    }
    // Only joins the path and creates no folder: for "DB/Pexa.db" the first test expects Make_DB
    // itself to produce the file under the missing subfolder.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr)
        *status = rc;
    return out;
}

bool HaveSqliteShell()
{
    // Zero only when the shell ran `sqlite3 -version` and it exited with 0; its output is
    // discarded.
    return std::system("sqlite3 -version >/dev/null 2>&1") == 0;
}

// Splits a 13-character host time: "2401051230006" gives TRYMD "240105", TRHMS "123000", YYYY
// "2024", MM "01", DD "05", HH "12". The thirteenth character appears only in HostTime, so two
// times that differ only there share one TRYMD/TRHMS key.
TranLogRecord Row(const std::string& hostTime)
{
    TranLogRecord r;
    r.TRYMD = hostTime.substr(0, 6);
    r.TRHMS = hostTime.substr(6, 6);
    r.YYYY = "20" + hostTime.substr(0, 2);
    r.MM = hostTime.substr(2, 2);
    r.DD = hostTime.substr(4, 2);
    r.HH = hostTime.substr(6, 2);
    r.MakerCode = "D1";
    r.Tid = "1234567";
    r.Amount = 1004;
    r.Tax = 91;
    r.Tip = 0;
    r.HostTime = hostTime;
    r.ResultCode = "0000";
    r.DisplayMsg = "OK";
    r.CancelFlag = "N";
    return r;
}

} // namespace

TEST(TransactionDb, FreshFileHasTheFourTablesAsTheShellShowsThem)
{
    TempDir dir;
    const std::string file = dir.file("DB/Pexa.db");
    TransactionDb db;
    const auto made = db.Make_DB(file);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(fs::exists(file));
    ASSERT_TRUE(db.UpgradeSchema());

    // Names come back in table order, which is why positions 18 and 27 are checked here, unlike
    // the upgraded file below.
    auto cols = db.Columns("TranLog");
    ASSERT_EQ(cols.size(), 37u);
    EXPECT_EQ(cols.front(), "TRYMD");
    EXPECT_EQ(cols[18], "ResultCode");
    EXPECT_EQ(cols[27], "DisplayMsg");
    EXPECT_EQ(cols.back(), "CancelFlag");

    if (!HaveSqliteShell())
        GTEST_SKIP() << "sqlite3 shell not installed";
    db.Close();
    int status = 0;
    std::string schema = RunCommand("sqlite3 '" + file + "' .schema", &status);
    ASSERT_EQ(status, 0);
    // The shell prints each statement in creation order, as the engine keeps
    // it: without the "if not exists" clause.
    std::string expected;
    // `s` is a copy, so the listed statements stay unchanged; 14 is the length of "if not exists
    // ", and a statement without that phrase makes find return npos and replace throw.
    for (auto s : TransactionDb::CreateStatements())
        expected += s.replace(s.find("if not exists "), 14, "") + ";\n";
    EXPECT_EQ(schema, expected);
    EXPECT_NE(schema.find("CREATE TABLE TranLog (TRYMD Varchar (6) NOT NULL, TRHMS Varchar (6) NOT "
                          "NULL"),
              std::string::npos);
    EXPECT_NE(schema.find("PRIMARY KEY (TRYMD, TRHMS)"), std::string::npos);
    EXPECT_NE(schema.find("PRIMARY KEY (seed, SignStr)"), std::string::npos);
    EXPECT_NE(schema.find("Sign_New (seed Varchar (32) default ''"), std::string::npos);
    EXPECT_NE(schema.find("Trlog (skey Varchar (12) default '', trlog Varchar (3072) default ''"),
              std::string::npos);
}

TEST(TransactionDb, OldFileIsUpgradedOnceAndKeepsItsRows)
{
    TempDir dir;
    const std::string file = dir.file("Pexa.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // STORAGE_TEST_DATA names the folder holding the SQL that builds the older 35-column
        // layout.
        std::string sql = ReadFile(std::string(STORAGE_TEST_DATA) + "/old_schema.sql");
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
        sqlite3_close(raw);
    }
    TransactionDb db;
    ASSERT_TRUE(db.Make_DB(file)); // tables exist: nothing changes
    EXPECT_EQ(db.Columns("TranLog").size(), 35u);
    ASSERT_TRUE(db.UpgradeSchema());
    auto cols = db.Columns("TranLog");
    ASSERT_EQ(cols.size(), 37u);
    // The upgrade appends the two columns at the end, so they sit at 35 and 36 here but at 18 and
    // 27 in a fresh file.
    EXPECT_EQ(cols[35], "ResultCode");
    EXPECT_EQ(cols[36], "DisplayMsg");
    // A second run finds both columns and changes nothing.
    ASSERT_TRUE(db.Reopen());
    ASSERT_TRUE(db.UpgradeSchema());
    EXPECT_EQ(db.Columns("TranLog").size(), 37u);

    // Old and new rows read back by name, whatever the column order on disk.
    TranLogRecord fresh = Row("2401051230006");
    const auto inserted = db.InsertTranLog(fresh);
    ASSERT_TRUE(inserted) << inserted.error().message;
    auto page = db.SelectTranLogPage("240105", "240105", 0);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].ApprovalNumber, "12345678");
    EXPECT_EQ((*page)[0].Amount, 15000);
    // The old row predates the added column and reads back with an empty ResultCode.
    EXPECT_EQ((*page)[0].ResultCode, "");
    EXPECT_EQ((*page)[1].ResultCode, "0000");
    EXPECT_EQ((*page)[1].DisplayMsg, "OK");
    EXPECT_EQ((*page)[1].Tax, 91);
    auto old = db.SelectTrlog("OLD0001");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "({'SUC':'00'})");
}

TEST(TransactionDb, UpgradeFailsWithoutTranLog)
{
    TempDir dir;
    const std::string file = dir.file("Other.db");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        sqlite3_close(raw);
    }
    TransactionDb db;
    // Reopen without an earlier Make_DB has no path to open and fails with this exact message.
    EXPECT_EQ(db.Reopen().error().message, "no database file set");
    // Make_DB on a file that is not a database fails and reports it.
    std::ofstream(dir.file("junk.db"))
        << "this is not a database, only text that fills a page " << std::string(600, 'x');
    const auto made = db.Make_DB(dir.file("junk.db"));
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().message.empty());
    // After the failed Make_DB there is no usable connection, so the upgrade fails too.
    EXPECT_FALSE(db.UpgradeSchema());
}

TEST(TransactionDb, QuotesAndCodePageBytesAreStoredIntact)
{
    TempDir dir;
    TransactionDb db;
    ASSERT_TRUE(db.Make_DB(dir.file("Pexa.db")));
    // The std::string(ptr, 10) form keeps the embedded zero byte; the round trip below shows
    // values are stored with their full length and quotes never reach the SQL text.
    const std::string cases[] = {
        "it's",
        "'); DROP TABLE Trlog; --",
        "x' OR '1'='1",
        "\"double\"",
        std::string("\xB1\xE2\xBA\xBB \xB0\xF8\xC1\xA6"),
        std::string("nul\0inside", 10),
        "({'SUC':'00','MSG':'a,b'})",
    };
    int n = 0;
    for (const auto& value : cases) {
        std::string key = "K" + std::to_string(n++);
        ASSERT_TRUE(db.InsertTrlog(key, value));
        // Pads the sign key to 32 characters, the width of `seed`: "K0" becomes "K0", 29 zeros and
        // a closing quote.
        ASSERT_TRUE(db.InsertSign(key + std::string(31 - key.size(), '0') + "'", value));
        auto t = db.SelectTrlog(key);
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, value);
        auto s = db.SelectSign(key + std::string(31 - key.size(), '0') + "'");
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, value);
    }
    // A key that looks like SQL finds nothing and harms nothing.
    auto none = db.SelectTrlog("x' OR '1'='1");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    // Trlog still has both columns, so the DROP TABLE text was stored and never run.
    EXPECT_EQ(db.Columns("Trlog").size(), 2u);

    TranLogRecord r = Row("2402011200003");
    r.IssuerName = "O'Brien Card";
    r.DisplayMsg = std::string("\xBD\xC2\xC0\xCE '"); // "승인 '"
    ASSERT_TRUE(db.InsertTranLog(r));
    auto page = db.SelectTranLogPage("240201", "240201", 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ((*page)[0].IssuerName, r.IssuerName);
    EXPECT_EQ((*page)[0].DisplayMsg, r.DisplayMsg);
}

TEST(TransactionDb, SecondRowWithTheSameKeyIsRefusedWithoutItsValues)
{
    TempDir dir;
    TransactionDb db;
    ASSERT_TRUE(db.Make_DB(dir.file("Pexa.db")));
    TranLogRecord r = Row("2403031111113");
    r.CardNumber = "123456**********";
    ASSERT_TRUE(db.InsertTranLog(r));
    // Only ApprovalNumber changes, so TRYMD and TRHMS repeat and the primary key refuses the row.
    r.ApprovalNumber = "SECOND";
    const auto refused = db.InsertTranLog(r);
    ASSERT_FALSE(refused);
    const DbError& err = refused.error();
    EXPECT_NE(err.message.find("UNIQUE"), std::string::npos) << err.message;
    // rfind with position 0 tests for a prefix; the reported statement is the insert text, and the
    // next check shows the card number is absent from it.
    EXPECT_EQ(err.statement.rfind("insert into TranLog (TRYMD, TRHMS", 0), 0u) << err.statement;
    EXPECT_EQ(err.statement.find("123456"), std::string::npos);

    ASSERT_TRUE(db.InsertTrlog("T1", "first"));
    // Trlog keeps the first value for a duplicate key, unlike Sign below.
    EXPECT_FALSE(db.InsertTrlog("T1", "second"));
    EXPECT_EQ(*db.SelectTrlog("T1"), "first");
    // A signature under a key that is already stored replaces it: the newest wins.
    ASSERT_TRUE(db.InsertSign(std::string(32, 'A'), "AB01"));
    EXPECT_TRUE(db.InsertSign(std::string(32, 'A'), "CD02"));
    EXPECT_EQ(*db.SelectSign(std::string(32, 'A')), "CD02");
}

TEST(TransactionDb, HistoryCountPagesAndCancelMark)
{
    TempDir dir;
    TransactionDb db;
    ASSERT_TRUE(db.Make_DB(dir.file("Pexa.db")));
    // 26 rows on 2024-03-05 (inserted out of order), one the day before, one the day after.
    for (int i = 25; i >= 0; --i) {
        char t[16];
        // HH is 9 + i/60, always 9 here, and MM and SS both equal i: i=25 gives "2403050925252".
        // Each row gets its own TRHMS; 16 bytes hold the 13 characters and the terminator.
        std::snprintf(t, sizeof t, "240305%02d%02d%02d2", 9 + i / 60, i % 60, i % 60);
        ASSERT_TRUE(db.InsertTranLog(Row(t)));
    }
    ASSERT_TRUE(db.InsertTranLog(Row("2403042359591")));
    ASSERT_TRUE(db.InsertTranLog(Row("2403060000003")));

    struct Case
    {
        const char *start, *end;
        int64_t count;
    } cases[] = {{"240305", "240305", 26},
                 {"240304", "240306", 28},
                 {"240301", "240303", 0},
                 {"240306", "240304", 0},
                 {"240304", "240304", 1}};
    for (const auto& c : cases) {
        auto n = db.CountTranLog(c.start, c.end);
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, c.count) << c.start << ".." << c.end;
    }
    auto p1 = db.SelectTranLogPage("240305", "240305", 0);
    // Offset 0 returns 25 of the 26 rows and offset 25 the remaining one, so a page holds 25 rows.
    auto p2 = db.SelectTranLogPage("240305", "240305", 25);
    ASSERT_TRUE(p1 && p2);
    ASSERT_EQ(p1->size(), 25u);
    ASSERT_EQ(p2->size(), 1u);
    // Rows come back ascending by HostTime although they were inserted in descending order.
    for (size_t i = 1; i < p1->size(); ++i)
        EXPECT_LT((*p1)[i - 1].HostTime, (*p1)[i].HostTime);
    EXPECT_LT(p1->back().HostTime, p2->front().HostTime);

    // The fourth row, i=3, host time "2403050903032".
    const auto& target = (*p1)[3];
    auto changed = db.MarkCancelled(target.TRYMD, target.TRHMS);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 1);
    // An unknown key is a success with 0 rows changed, not an error.
    EXPECT_EQ(*db.MarkCancelled("999999", "999999"), 0);
    auto again = db.SelectTranLogPage("240305", "240305", 0);
    int cancelled = 0;
    for (const auto& r : *again)
        cancelled += r.CancelFlag == "Y";
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ((*again)[3].CancelFlag, "Y");
}

TEST(TransactionDb, ClosedDatabaseReportsErrorsToTheCaller)
{
    // Never given a file: every call must come back as an error, not as an empty success.
    TransactionDb db;
    const auto refused = db.InsertTrlog("a", "b");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_FALSE(db.SelectTrlog("a").has_value());
    EXPECT_FALSE(db.SelectSign("a").has_value());
    EXPECT_FALSE(db.CountTranLog("000000", "999999").has_value());
    EXPECT_FALSE(db.MarkCancelled("a", "b").has_value());
}

TEST(TransactionDb, ThreadsShareTheConnectionWhileItIsReopened)
{
    TempDir dir;
    TransactionDb db;
    const std::string file = dir.file("Pexa.db");
    ASSERT_TRUE(db.Make_DB(file));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value so each thread builds its own keys T<t>_<i>; the rest is shared
        // by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string key = "T" + std::to_string(t) + "_" + std::to_string(i);
                if (!db.InsertTrlog(key, "reply " + key))
                    ++failures;
                auto v = db.SelectTrlog(key);
                if (!v || *v != "reply " + key)
                    ++failures;
            }
        });
    }
    // The settings reload reopens the file while the others work.
    std::thread reloader([&] {
        while (!stop) {
            // The result is ignored: only the workers' reads and writes are checked while the file
            // is reopened repeatedly.
            db.Make_DB(file);
            std::this_thread::yield();
        }
    });
    for (auto& th : threads)
        th.join();
    // Set only after all workers joined, so reopening overlaps their whole run.
    stop = true;
    reloader.join();
    EXPECT_EQ(failures.load(), 0);
    // The last key written by the last thread.
    auto n = db.SelectTrlog("T3_39");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, "reply T3_39");
}
