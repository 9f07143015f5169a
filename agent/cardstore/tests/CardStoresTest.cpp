/*
 * Checks CardStores against real SQLite files in a temporary folder: the folders, databases,
 * tables, indexes and column defaults it creates, how each scheme's save cuts a fixed-layout
 * record into columns, duplicate handling, the counts and their main-log lines, and what reaches
 * the SQL and scheme logs. The fixture builds one CardStores per test and swaps in a sleep hook
 * and a main-log hook, so waits and log lines become values the tests can check. The helpers build
 * records by 1-based field position and read rows back over a separate read-only connection, so
 * results come from the file and not from the component.
 */
#include "cardstore/CardStores.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using cardstore::CardStores;
using cardstore::Scheme;

namespace {

// A record of `size` filler bytes with fields put at 1-based positions.
std::string record(size_t size, std::initializer_list<std::pair<size_t, std::string>> fields, char fill = '0')
{
    // Fields beyond the end are dropped and long texts are cut to fit. For example, record(5, {{4,
    // "xyz"}}) gives "000xy". A position of 0 wraps to a huge pos - 1 and is skipped.
    std::string r(size, fill);
    for (const auto& [pos, text] : fields)
        if (pos - 1 < r.size())
            r.replace(pos - 1, std::min(text.size(), r.size() - (pos - 1)),
                      text.substr(0, r.size() - (pos - 1)));
    return r;
}

// An unopenable file gives an empty text: the insert of a failed stream buffer adds nothing.
// allLogs relies on this for logs that were never written.
std::string readAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Rows of a query as "a|b|c" texts, read straight from the file.
std::vector<std::string> rows(const std::string& dbPath, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    // A failed open can still hand back a handle, so it is closed before the empty result is
    // returned.
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    // A statement that fails to prepare yields no rows, and the finalize below still runs on the
    // null statement.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i)
                    row += '|';
                const auto* t = sqlite3_column_text(st, i);
                // SQL NULL is shown as the text "NULL", so it cannot be confused with an empty
                // text.
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Joins the rows with commas, so one-column results compare as a single text such as "A,B,C".
std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += (s.empty() ? "" : ",") + x;
    return s;
}

class CardStoresTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The store root is a subfolder of the temporary folder, so every test starts with no
        // files and QTemporaryDir removes them afterwards.
        m_base = m_dir.path().toStdString() + "/PEXA";
        m_stores = std::make_unique<CardStores>(m_base);
        // Waits are added to m_slept instead of being slept, which keeps the tests fast and lets
        // them assert the total delay (1000 ms per Mybi save).
        m_stores->setSleep([this](int ms) { m_slept += ms; });
        m_stores->setMainLog([this](const std::string& line) { m_mainLog.push_back(line); });
    }

    // Concatenates the SQL log and the scheme log of all four schemes, so a single find proves a
    // text reached none of them.
    std::string allLogs() const
    {
        std::string all;
        for (Scheme s : {Scheme::Tmoney, Scheme::CashBee, Scheme::Mybi, Scheme::KRPlus})
            all += readAll(m_stores->sqlLogPath(s)) + readAll(m_stores->logPath(s));
        return all;
    }

    QTemporaryDir m_dir;
    std::string m_base;
    std::unique_ptr<CardStores> m_stores;
    int m_slept = 0;
    std::vector<std::string> m_mainLog;
};

// T-money record: PKEY 146-159, TRGB 113-115, CARDNO 83-102, TRANSID 8-22, AMT 126-135.
std::string tmoneyRecord(const std::string& pkey, const std::string& cardNo = "1010123456789012    ")
{
    // Builds a 203-byte record filled with '0', with fields at the positions above. For example,
    // the 15-character TRANSID at 8 ends at 22, and the 14-character key at 146 ends at 159. TRLEN
    // is expected to be 203.
    return record(203,
                  {{8, "TRANSID00000042"}, {83, cardNo}, {113, "PAY"}, {126, "0000001250"}, {146, pkey}});
}

// Cashbee record: CARDNO 43-62, TRGB 73-75, PKEY 76-89, AMT 100-109, SAMTRNO 181-190.
std::string cashbeeRecord(const std::string& pkey, size_t size = 200)
{
    // Filled with spaces so that the stored CARDNO and SAMTRNO come back trimmed. With size 99,
    // AMT (100) and SAMTRNO (181) lie past the end and are dropped. With size 100, only the first
    // AMT byte "0" survives.
    return record(
        size,
        {{43, "9410000012345678    "}, {73, "001"}, {76, pkey}, {100, "0000003400"}, {181, "  SAM00077"}},
        ' ');
}

} // namespace

TEST_F(CardStoresTest, CreatesFoldersDatabasesTablesAndIndexes)
{
    // The constructor alone must open every scheme's database and create its Log, Sql and DB
    // subfolders.
    for (Scheme s : {Scheme::Tmoney, Scheme::CashBee, Scheme::Mybi, Scheme::KRPlus}) {
        EXPECT_TRUE(m_stores->isOpen(s));
        for (const char* sub : {"/Log", "/Sql", "/DB"})
            EXPECT_TRUE(QDir(QString::fromStdString(m_stores->schemeFolder(s) + sub)).exists());
    }
    EXPECT_EQ(m_stores->databasePath(Scheme::Tmoney), m_base + "/Tmoney/DB/TMDB01.db");
    EXPECT_EQ(m_stores->databasePath(Scheme::CashBee), m_base + "/CashBee/DB/EBDB01.db");
    EXPECT_EQ(m_stores->databasePath(Scheme::Mybi), m_base + "/Mybi/DB/MBDB01.db");
    EXPECT_EQ(m_stores->databasePath(Scheme::KRPlus), m_base + "/KRPlus/DB/KRDB01.db");

    struct Table
    {
        Scheme scheme;
        const char* name;
        const char* columns;
    };
    const Table tables[] = {
        {Scheme::Tmoney, "TMCard",
         "PKEY,SENDYN,YMD,YYYY,MM,DD,HH,WEEK,SENDTM,TRGB,CARDNO,TRANSID,AMT,TRLEN,TRDATA"},
        {Scheme::Tmoney, "TMOnLine",
         "PKEY,SENDYN,YMD,YYYY,MM,DD,HH,WEEK,SENDTM,TRGB,CARDNO,NTEP,AMT,TRLEN,TRDATA"},
        {Scheme::CashBee, "EBCard",
         "PKEY,SENDYN,CANCEL,YMD,YYYY,MM,DD,HH,WEEK,TRGB,CARDNO,SAMTRNO,AMT,TRLEN,TRDATA"},
        {Scheme::CashBee, "EBCardA",
         "PKEY,SENDYN,CANCEL,YMD,YYYY,MM,DD,HH,WEEK,TRGB,CARDNO,SAMTRNO,AMT,TRLEN,TRDATA"},
        {Scheme::CashBee, "EBOnLine",
         "PKEY,SENDYN,YMD,YYYY,MM,DD,HH,WEEK,SENDTM,TRGB,CARDNO,NTEP,AMT,TRLEN,TRDATA"},
        {Scheme::CashBee, "EBTrans", "PKEY,SENDYN,CMD,GCD,JCD,YMD,YYYY,MM,DD,HH,WEEK,SENDTM,TRLEN,TRDATA"},
        {Scheme::Mybi, "MYbiCard", "PKEY,YMD,YYYY,MM,DD,HH,WEEK,TRGB,CANCEL,SENDYN,CARDNO,AMT,TRDATA"},
        {Scheme::Mybi, "MYbiTran", "PKEY,TRTIME,TRGB,SENDYN,TRLEN,TRDATA"},
        {Scheme::KRPlus, "KRTran", "PKEY,TRTIME,TRGB,SENDYN,TRLEN,TRDATA"},
        {Scheme::KRPlus, "KROnLine", "PKEY,SENDYN,CMD,GCD,JCD,YMD,YYYY,MM,DD,HH,WEEK,SENDTM,TRLEN,TRDATA"},
    };
    for (const auto& t : tables)
        EXPECT_EQ(join(rows(m_stores->databasePath(t.scheme),
                            std::string("SELECT name FROM pragma_table_info('") + t.name + "')")),
                  t.columns)
            << t.name;

    // "sql IS NOT NULL" leaves out SQLite's automatic indexes for keys and unique columns, so only
    // explicitly created indexes are compared.
    const auto indexes = [&](Scheme s) {
        return join(
            rows(m_stores->databasePath(s),
                 "SELECT tbl_name || ':' || name FROM sqlite_master WHERE type = 'index' AND sql IS NOT "
                 "NULL ORDER BY tbl_name, name"));
    };
    EXPECT_EQ(indexes(Scheme::Tmoney), "TMCard:IdxSendYn,TMOnLine:IdxOnLineSendYn");
    EXPECT_EQ(indexes(Scheme::CashBee),
              "EBCard:IdxEBCardFOriData,EBCard:IdxEBCardSendYn,EBCardA:IdxEBCardAFOriData,"
              "EBCardA:IdxEBCardASendYn,EBOnLine:IdxEBOnLineSendYn,EBTrans:IdxEBTransSendYn");
    EXPECT_EQ(indexes(Scheme::Mybi), "MYbiCard:IdxCard,MYbiTran:IdxTran");
    EXPECT_EQ(indexes(Scheme::KRPlus), "KROnLine:IdxOnLineSendYN,KRTran:IdxTran");

    // Defaults: SENDYN and CANCEL "N", other texts empty, integers 0.
    EXPECT_EQ(
        join(rows(m_stores->databasePath(Scheme::CashBee),
                  "SELECT name || '=' || ifnull(dflt_value, '') FROM pragma_table_info('EBCard') WHERE name "
                  "IN ('SENDYN', 'CANCEL', 'WEEK', 'AMT', 'TRLEN')")),
        "SENDYN='N',CANCEL='N',WEEK='',AMT=0,TRLEN=0");

    // A second component on the same folder opens the files as they are.
    EXPECT_TRUE(m_stores->TMSaveTranData(tmoneyRecord("20261213093015")));
    // Creating the component a second time on existing files must keep the stored row and log no
    // "Err:" line.
    CardStores again(m_base);
    again.setMainLog([](const std::string&) {});
    EXPECT_EQ(again.TMTransCount(), 1);
    EXPECT_EQ(readAll(m_stores->sqlLogPath(Scheme::Tmoney)).find("Err:"), std::string::npos);
}

TEST_F(CardStoresTest, TmoneySaveTakesItsFieldsAndStoresARecordOnce)
{
    const std::string data = tmoneyRecord("20261213093015");
    EXPECT_TRUE(m_stores->TMSaveTranData(data));
    EXPECT_TRUE(m_stores->TMSaveTranData(data)); // received twice: stored once, both succeed
    // The row shows the derivations. YMD, YYYY, MM, DD and HH are taken from the key, and WEEK is
    // its weekday digit. SENDTM stays empty. AMT "0000001250" becomes 1250, and TRLEN and
    // length(TRDATA) both equal the record size, 203.
    EXPECT_EQ(
        rows(m_stores->databasePath(Scheme::Tmoney),
             "SELECT PKEY, SENDYN, YMD, YYYY, MM, DD, HH, WEEK, SENDTM, TRGB, CARDNO, TRANSID, AMT, TRLEN, "
             "length(TRDATA) FROM TMCard"),
        std::vector<std::string>{"20261213093015|N|20261213|2026|12|13|09|1||PAY|1010123456789012    |"
                                 "TRANSID00000042|1250|203|203"});
    // A count call also writes a main-log line whose name is padded to 15 characters.
    EXPECT_EQ(m_stores->TMTransCount(), 1);
    ASSERT_FALSE(m_mainLog.empty());
    EXPECT_NE(m_mainLog.back().find("][TMTransCount   ][1]"), std::string::npos);

    // A record whose key holds a quote is data, not SQL.
    EXPECT_TRUE(m_stores->TMSaveTranData(tmoneyRecord("2026'); DROP T")));
    // The values are bound rather than spliced into the SQL, so the quoted key becomes a second
    // row and the table survives.
    EXPECT_EQ(m_stores->TMTransCount(), 2);
}

TEST_F(CardStoresTest, ShortRecordsGiveShortenedFieldsNeverAReadPastTheData)
{
    // 201 bytes: TRDATA is what there is and TRLEN says so.
    std::string data = tmoneyRecord("20261214101010").substr(0, 201);
    // Cutting 2 bytes leaves every field intact, because the last field ends at 159. Only TRDATA
    // and TRLEN shrink to 201.
    EXPECT_TRUE(m_stores->TMSaveTranData(data));
    EXPECT_EQ(rows(m_stores->databasePath(Scheme::Tmoney), "SELECT WEEK, TRLEN, length(TRDATA) FROM TMCard"),
              std::vector<std::string>{"2|201|201"});
    // Mybi and KRPlus records cut short still store what they carry.
    EXPECT_TRUE(m_stores->MBSavePay("2026121411"));
    EXPECT_TRUE(m_stores->KRSavePay("0123456789202612"));
    // The 14-character TRTIME at 11 keeps only bytes 11..16 of the 16-byte record. TRGB at 35 lies
    // past the end and is stored empty.
    EXPECT_EQ(rows(m_stores->databasePath(Scheme::KRPlus), "SELECT TRTIME, TRGB, TRLEN FROM KRTran"),
              std::vector<std::string>{"202612||16"});
}

TEST_F(CardStoresTest, CashbeeSavesPaymentsAndCancellationsApartAndCountsBoth)
{
    // A record shorter than 100 bytes is refused and counted nowhere.
    EXPECT_FALSE(m_stores->EBSaveCard(cashbeeRecord("20261213120000", 99), false)); // 99 bytes: not stored
    EXPECT_EQ(m_stores->EBTransCount(), 0);

    const std::string pay = cashbeeRecord("20261213120000");
    EXPECT_TRUE(m_stores->Save("CASHBEE", "PAY", pay));
    EXPECT_TRUE(m_stores->Save("CASHBEE", "PAY", pay)); // twice: once stored, both succeed
    // "PAY" goes to EBCard and "CANCEL" to EBCardA. EBSaveCard with false also lands in EBCard.
    EXPECT_TRUE(m_stores->Save("CASHBEE", "CANCEL", cashbeeRecord("20261213120500")));
    EXPECT_TRUE(m_stores->EBSaveCard(cashbeeRecord("20261213121000", 100), false));

    // CARDNO and SAMTRNO are stored trimmed. The 100-byte record keeps AMT 0 and an empty SAMTRNO,
    // and its TRLEN is 100.
    EXPECT_EQ(
        rows(m_stores->databasePath(Scheme::CashBee),
             "SELECT PKEY, SENDYN, CANCEL, YMD, YYYY, MM, DD, HH, WEEK, TRGB, CARDNO, SAMTRNO, AMT, TRLEN "
             "FROM EBCard ORDER BY PKEY"),
        (std::vector<std::string>{
            "20261213120000|N|N|20261213|2026|12|13|12|1|001|9410000012345678|SAM00077|3400|200",
            "20261213121000|N|N|20261213|2026|12|13|12|1|001|9410000012345678||0|100"}));
    EXPECT_EQ(rows(m_stores->databasePath(Scheme::CashBee), "SELECT PKEY FROM EBCardA"),
              std::vector<std::string>{"20261213120500"});
    // The total of 3 covers both tables (two rows in EBCard, one in EBCardA), while EBTransCountA
    // reports 0.
    EXPECT_EQ(m_stores->EBTransCount(), 3);
    EXPECT_EQ(m_stores->EBTransCountA(), 0);
    EXPECT_NE(m_mainLog.back().find("][EBTransCountA  ][0]"), std::string::npos);
}

TEST_F(CardStoresTest, MybiPaymentAndRefundTakeTheirOwnPositions)
{
    // Payment: TRGB 17-18, CARDNO 40-49, AMT 74-80, TRDATA 1-183.
    const std::string pay =
        record(190, {{1, "20261215083000"}, {17, "01"}, {40, "1234567890"}, {74, "0001500"}});
    // Refund: TRGB 29-30, CARDNO 31-40, AMT 65-71, TRDATA 1-151.
    const std::string refund =
        record(160, {{1, "20261215090000"}, {29, "02"}, {31, "0987654321"}, {65, "0000700"}});
    EXPECT_TRUE(m_stores->Save("MYBI", "PAY", pay));
    // Each Mybi save waits 1000 ms through the sleep hook, so two saves total 2000.
    EXPECT_EQ(m_slept, 1000);
    EXPECT_TRUE(m_stores->Save("MYBI", "REFUND", refund));
    EXPECT_EQ(m_slept, 2000);

    const std::string db = m_stores->databasePath(Scheme::Mybi);
    EXPECT_EQ(
        rows(db, "SELECT YMD, YYYY, MM, DD, HH, WEEK, TRGB, CANCEL, SENDYN, CARDNO, AMT FROM MYbiCard ORDER "
                 "BY PKEY"),
        (std::vector<std::string>{"20261215|2026|12|15|08|3|01|N|N|1234567890|1500",
                                  "20261215|2026|12|15|09|3|02|N|N|0987654321|700"}));
    // Payment and refund store different prefixes of the record: 183 of 190 bytes and 151 of 160.
    EXPECT_EQ(rows(db, "SELECT TRTIME, TRGB, SENDYN, TRLEN, length(TRDATA) FROM MYbiTran ORDER BY PKEY"),
              (std::vector<std::string>{"20261215083000|01|N|183|183", "20261215090000|02|N|151|151"}));
    EXPECT_EQ(m_stores->MBTransCount(), 2);
    EXPECT_NE(m_mainLog.back().find("][MBTransCount   ][MBTransCount : 2]"), std::string::npos);
}

TEST_F(CardStoresTest, KrplusRecordReceivedTwiceIsStoredOnceAndTheSecondReportsFalse)
{
    const std::string data = record(80, {{11, "20261213150000"}, {35, "P1"}});
    EXPECT_TRUE(m_stores->Save("KRPLUS", "PAY", data));
    // Unlike the Tmoney and Cashbee saves, a repeated KRPlus record reports false, while the row
    // stays single.
    EXPECT_FALSE(m_stores->Save("KRPLUS", "PAY", data));
    EXPECT_EQ(m_stores->KRTransCount(), 1);
    EXPECT_EQ(rows(m_stores->databasePath(Scheme::KRPlus), "SELECT TRTIME, TRGB, SENDYN, TRLEN FROM KRTran"),
              std::vector<std::string>{"20261213150000|P1|N|80"});
    EXPECT_EQ(m_stores->KRON_TransCount(), 0);
    // The main-log name for KRON_TransCount is spelled TRON_TransCount.
    EXPECT_NE(m_mainLog.back().find("][TRON_TransCount][0]"), std::string::npos);
    // An unknown scheme name is refused.
    EXPECT_FALSE(m_stores->Save("NOPE", "PAY", data));
}

TEST_F(CardStoresTest, SqlLogShowsPlaceholdersAndNoCardNumber)
{
    const std::string card = "1010998877665544    ";
    ASSERT_TRUE(m_stores->TMSaveTranData(tmoneyRecord("20261213093015", card)));
    ASSERT_TRUE(m_stores->EBSaveCard(cashbeeRecord("20261213120000"), false));
    const std::string sql = readAll(m_stores->sqlLogPath(Scheme::Tmoney));
    // The SQL log holds the statement text with "?" placeholders and a CRLF line end, never the
    // bound values.
    EXPECT_NE(
        sql.find(
            "][SqlExec        ][INSERT INTO TMCard (PKEY, YMD, YYYY, MM, DD, HH, WEEK, SENDTM, TRGB, "
            "CARDNO, TRANSID, AMT, TRLEN, TRDATA) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)]\r\n"),
        std::string::npos)
        << sql;
    // Neither card number nor the record key may appear in any scheme's SQL or scheme log.
    const std::string logs = allLogs();
    EXPECT_EQ(logs.find("1010998877665544"), std::string::npos);
    EXPECT_EQ(logs.find("9410000012345678"), std::string::npos);
    EXPECT_EQ(logs.find("20261213093015"), std::string::npos);
}

TEST_F(CardStoresTest, FailingStatementsAreLoggedAndGiveFalseOrZero)
{
    // Another program broke the store: the table is gone.
    {
        // Drops the table over a separate connection, behind the component's back, so its next
        // statement fails.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_stores->databasePath(Scheme::Tmoney).c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE TMCard", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_FALSE(m_stores->TMSaveTranData(tmoneyRecord("20261213093015")));
    EXPECT_EQ(m_stores->TMTransCount(), 0);
    const std::string sql = readAll(m_stores->sqlLogPath(Scheme::Tmoney));
    // The SQLite error message is logged as an "Err:" line in the SQL log.
    EXPECT_NE(sql.find("][SqlData        ][Err:no such table: TMCard]"), std::string::npos) << sql;
}

TEST_F(CardStoresTest, CardChangeFlagComesFromTheCashbeeSettings)
{
    // With no EBSave.ini the flag is "N".
    EXPECT_EQ(m_stores->EBCardChangeYN(), "N");
    // The temporary stream is flushed and closed at the end of the statement, before the next
    // read.
    std::ofstream(m_stores->schemeFolder(Scheme::CashBee) + "/EBSave.ini")
        << "[DATA]\r\nEBCardChange_YN=Y\r\n";
    EXPECT_EQ(m_stores->EBCardChangeYN(), "Y");
    std::ofstream(m_stores->schemeFolder(Scheme::CashBee) + "/EBSave.ini")
        << "[DATA]\r\nEBCardChange_YN=y\r\n";
    // Only an upper-case "Y" counts; "y" reads as "N".
    EXPECT_EQ(m_stores->EBCardChangeYN(), "N");
}

TEST(CardStoreHelpers, SliceAndWeekDigit)
{
    // Slice takes a 1-based start and a length clamped to the text. A start of 0 or past the end
    // gives an empty text.
    EXPECT_EQ(cardstore::Slice("abcdef", 2, 3), "bcd");
    EXPECT_EQ(cardstore::Slice("abcdef", 5, 10), "ef");
    EXPECT_EQ(cardstore::Slice("abcdef", 7, 1), "");
    EXPECT_EQ(cardstore::Slice("abcdef", 0, 1), "");
    // WeekDigit numbers Sunday as 1 through Saturday as 7. An impossible date or a text shorter
    // than 8 characters gives an empty text.
    EXPECT_EQ(cardstore::WeekDigit("20261213"), "1"); // Sunday
    EXPECT_EQ(cardstore::WeekDigit("20261219"), "7"); // Saturday
    EXPECT_EQ(cardstore::WeekDigit("20260230"), "");
    EXPECT_EQ(cardstore::WeekDigit("2026121"), "");
}
