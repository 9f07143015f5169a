#pragma once
// The sockets of the simulated PEXA host: a TLS listener for approvals and
// the BIN table, one for the merchant download service, and the test
// certificates they present.
#include "pexahost/engine.h"

#include <atomic>
#include <string>

namespace pexahost {

struct Certificates
{
    std::string caFile;   // ca.pem: what clients trust
    std::string certFile; // server.pem
    std::string keyFile;  // server.key
};

// Keeps (or creates) a test CA in `dir` and issues a fresh server
// certificate for localhost and `hostName`. Keys are owner-only.
bool EnsureCertificates(const std::string& dir, const std::string& hostName, Certificates& out,
                        std::string& error);

struct ServerOptions
{
    std::string bind = "127.0.0.1";
    int approvalPort = 4120; // approvals and the BIN table; 0 picks a free port
    int downloadPort = 4110; // merchant download; 0 picks a free port
    Certificates certificates;
    int ioTimeoutMs = 10000;
    int maxConnections = 32;
};

class Server final
{
public:
    Server(Engine& engine, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Start(std::string& error);
    int ApprovalPort() const { return m_approvalPort; }
    int DownloadPort() const { return m_downloadPort; }
    // Serves until `stop` is set (or `seconds` have passed when above 0).
    void Run(const std::atomic<bool>& stop, int seconds);

private:
    struct Impl;
    Impl* m_impl;
    int m_approvalPort = 0;
    int m_downloadPort = 0;
};

} // namespace pexahost
