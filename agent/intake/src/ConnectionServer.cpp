#include "ConnectionServer.h"

#include <QCoreApplication>
#include <QTcpServer>

namespace intake {

namespace {
constexpr int kBacklog = 128; // a burst of POS clients must not see dropped connection attempts
}

class AcceptServer final : public QTcpServer
{
public:
    explicit AcceptServer(ConnectionServer* owner) : m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_owner->Accepted(descriptor); }

private:
    ConnectionServer* m_owner;
};

ConnectionServer::ConnectionServer(const QString& name, Serve serve) : m_serve(std::move(serve))
{
    m_acceptThread.setObjectName(name);
    m_pool.setExpiryTimeout(60000);
}

ConnectionServer::~ConnectionServer()
{
    Close();
    WaitForWorkers();
    if (m_server) {
        m_acceptThread.quit();
        m_acceptThread.wait();
        delete m_server;
    }
}

bool ConnectionServer::Listen(const QHostAddress& address, quint16 port, int maxConnections, QString* error)
{
    Close();
    m_maxConnections = maxConnections > 0 ? maxConnections : 1;
    m_pool.setMaxThreadCount(m_maxConnections + 1);
    if (!m_server) {
        m_server = new AcceptServer(this);
        m_server->moveToThread(&m_acceptThread);
        m_acceptThread.start();
    }
    AcceptServer* server = m_server;
    bool ok = false;
    QMetaObject::invokeMethod(
        server,
        [&] {
            server->setListenBacklogSize(kBacklog);
            ok = server->listen(address, port);
            if (ok) {
                m_port = server->serverPort();
                m_paused = false;
            } else if (error) {
                *error = server->errorString();
            }
        },
        Qt::BlockingQueuedConnection);
    m_listening = ok;
    return ok;
}

void ConnectionServer::Close()
{
    m_listening = false;
    AcceptServer* server = m_server;
    if (server && m_acceptThread.isRunning())
        QMetaObject::invokeMethod(
            server, [server] { server->close(); }, Qt::BlockingQueuedConnection);
}

void ConnectionServer::WaitForWorkers()
{
    const bool onMain =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    while (!m_pool.waitForDone(20))
        if (onMain)
            QCoreApplication::processEvents();
}

void ConnectionServer::Accepted(qintptr descriptor)
{
    if (++m_active >= m_maxConnections) {
        m_paused = true;
        m_server->pauseAccepting();
    }
    m_pool.start([this, descriptor] {
        m_serve(descriptor);
        Ended();
    });
}

void ConnectionServer::Ended()
{
    const int active = --m_active;
    AcceptServer* server = m_server;
    if (m_paused && active < m_maxConnections) {
        m_paused = false;
        QMetaObject::invokeMethod(
            server, [server] { server->resumeAccepting(); }, Qt::QueuedConnection);
    }
}

} // namespace intake
