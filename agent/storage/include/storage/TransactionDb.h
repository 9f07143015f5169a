#pragma once
// The agent's transaction database (DB/Pexa.db): transaction replies (TranLog),
// replies by POS transaction number (Trlog) and captured signatures (Sign_New;
// Sign is created and kept for old installations, nothing uses it).
//
// One SQLite connection, used by one statement at a time: every operation takes
// the object's lock, so any thread may call any operation, also while another
// thread reopens the file. Every value is bound as a statement parameter, so
// texts with quotes are stored as they are. Texts are CP949 byte strings and
// come back byte for byte.
//
// Errors are returned, never thrown; the caller decides what to log.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/expected.h"

namespace storage {

// One TranLog row, members in table order (the 37 columns).
struct TranLogRecord
{
    std::string TRYMD, TRHMS, YYYY, MM, DD, HH, WEEK;
    std::string MakerCode, TerminalCode, Tid, Installment;
    int64_t Amount = 0, Tax = 0, Tip = 0;
    std::string CashType, temporary, WebMsg, VAN, ResultCode, AcquirerCode, HostTime, ApprovalNumber;
    std::string CardType, IssuerCode, IssuerName, MerchantNumber, AcquirerName, DisplayMsg, TranNumber;
    std::string CardNumber, DSCYN, ExpansionField, BusinessNumber, DongleFlag, CardFlag, BonusAppNumber;
    std::string CancelFlag;
};

// The error of a write: the engine's message and the statement text (with
// its "?" parameters, never the values) for the error log line.
struct DbError
{
    std::string message;
    std::string statement;
};

class TransactionDb final
{
public:
    TransactionDb();
    ~TransactionDb();
    TransactionDb(const TransactionDb&) = delete;
    TransactionDb& operator=(const TransactionDb&) = delete;

    // Make_DB: closes the connection, creates the file when missing, opens it
    // and runs the CREATE TABLE statements of Sign, Trlog, Sign_New and TranLog,
    // then the index of TranLog by host date (each "if not exists"), in this
    // order. On an error the remaining statements are skipped and the error
    // is returned (the connection stays open when opening itself worked).
    common::Expected<void, DbError> Make_DB(const std::string& file);
    // Closes and opens the same file again (no CREATE TABLE).
    common::Expected<void, DbError> Reopen();
    void Close();
    bool IsOpen() const;
    std::string FileName() const;

    // Schema upgrade of an old file: adds the TranLog columns ResultCode and
    // DisplayMsg when they are missing. True when both exist afterwards.
    common::Expected<void, DbError> UpgradeSchema();
    // Column names of a table in table order (empty when the table is missing).
    std::vector<std::string> Columns(const std::string& table);

    // Inserts; the error when the row was not stored, e.g. a primary key that
    // exists already.
    common::Expected<void, DbError> InsertTranLog(const TranLogRecord& row);
    common::Expected<void, DbError> InsertTrlog(const std::string& key, const std::string& reply);
    common::Expected<void, DbError> InsertSign(const std::string& seed, const std::string& sign);

    // The first column of the last row seen; empty text when there is none.
    common::Expected<std::string> SelectTrlog(const std::string& key);
    common::Expected<std::string> SelectSign(const std::string& seed);

    // History: rows whose host date (characters 1-6 of HostTime, YYMMDD) lies
    // between start and end, both included.
    common::Expected<int64_t> CountTranLog(const std::string& startYymmdd, const std::string& endYymmdd);
    // One page of that range ordered by HostTime, skipping `offset` rows.
    common::Expected<std::vector<TranLogRecord>> SelectTranLogPage(const std::string& startYymmdd,
                                                                   const std::string& endYymmdd,
                                                                   int64_t offset, int limit = 25);
    // Sets CancelFlag to "Y" on the row with that host date and time; the
    // number of rows changed (0 or 1).
    common::Expected<int> MarkCancelled(const std::string& trymd, const std::string& trhms);

    // The CREATE statements, in the order Make_DB runs them.
    static const std::vector<std::string>& CreateStatements();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace storage
