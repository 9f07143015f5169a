#pragma once
// TPROCDM: the dispatcher, the single entry for every request that is not a
// real-time command. `Process` runs on the main thread only (the socket
// workers reach it through a blocking cross-thread call), one request at a
// time; the busy flag is the single-transaction lock.
//
// The device and utility commands and the approval flows are linked in by
// their own modules through the two handler seams below; a request whose
// handler is not linked is answered "Wrong Request Message !".

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <QObject>

#include "intake/Message.h"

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

    // Read by the socket workers without a lock.
    bool Busy() const { return m_busy.load() != 0; }
    std::string CurrentCode() const { return m_currentCode; }
    bool PortReleased() const { return m_portReleased; }
    void SetPortReleased(bool released) { m_portReleased = released; }

    // A handler answers one request body (after "REQ=") into the reply; it
    // returns false when it does not know the code.
    using Handler = std::function<bool(const std::string& body, std::string& reply)>;
    // Device and utility commands ("CK", "CM", "CR", "EP", "CS", ...).
    void SetDeviceHandler(Handler h) { m_device = std::move(h); }
    // The approval flow of a transaction, run after the request slots are
    // filled and the VAN row is chosen.
    void SetTransactionFlow(Handler h) { m_flow = std::move(h); }
    // Called around every accepted request (device reset, approval module).
    void SetBeginHook(std::function<void()> h) { m_begin = std::move(h); }
    void SetCleanupHook(std::function<void()> h) { m_cleanup = std::move(h); }
    // Receives field 8 (the POS transaction key) for the HTTP path's "LR" record.
    void SetPosTransactionKeySink(std::function<void(const std::string&)> h) { m_posKey = std::move(h); }

private:
    void RunTransaction(const std::string& body, std::string& reply);

    std::atomic<uint8_t> m_busy{0};
    std::string m_currentCode;
    bool m_portReleased = false;
    Handler m_device, m_flow;
    std::function<void()> m_begin, m_cleanup;
    std::function<void(const std::string&)> m_posKey;
};

} // namespace intake
