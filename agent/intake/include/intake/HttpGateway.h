#pragma once
// The local HTTP gateway for browser-based POS pages: a GET on
// 127.0.0.1:HTTP_PORT whose query carries a JSONP callback name and a request
// text; the request is forwarded to the agent's own socket server and the
// reply goes back as callback name + reply.
//
// Every connection is served on its own thread (a payment holds its request for
// up to 600 s, so requests never queue behind each other). Only loopback
// peers and Host headers naming the loopback address or "localhost" are
// served.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QtGlobal>

namespace intake {

class ConnectionServer;

class HttpGateway final
{
public:
    HttpGateway();
    ~HttpGateway(); // HTTPServerStop()
    HttpGateway(const HttpGateway&) = delete;
    HttpGateway& operator=(const HttpGateway&) = delete;

    // Listens on 127.0.0.1:port; does nothing when already active. False (and
    // the reason) when the port cannot be opened; the agent keeps running.
    bool HTTPServerStart(int port, std::string* error = nullptr);
    // Stops listening; requests in flight finish on their own threads.
    void HTTPServerStop();
    // At most this many requests at once (further clients wait to be accepted).
    void SetMaxConnections(int n) { m_maxConnections = n; }
    bool Active() const;
    int Port() const { return m_port; }

    // Where requests are forwarded (the socket server's port).
    void SetTcpPort(int port) { m_tcpPort = port; }
    // Cancels the running transaction (TPROCDM::RequestCancel) when a forward
    // times out; bound before the server starts.
    void SetCancelRunning(std::function<void()> f) { m_cancelRunning = std::move(f); }
    // Status texts for the main window ("Receive From POS ", "Send To POS ").
    void SetStatusSink(std::function<void(const std::string&)> sink) { m_status = std::move(sink); }

    // The answer to one GET: raw query string, peer address, Host header.
    std::string HTTPServerCommandGet(const std::string& rawQuery, const std::string& peer,
                                     const std::string& host);

private:
    void ServeConnection(qintptr descriptor);
    // Field 8 of a transaction request, for its "LR" record (empty for other requests).
    static std::string PosTransactionKey(const std::string& request);
    void Status(const std::string& text);

    std::unique_ptr<ConnectionServer> m_server;
    int m_port = 0;
    int m_maxConnections = 512;
    int m_tcpPort = 15700;
    std::function<void(const std::string&)> m_status;
    std::function<void()> m_cancelRunning;
};

} // namespace intake
