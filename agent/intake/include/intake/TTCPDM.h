#pragma once
// TTCPDM: the POS request socket server. One request per connection: what
// arrives until 50 ms pass without more (at most 5 reads of 4096 bytes) is the
// request; it is answered and the connection closed. Connections are waited
// for and read on one I/O thread, so idle ones hold no worker; a whole request
// goes to a worker thread. Real-time commands are answered there by
// `RealTime_Work`; every other request goes to `TPROCDM::Process` on the main
// thread through a blocking cross-thread call.
//
// Bounds: at most `maxConnections` requests are answered at once (further
// whole requests wait for a worker), at most `maxOpen` connections are open
// (the oldest idle one is closed to make room), and a connection that sends
// nothing for `idleLimitSec` is closed.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QHostAddress>
#include <QObject>

namespace intake {

class TPROCDM;
class ConnectionServer;

class TTCPDM final : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        bool allAddresses = false; // false: loopback only
        quint16 port = 15700;      // 0: any free port (tests)
        int maxConnections = 100;  // requests answered at once
        int maxOpen = 2000;        // connections open at once
        int idleLimitSec = 15;
    };

    // Created on the main thread, before the dispatcher exists.
    explicit TTCPDM(QObject* parent = nullptr);
    // The dispatcher (on the main thread) that takes every other request.
    void SetDispatcher(TPROCDM* proc) { m_proc = proc; }
    ~TTCPDM() override; // Stop()
    static TTCPDM* Instance();

    bool Start(const Options& options, std::string* error = nullptr);
    // Stops listening; connections already open are still served.
    void StopListening();
    // Stops listening, ends the workers (within about a second) and waits for them.
    void Stop();
    quint16 Port() const { return m_port; }
    int WorkingConnections() const;
    int OpenConnections() const;

    // Handles a real-time command; false (reply empty) when the code is not one.
    bool RealTime_Work(const std::string& request, std::string& reply);

    // Seams for the modules of later stages.
    using BinRequest = std::function<int(const std::string& request, const std::string& host, int port,
                                         std::string& received, std::string& error)>;
    void SetBinRequest(BinRequest f) { m_binRequest = std::move(f); }
    using BitmapWriter =
        std::function<bool(const std::string& path, const std::string& number, const std::string& record)>;
    void SetBitmapWriter(BitmapWriter f) { m_bitmapWriter = std::move(f); }
    void SetPrintQueue(std::function<void(const std::string&)> f) { m_print = std::move(f); }
    // The sale journal: told when a reply was written out in full, and asked
    // by "LA" (transaction number) and "LR" (POS key, or with an empty key the
    // newest such sale answered at or after `since`, seconds since the epoch)
    // for a reply that was answered but never delivered, when the own stores
    // have none ("" none).
    void SetDelivered(std::function<void(const std::string& reply)> f) { m_delivered = std::move(f); }
    using UndeliveredLookup =
        std::function<std::string(const std::string& number, const std::string& key, int64_t since)>;
    void SetUndeliveredLookup(UndeliveredLookup f) { m_undelivered = std::move(f); }
    // Asks the running transaction to give up ("CC").
    void SetCancel(std::function<void()> f) { m_cancel = std::move(f); }

    // The program version "GV" reports.
    void SetVersion(std::string version) { m_version = std::move(version); }

private:
    // One whole request in, the answer out (empty: closed without an answer).
    std::string Answer(std::string& request);
    // Runs f on the main thread and waits; false when the server is stopping.
    bool RunOnMain(const std::function<void()>& f);
    // Runs f on the main thread once no transaction is running; false when
    // the server stopped or a transaction did not end within 600 s.
    bool RunOnMainWhenIdle(const std::function<void()>& f);
    std::string BinDownload();
    std::string BitmapSave(const std::string& body);

    std::atomic<TPROCDM*> m_proc{nullptr};
    std::unique_ptr<ConnectionServer> m_server;
    std::atomic<bool> m_stopping{false};
    int m_idleLimitMs = 15000;
    quint16 m_port = 0;
    std::string m_version;
    BinRequest m_binRequest;
    BitmapWriter m_bitmapWriter;
    std::function<void(const std::string&)> m_print;
    std::function<void(const std::string&)> m_delivered;
    UndeliveredLookup m_undelivered;
    std::function<void()> m_cancel;
};

} // namespace intake
