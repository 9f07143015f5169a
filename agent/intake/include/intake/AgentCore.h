#pragma once
// The windowless core of the agent: creates the modules in their fixed order
// (TGV, the HTTP gateway of the main window, TTCPDM, TPROCDM, TLogDM,
// TMSGDM), runs the first-run step two seconds after start (start line in the
// log, then the reset that (re)starts the HTTP server) and takes everything
// down again in reverse order. Lives on the main thread.

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QTimer>

#include "intake/HttpGateway.h"
#include "intake/TMSGDM.h"
#include "intake/TPROCDM.h"
#include "intake/TTCPDM.h"

namespace intake {

class AgentCore final : public QObject
{
    Q_OBJECT
public:
    explicit AgentCore(QObject* parent = nullptr);
    ~AgentCore() override; // Shutdown()

    // False when the request socket cannot listen (the reason is logged).
    bool Start(std::string* error = nullptr);
    void Shutdown();

    // The Pexa library's BIN table download, bound before Start.
    void SetBinRequest(TTCPDM::BinRequest f) { m_binRequest = std::move(f); }

    // Creates the program's further modules (device, printing) once the
    // dispatcher and the status queue exist and before the request socket
    // listens, so no request finds them half wired. Bound before Start.
    using ModulesHook = std::function<void(AgentCore&)>;
    void SetModulesHook(ModulesHook f) { m_modulesHook = std::move(f); }
    // The device part of the reset (first run and the main window's
    // initialise); skipped while a request runs, whose clean-up resets the
    // terminal anyway.
    void SetDeviceReset(std::function<void()> f) { m_deviceReset = std::move(f); }

    // How "CC" and an unanswered HTTP forward cancel the running transaction;
    // without one they set the settings' cancel-request flag. Bound before Start.
    void SetCancel(std::function<void()> f) { m_cancel = std::move(f); }
    // Asks the running transaction, if any, to give up. Any thread.
    void CancelRunning();

    // The main window's initialise action: stop and start the HTTP server.
    void Reset();
    // Ending while a transaction runs: both servers stop listening (requests
    // on connections already open are refused as busy), the first-run step
    // does not reopen them. Main thread.
    void StopAccepting();

    TTCPDM& Tcp() { return *m_tcp; }
    TPROCDM& Proc() { return *m_proc; }
    HttpGateway& Http() { return *m_http; }

    // The request port: $ORVANTIS_TCP_PORT when set (0: any free port), else 15700.
    static quint16 RequestPort();

private:
    void FirstRun();

    std::unique_ptr<HttpGateway> m_http;
    std::unique_ptr<TTCPDM> m_tcp;
    std::unique_ptr<TPROCDM> m_proc;
    std::unique_ptr<TMSGDM> m_msg;
    TTCPDM::BinRequest m_binRequest;
    ModulesHook m_modulesHook;
    std::function<void()> m_deviceReset;
    std::function<void()> m_cancel;
    QTimer m_firstRun;
    bool m_started = false;
};

} // namespace intake
