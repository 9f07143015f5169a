#pragma once
// The transit and prepaid card stores: T-money, Cashbee, Mybi and KRPlus
// records that the card terminal reports after running a card transaction on
// its own. Each scheme has a folder below the device link's base folder with
// `Log/`, `Sql/` and `DB/`, and one SQLite file in `DB/`. Rows are written
// with SENDYN "N" (not yet collected); the agent only counts them, the upload
// and the SENDYN update happen elsewhere.
//
// Every statement binds its values; the SQL log shows the statement as
// prepared, so values appear as "?" and card numbers never reach a log.
//
// One lock serialises the statements of all four stores of one instance.
// The saves are called from the thread that handles the terminal's replies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace storage::sqlite {
class Connection;
class Statement;
} // namespace storage::sqlite

namespace cardstore {

enum class Scheme { Tmoney, CashBee, Mybi, KRPlus };

class CardStores final
{
public:
    // `baseFolder` is the device link's base folder (<Documents>/PEXA); the
    // scheme folders and databases are created below it when missing.
    explicit CardStores(std::string baseFolder);
    ~CardStores();
    CardStores(const CardStores&) = delete;
    CardStores& operator=(const CardStores&) = delete;

    // ---- saves (true when the record is stored, or already was) ----
    // C7/C8 replies longer than 200 bytes.
    bool TMSaveTranData(std::string_view data);
    // FB 04 02 (payment) and FB 04 03 (refund).
    bool MBSavePay(std::string_view data);
    bool MBSaveRefund(std::string_view data);
    // FB 08 03 into EBCard, FB 08 0F (cancellation) into EBCardA.
    bool EBSaveCard(std::string_view data, bool cancellation);
    // FB 0C 03. A record already stored (same TRTIME) gives false.
    bool KRSavePay(std::string_view data);

    // The device link's hand-over: store "TMONEY", "MYBI", "CASHBEE" or
    // "KRPLUS"; kind "TRANS", "PAY", "REFUND" or "CANCEL" (Mybi "REFUND" is
    // the FB 04 03 reply, Cashbee "CANCEL" the FB 08 0F reply). Unknown
    // pairs give false.
    bool Save(std::string_view store, std::string_view kind, std::string_view data);

    // ---- counts of rows with SENDYN 'N' (0 when the query fails) ----
    int TMTransCount();
    int TMOnLineCount();
    int MBTransCount();
    int EBTransCount(); // EBCard plus EBCardA
    int EBTransCountA();
    int KRTransCount();
    int KRON_TransCount();
    // "Y" when EBSave.ini [DATA] EBCardChange_YN is "Y", else "N".
    std::string EBCardChangeYN() const;

    // ---- folders ----
    std::string baseFolder() const { return m_base; }
    std::string schemeFolder(Scheme s) const; // <base>/Tmoney, ... (no trailing slash)
    std::string databasePath(Scheme s) const;
    std::string sqlLogPath(Scheme s) const; // <scheme>/Sql/Sql<yyyymmdd>.txt
    std::string logPath(Scheme s) const;    // <scheme>/Log/log<yyyymmdd>.txt
    bool isOpen(Scheme s) const;

    // ---- seams ----
    // Where the count lines go; default: the device link's main log
    // <base>/VCL/Log/log<yyyymmdd>.txt.
    void setMainLog(std::function<void(const std::string&)> sink);
    // The pause after a Mybi save (1000 ms); tests replace it.
    void setSleep(std::function<void(int ms)> sleep);

private:
    struct Bind;
    struct Store;

    static void bindAll(storage::sqlite::Statement& st, const std::vector<Bind>& binds);
    common::Expected<void> exec(Scheme s, const std::string& sql, const std::vector<Bind>& binds);
    // The count of a "SELECT COUNT(*)", or the number of rows of another select.
    common::Expected<int> query(Scheme s, const std::string& sql, const std::vector<Bind>& binds);
    int count(Scheme s, const std::string& sql, const char* fmt);
    void openStore(Scheme s);
    void storeLog(Scheme s, const std::string& line);
    void sqlLog(Scheme s, const std::string& line);
    const storage::sqlite::Connection* db(Scheme s) const; // nullptr when not open
    bool mybiSave(std::string_view data, bool refund);

    std::string m_base;
    std::unique_ptr<Store> m_stores[4];
    std::mutex m_dbLock;
    std::function<void(const std::string&)> m_mainLog;
    std::function<void(int)> m_sleep;
};

// Positions count from 1; a range beyond the data gives what is there (maybe
// nothing), never a read past it.
std::string_view Slice(std::string_view data, size_t from, size_t length);
// "1".."7", Sunday = 1, for "yyyymmdd"; empty when the date is not valid.
std::string WeekDigit(std::string_view ymd);

} // namespace cardstore
