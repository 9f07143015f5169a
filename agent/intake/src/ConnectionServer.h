#pragma once
// A listening socket on its own accept thread that hands every accepted
// connection to a worker thread of its own (threads are kept a while for
// reuse). At most `maxConnections` run at once; further clients wait in the
// listen backlog until a worker ends. Shared by the request socket and the
// HTTP gateway.

#include <atomic>
#include <functional>

#include <QHostAddress>
#include <QString>
#include <QThread>
#include <QThreadPool>

namespace intake {

class AcceptServer;

class ConnectionServer final
{
public:
    using Serve = std::function<void(qintptr descriptor)>;
    ConnectionServer(const QString& name, Serve serve);
    ~ConnectionServer(); // Close() and WaitForWorkers(false)
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    bool Listen(const QHostAddress& address, quint16 port, int maxConnections, QString* error);
    // Stops listening; running workers go on.
    void Close();
    // Waits until every worker has ended; on the main thread its queue keeps
    // running meanwhile (workers may be waiting for it).
    void WaitForWorkers();
    bool Listening() const { return m_listening; }
    quint16 Port() const { return m_port; }
    int Active() const { return m_active; }

private:
    friend class AcceptServer;
    void Accepted(qintptr descriptor);
    void Ended();

    Serve m_serve;
    QThread m_acceptThread;
    AcceptServer* m_server = nullptr;
    QThreadPool m_pool;
    std::atomic<int> m_active{0};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_listening{false};
    int m_maxConnections = 100;
    quint16 m_port = 0;
};

} // namespace intake
