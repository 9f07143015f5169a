// TGV's operations on the transaction database: what each row holds and the
// log lines of failed writes.

#include "config/TGV.h"

#include "common/ini.h"
#include "common/text.h"
#include "platform/cp949.h"

namespace config {

namespace {

// A 1-based substring. substr clamps len to the rest of the text, and a start of 0 or past the end
// gives an empty text.
std::string Mid(const std::string& s, size_t from1, size_t len)
{
    if (from1 == 0 || from1 > s.size())
        return {};
    return s.substr(from1 - 1, len);
}

// Reads the weekday digit at 0-based index 12 of the host time, right after its six date and six
// time characters. The digit picks one of seven names, stored as CP949.
std::string WeekName(const std::string& hostTime)
{
    static const char* const names[] = {"0일", "1월", "2화", "3수", "4목", "5금", "6토"};
    if (hostTime.size() < 13)
        return {};
    // A host time under 13 characters, or a digit outside 0..6, gives an empty name.
    char d = hostTime[12];
    if (d < '0' || d > '6')
        return {};
    return platform::utf8ToCp949(names[d - '0']);
}

// The card number as stored: its first 6 characters, then "*" for every further one.
std::string MaskCard(const std::string& card)
{
    // For example, "1234567890" becomes "123456****", and a number of 6 characters or fewer is
    // kept whole.
    if (card.size() <= 6)
        return card;
    return card.substr(0, 6) + std::string(card.size() - 6, '*');
}

// A failed write is logged; the caller goes on.
void LogDbError(const char* name, const common::Expected<void, storage::DbError>& result)
{
    // A successful result writes nothing.
    if (result)
        return;
    const storage::DbError& e = result.error();
    TGV::Log("[" + TGV::TimeStamp() + "][" + name + "][" + e.message + "][" + e.statement + "]");
}

} // namespace

void TGV::Make_DB(const std::string& file)
{
    if (auto made = m_db.Make_DB(file); !made)
        Log("[" + TimeStamp() + "][Except SV.01   ][" + made.error().message + "]");
}

void TGV::UPDATE_DBFILE()
{
    // Without a reopened file there is nothing to upgrade, so the version check is skipped as
    // well.
    if (auto reopened = m_db.Reopen(); !reopened) {
        Log("[" + TimeStamp() + "][Except SV.04   ][" + reopened.error().message + "]");
        return;
    }
    // Any DB_VERSION other than "0" (blanks trimmed, missing read as "0") means the schema is
    // already upgraded.
    if (common::Trim(common::IniReadString("SETUP", "DB_VERSION", OptionIni, "0")) != "0")
        return;
    // The version moves to "1" only once both columns are there, so a file
    // that could not be upgraded is tried again at the next start.
    if (auto upgraded = m_db.UpgradeSchema(); !upgraded) {
        Log("[" + TimeStamp() + "][Except SV.04   ][" + upgraded.error().message + "]");
        return;
    }
    // Memory follows the INI only when the write to OPTION.ini succeeded.
    if (common::IniWriteString("SETUP", "DB_VERSION", "1", OptionIni))
        m_setup.Write()->DB_VERSION = "1";
}

storage::TranLogRecord TGV::BuildTranLogRecord(const transaction::Transaction& tx) const
{
    const auto& Req = tx.Req;
    const auto& S = tx.S;
    const auto& R = tx.R;
    storage::TranLogRecord r;
    const std::string& host = R[10];
    // Online transactions keep the DSC flag, the expansion field and the bonus number in other
    // slots: R[34], S[40] and R[29] instead of R[25], S[34] and R[24].
    const bool online = S[1] == "OL";
    r.TRYMD = Mid(host, 1, 6);
    r.TRHMS = Mid(host, 7, 6);
    // The year is "20" followed by the two-digit year of the host time. A host time that is too
    // short yields "20" alone.
    r.YYYY = "20" + Mid(host, 1, 2);
    r.MM = Mid(host, 3, 2);
    r.DD = Mid(host, 5, 2);
    r.HH = Mid(host, 7, 2);
    r.WEEK = WeekName(host);
    r.MakerCode = Req[1];
    r.TerminalCode = S[4];
    r.Tid = S[5];
    r.Installment = Req[4];
    // A blank or non-numeric amount, tax or tip is stored as 0.
    r.Amount = common::StrToIntTrim(S[12], 0);
    r.Tax = common::StrToIntTrim(S[18], 0);
    r.Tip = common::StrToIntTrim(S[17], 0);
    r.CashType = S[13];
    r.temporary = Req[8];
    r.WebMsg = Req[9];
    r.VAN = Req[26];
    r.ResultCode = R[7];
    r.AcquirerCode = R[8];
    r.HostTime = host;
    r.ApprovalNumber = R[12];
    r.CardType = R[14];
    r.IssuerCode = R[15];
    r.IssuerName = R[16];
    r.MerchantNumber = R[17];
    // Maker codes B1/B2 and B3/B4 get fixed acquirer names in place of the reply's R[18].
    if (Req[1] == "B1" || Req[1] == "B2")
        r.AcquirerName = platform::utf8ToCp949("기본 공제");
    else if (Req[1] == "B3" || Req[1] == "B4")
        r.AcquirerName = platform::utf8ToCp949("자진 발급");
    else
        r.AcquirerName = R[18];
    r.DisplayMsg = R[20];
    r.TranNumber.clear();
    r.CardNumber = MaskCard(R[26]);
    const std::string& dsc = online ? R[34] : R[25];
    r.DSCYN = dsc.substr(0, 1);
    const std::string& exp = online ? S[40] : S[34];
    // An expansion value of fewer than 2 characters is stored empty.
    r.ExpansionField = exp.size() >= 2 ? exp : std::string();
    // ShopRowCopy reads the VAN row under its lock. A VanIdx of 0 means no row, so the business
    // number is left empty.
    r.BusinessNumber = tx.VanIdx > 0 ? ShopRowCopy(tx.VanIdx).BUSID : std::string();
    r.DongleFlag = S[6];
    r.CardFlag = S[7].substr(0, 1);
    r.BonusAppNumber = online ? R[29] : R[24];
    r.CancelFlag = tx.RowStatus;
    return r;
}

void TGV::insertDB_TranLog(const transaction::Transaction& tx)
{
    LogDbError("Except SV.02   ", m_db.InsertTranLog(BuildTranLogRecord(tx)));
}

void TGV::insertDB_Trlog(const std::string& key, const std::string& reply)
{
    // The reply is trimmed before it is stored, so a later SelectDB_Trlog returns the trimmed
    // text.
    LogDbError("Except SV.02   ", m_db.InsertTrlog(key, common::Trim(reply)));
}

void TGV::insertDB_Sign(const std::string& seed, const std::string& sign)
{
    LogDbError("Except SV.03   ", m_db.InsertSign(seed, sign));
}

common::Expected<std::string> TGV::SelectDB_Trlog(const std::string& key)
{
    return m_db.SelectTrlog(key);
}

common::Expected<std::string> TGV::SelectDB_Sign(const std::string& seed)
{
    return m_db.SelectSign(seed);
}

common::Expected<int64_t> TGV::SelectDB_Tranlog_CNT(const std::string& startYymmdd,
                                                    const std::string& endYymmdd)
{
    return m_db.CountTranLog(startYymmdd, endYymmdd);
}

} // namespace config
