// bench_history: the page query and the count of one day in a TranLog of
// 1,000,000 rows (a year of a busy shop), with the host-date index and with
// the same queries scanning the table, and the history window's time from
// opening to its first page.

#include "HistoryWindow.h"
#include "config/TGV.h"
#include "storage/TransactionDb.h"

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// With these two figures each day gets perDay = 1000000 / 365 + 1 = 2740 rows, so the last row, i
// = 999999, lands on day index 999999 / 2740 = 364 and stays inside the 365 days; the oldest day
// gets only the 2640 rows left over.
constexpr int kRows = 1000000;
constexpr int kDays = 365;

// Gives the date `back` days before today as yyMMdd, e.g. Day(0) is today, which is the form
// stored in TRYMD and at the start of HostTime.
std::string Day(int back)
{
    return QDate::currentDate().addDays(-back).toString(QStringLiteral("yyMMdd")).toStdString();
}

// Holds two copies of the same data under one temporary directory: one keeps the host-day index
// and one has it dropped.
struct Files
{
    QTemporaryDir dir;
    std::string indexed, scanned;
};

void Exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql, error ? error : "?");
        std::exit(1);
    }
}

// A year of rows, the newest day today, filled in one transaction.
Files& Data()
{
    // The lambda runs once, on the first call, so every benchmark shares the files built here.
    static Files* files = [] {
        auto* f = new Files;
        f->indexed = f->dir.path().toStdString() + "/indexed.db";
        f->scanned = f->dir.path().toStdString() + "/scanned.db";
        {
            storage::TransactionDb db; // the tables as the agent makes them
            if (!db.Make_DB(f->indexed)) {
                std::fprintf(stderr, "cannot create %s\n", f->indexed.c_str());
                std::exit(1);
            }
        }
        sqlite3* db = nullptr;
        sqlite3_open(f->indexed.c_str(), &db);
        // Journal and sync are off and all inserts share one transaction, which keeps the million
        // inserts fast on a scratch file.
        Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db,
            "insert into TranLog (TRYMD, TRHMS, MakerCode, Tid, Installment, Amount, Tax, Tip, "
            "ResultCode, HostTime, AcquirerName, ApprovalNumber, CardNumber, CancelFlag) "
            "values (?, ?, 'D1', '10000001', '00', ?, ?, 0, '0000', ?, 'CARD', ?, "
            "'94101234****5678', 'N')",
            -1, &st, nullptr);
        const int perDay = kRows / kDays + 1;
        std::string days[kDays];
        for (int d = 0; d < kDays; ++d)
            days[d] = Day(d);
        for (int i = 0; i < kRows; ++i) {
            const std::string& day = days[i / perDay];
            // Spreads a day's rows over its seconds: row 1 of a day gets 1 * 86400 / 2740 = 31 s
            // (000031), and row 2739 gets 86368 s (235928).
            const int s = (i % perDay) * 86400 / perDay;
            char hms[32], approval[32];
            std::snprintf(hms, sizeof hms, "%02d%02d%02d", s / 3600, s / 60 % 60, s % 60);
            // The row index padded to eight digits, so every approval number differs.
            std::snprintf(approval, sizeof approval, "%08d", i);
            const std::string host = day + hms;
            // SQLITE_TRANSIENT makes SQLite copy each value, since hms, approval and host are
            // rewritten on the next pass.
            sqlite3_bind_text(st, 1, day.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, hms, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, 3, 1000 + i % 90000);
            sqlite3_bind_int64(st, 4, (1000 + i % 90000) / 11);
            sqlite3_bind_text(st, 5, host.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 6, approval, -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) {
                std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
            // Reset lets the same prepared statement take the next row; every placeholder is bound
            // again before the next step.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        Exec(db, "COMMIT");
        // The index is built after the load, keyed by the first six characters of HostTime (the
        // day) and then HostTime; ANALYZE then gathers statistics for the query planner.
        Exec(db, "CREATE INDEX if not exists TranLog_HostDay ON TranLog (substr(HostTime,1,6), HostTime)");
        Exec(db, "ANALYZE");
        sqlite3_close(db);
        // The copy is taken after the close, so it holds the finished table and index; dropping
        // the index from the copy leaves its queries to scan.
        QFile::copy(QString::fromStdString(f->indexed), QString::fromStdString(f->scanned));
        sqlite3_open(f->scanned.c_str(), &db);
        Exec(db, "DROP INDEX TranLog_HostDay");
        sqlite3_close(db);
        return f;
    }();
    return *files;
}

// The database as the window reads it: the module opened on the file.
std::unique_ptr<storage::TransactionDb> Open(bool indexed)
{
    auto db = std::make_unique<storage::TransactionDb>();
    const std::string& file = indexed ? Data().indexed : Data().scanned;
    if (indexed)
        (void)db->Make_DB(file);
    else {
        // Make_DB would create the index again: open the same file without it.
        (void)db->Make_DB(Data().dir.path().toStdString() + "/empty.db");
        db->Close();
        // QFile::copy does not overwrite an existing file, so the file Make_DB just created is
        // removed first.
        QFile::remove(Data().dir.path() + QStringLiteral("/empty.db"));
        QFile::copy(QString::fromStdString(file), Data().dir.path() + QStringLiteral("/empty.db"));
        (void)db->Reopen();
    }
    return db;
}

void BM_PageQuery(benchmark::State& state)
{
    // Arg 1 reads the indexed copy and arg 0 the copy without the index; the label names which.
    auto db = Open(state.range(0) == 1);
    const std::string day = Day(100);
    for (auto _ : state) {
        // Day 100 holds 2740 rows; the run is marked skipped if nothing comes back or the page is
        // not exactly 25 rows.
        auto rows = db->SelectTranLogPage(day, day, 50, 25);
        if (!rows || rows->size() != 25)
            state.SkipWithError("page query");
        benchmark::DoNotOptimize(rows);
    }
    state.SetLabel(state.range(0) == 1 ? "indexed" : "scan");
}
BENCHMARK(BM_PageQuery)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Count(benchmark::State& state)
{
    auto db = Open(state.range(0) == 1);
    const std::string day = Day(100);
    for (auto _ : state) {
        auto n = db->CountTranLog(day, day);
        if (!n || *n <= 0)
            state.SkipWithError("count");
        benchmark::DoNotOptimize(n);
    }
    state.SetLabel(state.range(0) == 1 ? "indexed" : "scan");
}
BENCHMARK(BM_Count)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Opening the window: today's count and its first page, the grid filled.
void BM_OpenToFirstPage(benchmark::State& state)
{
    // Statics make the home directory, environment and database copy happen once, whatever the
    // number of runs; the database is copied into place before TGV::Create runs.
    static QTemporaryDir home;
    static bool ready = [] {
        setenv("ORVANTIS_HOME", home.path().toUtf8().constData(), 1);
        config::TGV::SetLogSink([](const std::string&) {});
        QDir().mkpath(home.path() + QStringLiteral("/DB"));
        QFile::copy(QString::fromStdString(Data().indexed), home.path() + QStringLiteral("/DB/Pexa.db"));
        config::TGV::Create();
        return true;
    }();
    (void)ready;
    for (auto _ : state) {
        // Each iteration builds and destroys a whole window, so both fall in the timed span.
        ui::TFHistory window(config::GV(), 15700);
        if (window.rows().size() != 25)
            state.SkipWithError("first page");
    }
}
BENCHMARK(BM_OpenToFirstPage)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Overwrite is 0, so a platform already set in the environment stays; QApplication must exist
    // before any benchmark builds a widget.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
