#pragma once
// TPROCDM: the dispatcher, the single entry for every request that is not a
// real-time command. `Process` runs on the main thread only (the socket
// workers reach it through a blocking cross-thread call), one request at a
// time; the busy flag is the single-transaction lock.
//
// Each accepted request gets its own `transaction::Transaction`, created here
// and handed to whatever works on it (the device commands, the VAN selection,
// the approval flow); it is wiped and destroyed when the request ends, so
// nothing of one request is left for the next.
//
// The device and utility commands and the approval flows are linked in by
// their own modules through the two handler seams below; a request whose
// handler is not linked is answered "Wrong Request Message !".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>

#include "intake/Message.h"
#include "transaction/Transaction.h"

namespace intake {

class TPROCDM final : public QObject
{
    Q_OBJECT
public:
    explicit TPROCDM(QObject* parent = nullptr);
    ~TPROCDM() override;
    static TPROCDM* Instance(); // nullptr when none exists

    // Request text in, reply text out; always leaves a reply (possibly empty),
    // never throws. Main thread only.
    void Process(const std::string& request, std::string& reply);

    // Any thread ("CC", the HTTP gateway's time-out): raises the cancel token
    // of the running transaction. No effect when no transaction runs; a new
    // request starts with a token of its own, so a cancel never carries over.
    void RequestCancel();
    // The same as a function that stays safe to call after the dispatcher is
    // gone (then it does nothing): for threads that may outlive it, such as
    // the HTTP gateway's workers at shutdown.
    std::function<void()> CancelHandle() const;

    // Any thread.
    bool Busy() const { return m_busy.load() != 0; }
    // A worker thread waits until no request runs, `stop` is raised (then
    // wake it with WakeIdleWaiters) or the deadline passes; true when idle.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
    void WakeIdleWaiters();
    std::string CurrentCode() const; // code of the running (or last) request
    // The device port was closed on request ("FR"); cleared at the end of
    // every request. Main thread.
    bool PortReleased() const { return m_portReleased; }
    void SetPortReleased(bool released) { m_portReleased = released; }

    // A handler answers one request body (after "REQ=") into the reply,
    // working on the request's transaction; it returns false when it does not
    // know the code.
    using Handler =
        std::function<bool(transaction::Transaction& tx, const std::string& body, std::string& reply)>;
    // Device and utility commands ("CK", "CM", "CR", "EP", "CS", ...).
    void SetDeviceHandler(Handler h) { m_device = std::move(h); }
    // The approval flow of a transaction, run after the request slots are
    // filled and the VAN row is chosen (tx.VanIdx).
    void SetTransactionFlow(Handler h) { m_flow = std::move(h); }
    // Called around every accepted request (device reset, approval module).
    void SetBeginHook(std::function<void()> h) { m_begin = std::move(h); }
    // Called on the main thread each time a request has ended and the busy
    // flag is down (the program's ending waits for it).
    void SetIdleHook(std::function<void()> h) { m_idleHook = std::move(h); }
    void SetCleanupHook(std::function<void()> h) { m_cleanup = std::move(h); }

private:
    void RunTransaction(transaction::Transaction& tx, const std::string& body, std::string& reply);

    std::atomic<uint8_t> m_busy{0};
    std::mutex m_idleLock; // the busy flag's clearing, for WaitIdle
    std::condition_variable m_idle;
    bool m_portReleased = false;
    Handler m_device, m_flow;
    std::function<void()> m_begin, m_cleanup, m_idleHook;

    // What other threads may see of the running request; shared with the
    // cancel handles handed out.
    struct Running
    {
        std::mutex lock;
        std::string code;                                 // under lock
        std::shared_ptr<transaction::CancelToken> cancel; // under lock; null when idle
        void Cancel();
    };
    const std::shared_ptr<Running> m_running = std::make_shared<Running>();
};

} // namespace intake
