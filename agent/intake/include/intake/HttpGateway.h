#pragma once
// The local HTTP gateway for browser-based POS pages: a GET on
// 127.0.0.1:HTTP_PORT whose query carries a JSONP callback name and a request
// text; the request is forwarded to the agent's own socket server and the
// reply goes back as callback name + reply.
//
// Connections are waited for and read on one I/O thread; every whole request
// is answered on a worker thread of its own (a payment holds its request for up
// to 600 s, so requests never queue behind each other). A query without a
// request is answered at once and never forwarded; a forward whose browser has
// gone still runs to its end, so its record reaches "recv.txt". Only loopback
// peers and Host headers naming the loopback address or "localhost" are
// served, only callback names that are JavaScript identifier paths, and with a
// site allow-list (HTTP_ALLOW_ORIGINS) only pages of the listed sites.

#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "intake/BrowserSite.h"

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
    // At most this many requests answered at once (further ones wait for a worker).
    void SetMaxConnections(int n) { m_maxConnections = n; }
    bool Active() const;
    int Port() const { return m_port; }

    // Where requests are forwarded (the socket server's port).
    void SetTcpPort(int port) { m_tcpPort = port; }
    // Asks the running transaction to give up (a forward that got no answer).
    void SetCancel(std::function<void()> f) { m_cancel = std::move(f); }
    // Status texts for the main window ("Receive From POS ", "Send To POS ").
    void SetStatusSink(std::function<void(const std::string&)> sink) { m_status = std::move(sink); }

    struct Answer
    {
        int status = 200; // 400: refused (a callback name that is not an identifier path)
        std::string body;
    };
    // The answer to one GET: raw query string, peer address, Host header and
    // the headers that name the page that sent it.
    Answer HTTPServerCommandGet(const std::string& rawQuery, const std::string& peer, const std::string& host,
                                const BrowserHeaders& browser = {});

private:
    // One whole request head in, the whole HTTP response out.
    std::string Serve(const std::string& head, const QString& peer);
    void Status(const std::string& text);
    // Once per start: which pages may use the gateway.
    void LogSiteList();

    std::unique_ptr<ConnectionServer> m_server;
    int m_port = 0;
    int m_maxConnections = 512;
    int m_tcpPort = 15700;
    std::function<void(const std::string&)> m_status;
    std::function<void()> m_cancel;
};

} // namespace intake
