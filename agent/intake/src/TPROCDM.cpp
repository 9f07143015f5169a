#include "intake/TPROCDM.h"

#include <exception>

#include "common/text.h"
#include "config/TGV.h"
#include "intake/TLogDM.h"
#include "intake/TMSGDM.h"
#include "platform/cp949.h"

namespace intake {

namespace {
TPROCDM* g_instance = nullptr;

// Window handles are positive 32-bit numbers; anything else turns status messages off.
uint32_t windowHandle(const std::string& field)
{
    const std::string t = common::Trim(field);
    if (t.empty() || t.size() > 10)
        return 0;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}
} // namespace

TPROCDM::TPROCDM(QObject* parent) : QObject(parent)
{
    g_instance = this;
}

TPROCDM::~TPROCDM()
{
    if (g_instance == this)
        g_instance = nullptr;
}

TPROCDM* TPROCDM::Instance()
{
    return g_instance;
}

std::string TPROCDM::CurrentCode() const
{
    std::lock_guard lock(m_running->lock);
    return m_running->code;
}

void TPROCDM::Running::Cancel()
{
    std::shared_ptr<transaction::CancelToken> token;
    {
        std::lock_guard g(lock);
        token = cancel;
    }
    // Raised outside the lock: the token wakes whatever waits on it.
    if (token)
        token->Cancel();
}

void TPROCDM::RequestCancel()
{
    m_running->Cancel();
}

std::function<void()> TPROCDM::CancelHandle() const
{
    return [running = m_running] { running->Cancel(); };
}

void TPROCDM::Process(const std::string& request, std::string& reply)
{
    reply.clear();
    if (!IsRequestText(request)) {
        reply = reply::kCheckRequest;
        return;
    }
    const std::string body = RequestBody(request);
    const std::string code = body.substr(0, 2);
    // An unknown code is refused before the busy check, also while a transaction runs.
    if (!IsDispatcherCode(code)) {
        reply = reply::kWrongRequest;
        return;
    }
    // A second request in the same instant can see the busy flag clear in its
    // worker; this check on the main thread is the one that counts.
    if (m_busy) {
        reply = reply::kAllreadyWorking;
        return;
    }
    transaction::Transaction tx;
    tx.Code = code;
    {
        // Published before the busy flag, so whoever sees the flag can cancel.
        std::lock_guard lock(m_running->lock);
        m_running->code = code;
        m_running->cancel = tx.Cancel;
    }
    m_busy = 1;
    try {
        if (m_begin)
            m_begin();
        if (code == "PR" || code == "KP") {
            // The intake answers "PR" itself; here both only release the lock.
        } else if (CodeFamily(code) == Family::Device) {
            if (!m_device || !m_device(tx, body, reply))
                reply = reply::kWrongRequest; // no device link in this build
        } else {
            RunTransaction(tx, body, reply);
        }
    } catch (const std::exception& e) {
        Log(LogLine("Except PROC.01", {e.what()}));
    } catch (...) {
        Log(LogLine("Except PROC.01", {"unknown error"}));
    }
    // An error that left no reply still answers the POS with a failure.
    if (reply.empty() && code != "PR" && code != "KP")
        reply = transaction::kTransactionError;
    {
        std::lock_guard lock(m_running->lock);
        m_running->cancel.reset();
    }
    // Clean-up, whatever happened above.
    tx.Wipe();
    try {
        if (m_cleanup)
            m_cleanup();
    } catch (const std::exception& e) {
        Log(LogLine("Except PROC.02", {e.what()}));
    } catch (...) {
        Log(LogLine("Except PROC.02", {"unknown error"}));
    }
    m_portReleased = false;
    {
        std::lock_guard lock(m_idleLock);
        m_busy = 0;
    }
    m_idle.notify_all();
    if (m_idleHook)
        m_idleHook();
}

bool TPROCDM::WaitIdle(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop)
{
    std::unique_lock lock(m_idleLock);
    m_idle.wait_until(lock, deadline, [&] { return !Busy() || stop.load(); });
    return !Busy();
}

void TPROCDM::WakeIdleWaiters()
{
    std::lock_guard lock(m_idleLock);
    m_idle.notify_all();
}

void TPROCDM::RunTransaction(transaction::Transaction& tx, const std::string& body, std::string& reply)
{
    config::TGV& gv = config::GV();
    const RequestFields f = CutRequestFields(body);
    for (int n = 1; n <= 36; ++n)
        if (n != 28 && n != 29)
            tx.Req[n] = f[n];
    if (!f[24].empty())
        gv.SetSetting("CHARSET", f[24]);
    if (f[36].size() > 13) {
        reply = reply::kBonusCard;
        return;
    }
    gv.SetSetting("DISP_YN", f[30] == "N" ? "N" : "Y");
    tx.PosWindow = windowHandle(f[15]);
    if (TMSGDM* msg = TMSGDM::Instance()) {
        msg->SetPosWindow(tx.PosWindow);
        msg->MsgPush(1000, platform::utf8ToCp949("승인 시작"));
    }
    tx.InputTimeoutSec = common::StrToIntTrim(f[12], 0);

    if (tx.Option(3) == 'Y') {
        if (common::Trim(f[9]).empty()) {
            reply = reply::kNoTranNumber;
            return;
        }
        const auto stored = gv.SelectDB_Trlog(f[9]);
        if (!stored) {
            // The duplicate check could not be made: the request does not start.
            Log(LogLine("Except PROC.01", {stored.error()}));
            return;
        }
        if (!common::Trim(*stored).empty()) {
            reply = reply::kTranNumberExists;
            return;
        }
    }
    if (!gv.SEL_VAN(tx)) {
        reply = reply::kNoVanInfo;
        return;
    }
    if (gv.GET_VAN_IDX(tx) == 0) {
        reply = reply::kNoVanIdx;
        return;
    }
    if (!m_flow || !m_flow(tx, body, reply))
        reply = reply::kWrongRequest; // no approval flow linked in this build
}

} // namespace intake
