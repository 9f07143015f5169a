// The VAN selection: single VAN, or weighted rotation over the VAN table.

#include "config/TGV.h"

#include "common/text.h"

namespace config {

namespace {

constexpr int kCode = 1, kTid = 11, kVanCode = 26;

bool StartsWithT(const std::string& tid)
{
    return tid.rfind("#T", 0) == 0;
}

} // namespace

bool TGV::SEL_VAN(transaction::Transaction& tx)
{
    std::unique_lock<std::shared_mutex> g(m_settingsLock);
    bool ok = selVan(tx);
    g.unlock();
    flushLog();
    return ok;
}

// Lines of the selection are written after the settings lock is released, so
// a log writer that reads settings never waits on it.
void TGV::flushLog()
{
    std::vector<std::string> lines;
    {
        std::unique_lock<std::shared_mutex> g(m_settingsLock);
        lines.swap(m_pendingLog);
    }
    for (const auto& line : lines)
        Log(line);
}

bool TGV::selVan(transaction::Transaction& tx)
{
    const int count = std::min(common::StrToIntTrim(Setup.SHOP_COUNT, 0), kMaxShop);
    if (count <= 0)
        return false;
    std::string& tid = tx.Req[kTid];
    std::string& van = tx.Req[kVanCode];

    if (Setup.MULTI_YN != "Y") {
        if (tid.empty()) {
            van = Shop[1].VAN;
            tid = Shop[1].TID;
            return true;
        }
        // The POS names the terminal itself with "#T".
        return StartsWithT(tid);
    }

    const std::string& code = tx.Req[kCode];
    int k = code.size() >= 2 ? common::StrToIntTrim(code.substr(1, 1), 0) : 0;
    if ((k == 2 || k == 4 || k == 6) && Setup.SETTID_CAN_YN == "Y") {
        // Cancellations keep the terminal of the original approval.
        if (!tid.empty() && van.empty())
            van = "PEXA";
        return true;
    }
    if (tid.empty()) {
        int chosen = 0;
        for (int n = 1; n <= count; ++n) {
            if (Shop[n].UseCount < common::StrToIntTrim(Shop[n].VAN_RATE, 0)) {
                chosen = n;
                break;
            }
        }
        if (chosen > 0) {
            m_pendingLog.push_back("[" + TimeStamp() + "][SEL_VAN        ][" + Shop[chosen].VAN + "]");
            ++Shop[chosen].UseCount;
        }
        resetCheck();
        van = chosen > 0 ? Shop[chosen].VAN : std::string();
        tid = chosen > 0 ? Shop[chosen].TID : std::string();
        return true;
    }
    if (van.empty())
        van = "PEXA";
    return true;
}

void TGV::RESET_CHECK_VANCNT()
{
    {
        std::unique_lock<std::shared_mutex> g(m_settingsLock);
        resetCheck();
    }
    flushLog();
}

void TGV::resetCheck()
{
    const int count = std::min(common::StrToIntTrim(Setup.SHOP_COUNT, 0), kMaxShop);
    long used = 0, shares = 0;
    for (int n = 1; n <= count; ++n) {
        used += Shop[n].UseCount;
        shares += common::StrToIntTrim(Shop[n].VAN_RATE, 0);
    }
    if (used >= shares && used > 0) {
        m_pendingLog.push_back("[" + TimeStamp() + "][SEL_VAN        ][SEL_VAN Reset  ]");
        resetCounters();
    }
}

void TGV::RESET_VANCNT()
{
    std::unique_lock<std::shared_mutex> g(m_settingsLock);
    resetCounters();
}

void TGV::resetCounters()
{
    for (int n = 1; n <= kMaxShop; ++n)
        Shop[n].UseCount = 0;
}

int TGV::GET_VAN_IDX(transaction::Transaction& tx)
{
    // Reads the VAN table, which only the main thread changes; no lock needed here.
    std::string& tid = tx.Req[kTid];
    std::string& van = tx.Req[kVanCode];
    if (Setup.MULTI_YN != "Y") {
        tx.VanIdx = 1;
        if (tid.empty() || !StartsWithT(tid)) {
            van = Shop[1].VAN;
            tid = Shop[1].TID;
        }
        return 1;
    }
    const std::string t = common::Trim(tid);
    std::string v = common::Trim(van);
    if (t.empty())
        return 0;
    if (v.empty()) {
        v = "PEXA";
        van = v;
    }
    const int count = std::min(common::StrToIntTrim(Setup.SHOP_COUNT, 0), kMaxShop);
    for (int n = 1; n <= count; ++n) {
        if (Shop[n].VAN == v && Shop[n].TID == t) {
            tx.VanIdx = n;
            return n;
        }
    }
    return 0;
}

std::string TGV::GET_TID(transaction::Transaction& tx)
{
    int n = GET_VAN_IDX(tx);
    return n > 0 ? Shop[n].TID : std::string();
}

void TGV::FULL_VANCNT(transaction::Transaction& tx)
{
    int n = GET_VAN_IDX(tx);
    {
        std::unique_lock<std::shared_mutex> g(m_settingsLock);
        if (n > 0)
            Shop[n].UseCount = common::StrToIntTrim(Shop[n].VAN_RATE, 0);
        resetCheck();
    }
    flushLog();
}

} // namespace config
