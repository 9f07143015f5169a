// The VAN selection: single VAN, or weighted rotation over the VAN table.
// The settings are copied first and the VAN table is locked after, never both
// at once; log lines are written once the table's lock is released.

#include "config/TGV.h"

#include "common/text.h"

namespace config {

namespace {

// These are indexes into tx.Req: the request code, the terminal ID and the VAN code.
constexpr int kCode = 1, kTid = 11, kVanCode = 26;

bool StartsWithT(const std::string& tid)
{
    // rfind from position 0 checks only the prefix.
    return tid.rfind("#T", 0) == 0;
}

int RowCount(const SetupValues& setup)
{
    // Capped at kMaxShop but not at 0. selVan treats a count of 0 or below as no table and returns
    // false.
    return std::min(common::StrToIntTrim(setup.SHOP_COUNT, 0), kMaxShop);
}

void WriteLog(const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        TGV::Log(line);
}

} // namespace

bool TGV::SEL_VAN(transaction::Transaction& tx)
{
    const SetupValues setup = SetupCopy();
    std::vector<std::string> log;
    bool ok;
    {
        auto rows = m_vans.Write();
        ok = selVan(tx, setup, *rows, log);
    }
    WriteLog(log);
    return ok;
}

bool TGV::selVan(transaction::Transaction& tx, const SetupValues& setup, VanRows& rows,
                 std::vector<std::string>& log)
{
    const int count = RowCount(setup);
    if (count <= 0)
        return false;
    std::string& tid = tx.Req[kTid];
    std::string& van = tx.Req[kVanCode];

    // Single VAN: row 1 serves every request that names no terminal of its own.
    if (setup.MULTI_YN != "Y") {
        if (tid.empty()) {
            van = rows[1].VAN;
            tid = rows[1].TID;
            return true;
        }
        // The POS names the terminal itself with "#T".
        return StartsWithT(tid);
    }

    const std::string& code = tx.Req[kCode];
    // The second character of the request code picks the case. 2, 4 or 6 with SETTID_CAN_YN=Y
    // skips rotation, while "D1" gives 1 and rotates.
    int k = code.size() >= 2 ? common::StrToIntTrim(code.substr(1, 1), 0) : 0;
    if ((k == 2 || k == 4 || k == 6) && setup.SETTID_CAN_YN == "Y") {
        // Cancellations keep the terminal of the original approval.
        if (!tid.empty() && van.empty())
            van = "PEXA";
        return true;
    }
    // Weighted rotation uses the first row still under its VAN_RATE share. With rates 3 and 1,
    // four requests pick rows 1, 1, 1 and 2. The fourth makes used 4 equal shares 4, so resetCheck
    // zeroes the counters.
    if (tid.empty()) {
        int chosen = 0;
        for (int n = 1; n <= count; ++n) {
            if (rows[n].UseCount < common::StrToIntTrim(rows[n].VAN_RATE, 0)) {
                chosen = n;
                break;
            }
        }
        if (chosen > 0) {
            log.push_back("[" + TimeStamp() + "][SEL_VAN        ][" + rows[chosen].VAN + "]");
            ++rows[chosen].UseCount;
        }
        resetCheck(count, rows, log);
        // When no row is under its share, for example when all rates are 0, tid and van stay empty
        // and the call still returns true.
        van = chosen > 0 ? rows[chosen].VAN : std::string();
        tid = chosen > 0 ? rows[chosen].TID : std::string();
        return true;
    }
    // A request that names its terminal keeps it. Only the VAN code gets the PEXA default.
    if (van.empty())
        van = "PEXA";
    return true;
}

void TGV::RESET_CHECK_VANCNT()
{
    const int count = ShopCount();
    std::vector<std::string> log;
    {
        auto rows = m_vans.Write();
        resetCheck(count, *rows, log);
    }
    WriteLog(log);
}

void TGV::resetCheck(int count, VanRows& rows, std::vector<std::string>& log)
{
    long used = 0, shares = 0;
    for (int n = 1; n <= count; ++n) {
        used += rows[n].UseCount;
        shares += common::StrToIntTrim(rows[n].VAN_RATE, 0);
    }
    // used > 0 stops a table whose rates are all 0 from logging a reset on every call.
    if (used >= shares && used > 0) {
        log.push_back("[" + TimeStamp() + "][SEL_VAN        ][SEL_VAN Reset  ]");
        // All kMaxShop rows are zeroed, not only the counted ones.
        for (int n = 1; n <= kMaxShop; ++n)
            rows[n].UseCount = 0;
    }
}

void TGV::RESET_VANCNT()
{
    auto rows = m_vans.Write();
    for (int n = 1; n <= kMaxShop; ++n)
        (*rows)[n].UseCount = 0;
}

int TGV::GET_VAN_IDX(transaction::Transaction& tx)
{
    const SetupValues setup = SetupCopy();
    std::string& tid = tx.Req[kTid];
    std::string& van = tx.Req[kVanCode];
    auto rows = m_vans.Read();
    if (setup.MULTI_YN != "Y") {
        // Single VAN: the index is always 1, and tid and van are overwritten unless tid starts
        // with "#T".
        tx.VanIdx = 1;
        if (tid.empty() || !StartsWithT(tid)) {
            van = (*rows)[1].VAN;
            tid = (*rows)[1].TID;
        }
        return 1;
    }
    const std::string t = common::Trim(tid);
    std::string v = common::Trim(van);
    // With no terminal, this returns 0 and leaves tx.VanIdx as it was.
    if (t.empty())
        return 0;
    if (v.empty()) {
        v = "PEXA";
        // The default VAN code is also written back into the request.
        van = v;
    }
    const int count = RowCount(setup);
    for (int n = 1; n <= count; ++n) {
        // Both VAN and TID must match. Only the request side is trimmed, and the row values are
        // compared as stored.
        if ((*rows)[n].VAN == v && (*rows)[n].TID == t) {
            tx.VanIdx = n;
            return n;
        }
    }
    return 0;
}

std::string TGV::GET_TID(transaction::Transaction& tx)
{
    int n = GET_VAN_IDX(tx);
    return n > 0 ? ShopRowCopy(n).TID : std::string();
}

void TGV::FULL_VANCNT(transaction::Transaction& tx)
{
    // The index is found first, and its read handle is gone before the write handle below is
    // taken.
    const int n = GET_VAN_IDX(tx);
    const int count = ShopCount();
    std::vector<std::string> log;
    {
        auto rows = m_vans.Write();
        if (n > 0)
            (*rows)[n].UseCount = common::StrToIntTrim((*rows)[n].VAN_RATE, 0);
        resetCheck(count, *rows, log);
    }
    WriteLog(log);
}

} // namespace config
