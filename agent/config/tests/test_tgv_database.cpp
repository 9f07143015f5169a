// TGV and the transaction database: schema version, the row built from the
// transaction state, the log lines of failed writes.

#include "test_tgv_support.h"

#include "common/ini.h"

#include <sqlite3.h>

using namespace tgvtest;
using config::TGV;

class TgvDatabase : public TgvTest
{
protected:
    // A finished approval as the approval flow leaves the state.
    void FillApproval(transaction::Transaction& tx, const std::string& hostTime)
    {
        tx.Req[1] = "D1";
        tx.Req[4] = "03";
        tx.Req[8] = "POSKEY'1";
        tx.Req[9] = "TRN0001";
        tx.Req[26] = "PEXA";
        tx.Req[11] = "1111111";
        tx.S[4] = "40";
        tx.S[5] = "1111111";
        tx.S[6] = "B T";
        tx.S[7] = "Kx";
        tx.S[12] = "50000";
        tx.S[13] = "00";
        tx.S[17] = "abc";
        tx.S[18] = "4545";
        tx.S[34] = "ARQC=1#";
        tx.R[7] = "0000";
        tx.R[8] = "01";
        tx.R[10] = hostTime;
        tx.R[12] = "87654321";
        tx.R[14] = "CR";
        tx.R[15] = "02";
        tx.R[16] = Cp("국민카드");
        tx.R[17] = "MER0001";
        tx.R[18] = "ACQ";
        tx.R[20] = Cp("정상승인 '확인'");
        tx.R[24] = "BONUS1";
        tx.R[25] = "Yes";
        tx.R[26] = "4111111111111111";
        tx.RowStatus = "N";
        tx.VanIdx = 1; // as GET_VAN_IDX leaves it
    }
};

// Builds a pre-upgrade database directly with sqlite before the first Create, so DataModuleCreate
// meets an existing file while OPTION.ini holds no DB_VERSION key.
TEST_F(TgvDatabase, OldDatabaseIsUpgradedOnceAtStart)
{
    // An installation from before the two TranLog columns, no DB_VERSION.
    {
        fs::create_directories(Path("DB"));
        sqlite3* raw = nullptr;
        // The path is the same one TGV opens below the program folder, so the schema from
        // old_schema.sql is what the upgrade sees.
        ASSERT_EQ(sqlite3_open(Path("DB/Pexa.db").c_str(), &raw), SQLITE_OK);
        std::string sql = ReadAll(std::string(STORAGE_TEST_DATA) + "/old_schema.sql");
        ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    TGV& gv = Create();
    // After the upgrade TranLog has 37 columns; the same count after the second start shows the
    // schema was left alone.
    EXPECT_EQ(gv.DB().Columns("TranLog").size(), 37u);
    // The version is expected both in OPTION.ini and in the Setup snapshot read back through
    // gv.Setup().
    EXPECT_EQ(common::IniReadString("SETUP", "DB_VERSION", gv.OptionIni, ""), "1");
    EXPECT_EQ(gv.Setup().Read()->DB_VERSION, "1");
    EXPECT_EQ(LogCount("Except"), 0);
    // A row written under the old schema must still be readable after the upgrade.
    auto old = gv.SelectDB_Trlog("OLD0001");
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, "({'SUC':'00'})");
    // The next start does not touch the schema again.
    m_gv.reset();
    TGV& again = Create();
    EXPECT_EQ(again.DB().Columns("TranLog").size(), 37u);
    EXPECT_EQ(LogCount("Except"), 0);
}

TEST_F(TgvDatabase, VersionStaysZeroWhenTheUpgradeFails)
{
    // A file that is no database: opening works, every statement fails.
    Write("DB/Pexa.db", std::string(4096, 'x'));
    TGV& gv = Create();
    EXPECT_EQ(common::IniReadString("SETUP", "DB_VERSION", gv.OptionIni, "<none>"), "<none>");
    // Each of the two failures is logged exactly once.
    EXPECT_EQ(LogCount("Except SV.01"), 1);
    EXPECT_EQ(LogCount("Except SV.04"), 1);
    // Replaced by a good file, the next start upgrades and records it.
    fs::remove(Path("DB/Pexa.db"));
    m_gv.reset();
    TGV& again = Create();
    EXPECT_EQ(common::IniReadString("SETUP", "DB_VERSION", again.OptionIni, ""), "1");
}

TEST_F(TgvDatabase, ReplyRowHoldsTheTransactionStateMasked)
{
    // One VAN row with TID 1111111 and BUSID 1234567890 from ShopIni; VanIdx 1 in FillApproval
    // points at it, which is where BusinessNumber comes from.
    Write("SETUP/OPTION.ini", "[SETUP]\r\nSHOP_COUNT=1\r\n");
    Write("SETUP/SHOP.ini", ShopIni({{"PEXA", "1111111", "1"}}));
    TGV& gv = Create();
    transaction::Transaction tx;
    // Host time "2403051234560" is traced into the row: TRYMD 240305, TRHMS 123456, YYYY 2024, MM
    // 03, DD 05, HH 12, and the last digit 0 gives WEEK "0일".
    FillApproval(tx, "2403051234560");
    gv.insertDB_TranLog(tx);
    // Reads back one day, 240305 to 240305, page 0; exactly one row is expected.
    auto rows = gv.DB().SelectTranLogPage("240305", "240305", 0);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = (*rows)[0];
    EXPECT_EQ(r.TRYMD, "240305");
    EXPECT_EQ(r.TRHMS, "123456");
    EXPECT_EQ(r.YYYY, "2024");
    EXPECT_EQ(r.MM, "03");
    EXPECT_EQ(r.DD, "05");
    EXPECT_EQ(r.HH, "12");
    EXPECT_EQ(r.WEEK, Cp("0일"));
    EXPECT_EQ(r.MakerCode, "D1");
    EXPECT_EQ(r.TerminalCode, "40");
    EXPECT_EQ(r.Tid, "1111111");
    EXPECT_EQ(r.Installment, "03");
    EXPECT_EQ(r.Amount, 50000);
    EXPECT_EQ(r.Tax, 4545);
    EXPECT_EQ(r.Tip, 0); // not a number
    // The quote in the POS key and in DisplayMsg must survive the SQL insert unchanged.
    EXPECT_EQ(r.temporary, "POSKEY'1");
    EXPECT_EQ(r.WebMsg, "TRN0001");
    EXPECT_EQ(r.IssuerName, Cp("국민카드"));
    EXPECT_EQ(r.AcquirerName, "ACQ");
    EXPECT_EQ(r.DisplayMsg, Cp("정상승인 '확인'"));
    EXPECT_EQ(r.TranNumber, "");
    // Of the 16-digit card number only the first six digits are kept; the other ten become stars.
    EXPECT_EQ(r.CardNumber, "411111**********");
    EXPECT_EQ(r.DSCYN, "Y");
    EXPECT_EQ(r.ExpansionField, "ARQC=1#");
    EXPECT_EQ(r.BusinessNumber, "1234567890");
    EXPECT_EQ(r.DongleFlag, "B T");
    EXPECT_EQ(r.CardFlag, "K");
    EXPECT_EQ(r.BonusAppNumber, "BONUS1");
    EXPECT_EQ(r.CancelFlag, "N");

    // The same host second again: refused, logged without card data, and the caller goes on.
    gv.insertDB_TranLog(tx);
    EXPECT_EQ(LogCount("[Except SV.02   ]["), 1);
    for (const auto& line : Log())
        EXPECT_EQ(line.find("411111"), std::string::npos) << line;
}

// Checks BuildTranLogRecord alone, with nothing written to the database, across three request
// codes.
TEST_F(TgvDatabase, RowVariants)
{
    TGV& gv = Create();
    struct Case
    {
        const char* code;
        const char* s01;
        char weekday;
        std::string card;
        const char* week;
        std::string acquirer, cardStored, dscyn, expansion, bonus;
    } cases[] = {
        {"B1", "", '1', "123456", "1월", Cp("기본 공제"), "123456", "Y", "ARQC=1#", "BONUS1"},
        {"B4", "", '6', "1234567", "6토", Cp("자진 발급"), "123456*", "Y", "ARQC=1#", "BONUS1"},
        {"D1", "OL", '7', "", "", "ACQ", "", "", "", "OLBONUS"},
    };
    int n = 0;
    for (const auto& c : cases) {
        transaction::Transaction tx;
        char host[16];
        // Gives each case its own date, 2404 plus day 01, 02, 03, time 101010 and a weekday
        // character last: '1' gives "1월", '6' gives "6토", '7' gives an empty WEEK.
        std::snprintf(host, sizeof host, "2404%02d101010%c", ++n, c.weekday);
        FillApproval(tx, host);
        tx.Req[1] = c.code;
        // S[1] "OL" on the D1 case empties the card, DSCYN and expansion fields and takes the
        // bonus number from R[29] instead of R[24].
        tx.S[1] = c.s01;
        // A 6-digit card is kept whole, while a 7-digit one keeps six digits plus one star.
        tx.R[26] = c.card;
        tx.R[29] = "OLBONUS";
        tx.S[40] = "Z"; // online: too short to keep
        auto r = gv.BuildTranLogRecord(tx);
        EXPECT_EQ(r.WEEK, Cp(c.week)) << c.code;
        EXPECT_EQ(r.AcquirerName, c.acquirer) << c.code;
        EXPECT_EQ(r.CardNumber, c.cardStored) << c.code;
        EXPECT_EQ(r.DSCYN, c.dscyn) << c.code;
        EXPECT_EQ(r.ExpansionField, c.expansion) << c.code;
        EXPECT_EQ(r.BonusAppNumber, c.bonus) << c.code;
        // No SHOP.ini was written in this test, so there is no VAN row to give a business number.
        EXPECT_EQ(r.BusinessNumber, "") << "no VAN row";
    }
}

TEST_F(TgvDatabase, TransactionNumbersAndSignatures)
{
    TGV& gv = Create();
    // The doubled quote inside RS16 is part of the stored text and must come back unchanged.
    const std::string reply = "({'SUC':'00','RQ01':'D1','RS16':'O''K'})";
    // Leading spaces and the trailing CRLF are stripped before storing.
    gv.insertDB_Trlog("TRN'01", "  " + reply + "\r\n");
    auto stored = gv.SelectDB_Trlog("TRN'01");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, reply); // trimmed
    // An unknown key still gives a value, an empty string, rather than an empty optional.
    EXPECT_EQ(*gv.SelectDB_Trlog("TRN'02"), "");
    // A second reply under an existing transaction number is refused and logged as SV.02, unlike
    // signatures below, which are replaced.
    gv.insertDB_Trlog("TRN'01", "again");
    EXPECT_EQ(LogCount("[Except SV.02   ]"), 1);

    const std::string seed(32, 'S');
    gv.insertDB_Sign(seed, "0A0B0C");
    EXPECT_EQ(*gv.SelectDB_Sign(seed), "0A0B0C");
    // The newest signature under a key replaces the stored one.
    gv.insertDB_Sign(seed, "FFFF");
    // Replacing a signature is not a failure, so no SV.03 is logged.
    EXPECT_EQ(LogCount("[Except SV.03   ]"), 0);
    EXPECT_EQ(*gv.SelectDB_Sign(seed), "FFFF");
    for (const auto& line : Log())
        EXPECT_EQ(line.find("0A0B0C"), std::string::npos) << "signature data stays out of the log";

    // No TranLog row was written in this test, so even the widest date range counts 0.
    auto count = gv.SelectDB_Tranlog_CNT("000101", "991231");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
}
