#include "ConnectionServer.h"

#include <exception>
#include <map>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "common/wipe.h"

namespace intake {

namespace {
constexpr int kBacklog =
    1024; // a burst of POS clients must not see connection attempts dropped and retried a second later
constexpr int kWriteTimeoutMs = 3000;
} // namespace

// Lives on the I/O thread: accepts, waits for and reads requests, writes answers.
class ConnectionIo final : public QTcpServer
{
public:
    explicit ConnectionIo(ConnectionServer* owner) : m_owner(owner) {}
    ~ConnectionIo() override { DropAll(true); }

    ConnectionServer::Policy policy;

    void StopListening()
    {
        close();
        m_paused = false;
        DropAll(false);
    }
    // Ends the connections that wait for or send a request; with
    // `withWorking` (the server goes away) also those being answered, after
    // an answer already written has gone out. An answer on its way is never
    // cut off by closing the listener.
    void DropAll(bool withWorking)
    {
        for (auto it = m_conns.begin(); it != m_conns.end();) {
            const quint64 id = it->first;
            ++it;
            auto found = m_conns.find(id);
            if (found == m_conns.end())
                continue;
            const State state = found->second.state;
            if (state == State::Writing) {
                if (!withWorking)
                    continue;
                QTcpSocket* socket = found->second.socket;
                while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(kWriteTimeoutMs)) {
                }
            } else if (state == State::Working && !withWorking) {
                continue;
            }
            Drop(id);
        }
    }
    void Finish(quint64 id, std::string answer);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    enum class State { Idle, Reading, Working, Writing };
    struct Conn
    {
        QTcpSocket* socket = nullptr;
        QTimer* timer = nullptr;
        State state = State::Idle;
        std::string data;
        int reads = 0;
        QElapsedTimer age;
        QString peer; // kept: a socket forgets its peer once closed
    };

    void Readable(quint64 id);
    void TimedOut(quint64 id);
    void Disconnected(quint64 id);
    void Complete(quint64 id);
    void Drop(quint64 id);
    bool CloseOldestIdle();
    void IdleClosed(const Conn& c)
    {
        if (policy.idleClosed)
            policy.idleClosed(static_cast<int>(c.age.elapsed() / 1000));
    }

    ConnectionServer* m_owner;
    std::map<quint64, Conn> m_conns; // in accept order
    quint64 m_next = 0;
    bool m_paused = false;
};

void ConnectionIo::incomingConnection(qintptr descriptor)
{
    if (m_conns.size() >= static_cast<size_t>(policy.maxOpen))
        CloseOldestIdle();
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Bytes are taken from the connection one chunk at a time, never more.
    socket->setReadBufferSize(policy.chunk);
    const quint64 id = ++m_next;
    Conn c;
    c.socket = socket;
    c.timer = new QTimer(socket);
    c.timer->setSingleShot(true);
    // The end-of-request gap is a limit of the protocol: never fire early.
    c.timer->setTimerType(Qt::PreciseTimer);
    c.age.start();
    c.peer = socket->peerAddress().toString();
    connect(socket, &QTcpSocket::readyRead, this, [this, id] { Readable(id); });
    connect(socket, &QTcpSocket::disconnected, this, [this, id] { Disconnected(id); });
    connect(c.timer, &QTimer::timeout, this, [this, id] { TimedOut(id); });
    c.timer->start(policy.idleLimitMs);
    m_conns.emplace(id, std::move(c));
    m_owner->m_open = static_cast<int>(m_conns.size());
    if (m_conns.size() >= static_cast<size_t>(policy.maxOpen)) {
        bool anyIdle = false;
        for (const auto& [other, conn] : m_conns)
            anyIdle = anyIdle || conn.state == State::Idle;
        if (!anyIdle) {
            // Everyone open is being answered: new clients wait in the backlog.
            m_paused = true;
            pauseAccepting();
        }
    }
}

bool ConnectionIo::CloseOldestIdle()
{
    for (auto& [id, c] : m_conns)
        if (c.state == State::Idle) {
            IdleClosed(c);
            Drop(id);
            return true;
        }
    return false;
}

void ConnectionIo::Readable(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    Conn& c = it->second;
    if (c.state == State::Idle)
        c.state = State::Reading;
    if (c.state != State::Reading)
        return; // one request per connection: later bytes are not read
    while (c.reads < policy.maxReads && c.socket->bytesAvailable() > 0) {
        const QByteArray chunk = c.socket->read(policy.chunk);
        if (chunk.isEmpty())
            break;
        c.data.append(chunk.constData(), static_cast<size_t>(chunk.size()));
        ++c.reads;
        if (policy.complete && policy.complete(c.data)) {
            Complete(id);
            return;
        }
    }
    if (c.reads >= policy.maxReads) {
        Complete(id);
        return;
    }
    if (policy.gapMs > 0)
        c.timer->start(policy.gapMs);
    else if (policy.requestLimitMs > 0)
        c.timer->start(static_cast<int>(std::max<qint64>(0, policy.requestLimitMs - c.age.elapsed())));
}

void ConnectionIo::TimedOut(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    Conn& c = it->second;
    switch (c.state) {
    case State::Idle:
        IdleClosed(c);
        Drop(id);
        break;
    case State::Reading:
        if (policy.gapMs > 0)
            Complete(id);
        else
            Drop(id); // the request did not arrive in time
        break;
    case State::Working:
        break;
    case State::Writing:
        Drop(id); // the client does not take its answer
        break;
    }
}

void ConnectionIo::Disconnected(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    Conn& c = it->second;
    if (c.state == State::Writing && c.socket->bytesToWrite() == 0 && policy.delivered && !c.data.empty())
        policy.delivered(c.data);
    if (c.state == State::Reading) {
        // The client sent its request and left: it is still answered (the work
        // may leave records behind), only the reply has nowhere to go.
        while (c.socket->bytesAvailable() > 0 && c.reads < policy.maxReads) {
            const QByteArray chunk = c.socket->read(policy.chunk);
            c.data.append(chunk.constData(), static_cast<size_t>(chunk.size()));
            ++c.reads;
        }
        if (!c.data.empty())
            Complete(id);
    }
    Drop(id);
}

void ConnectionIo::Complete(quint64 id)
{
    Conn& c = m_conns.at(id);
    c.state = State::Working;
    c.timer->stop();
    std::string request;
    request.swap(c.data);
    m_owner->Dispatch(id, std::move(request), c.peer);
}

void ConnectionIo::Finish(quint64 id, std::string answer)
{
    common::WipeGuard wipe(answer);
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return; // the client has gone
    Conn& c = it->second;
    QTcpSocket* socket = c.socket;
    if (answer.empty() || socket->state() != QAbstractSocket::ConnectedState) {
        Drop(id);
        return;
    }
    c.state = State::Writing;
    c.timer->start(kWriteTimeoutMs);
    socket->write(answer.data(), static_cast<qint64>(answer.size()));
    if (policy.delivered)
        c.data = answer; // for the delivery notice; wiped when the connection ends
    // Closes once the answer is out; `disconnected` then ends the connection.
    socket->disconnectFromHost();
}

void ConnectionIo::Drop(quint64 id)
{
    auto it = m_conns.find(id);
    if (it == m_conns.end())
        return;
    QTcpSocket* socket = it->second.socket;
    common::WipeString(it->second.data);
    m_conns.erase(it);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    m_owner->m_open = static_cast<int>(m_conns.size());
    if (m_paused && isListening() && m_conns.size() < static_cast<size_t>(policy.maxOpen)) {
        m_paused = false;
        resumeAccepting();
    }
}

ConnectionServer::ConnectionServer(const QString& name, Serve serve) : m_serve(std::move(serve))
{
    m_ioThread.setObjectName(name);
    m_pool.setExpiryTimeout(60000);
}

ConnectionServer::~ConnectionServer()
{
    Close();
    WaitForWorkers();
    if (m_io) {
        // Answers of the last workers are queued before this and still written.
        ConnectionIo* io = m_io;
        QMetaObject::invokeMethod(
            io, [io] { io->DropAll(true); }, Qt::BlockingQueuedConnection);
        m_ioThread.quit();
        m_ioThread.wait();
        delete m_io;
    }
}

bool ConnectionServer::Listen(const QHostAddress& address, quint16 port, const Policy& policy, QString* error)
{
    Close();
    Policy p = policy;
    p.maxWorking = std::max(1, p.maxWorking);
    p.maxOpen = std::max(1, p.maxOpen);
    p.maxReads = std::max(1, p.maxReads);
    p.idleLimitMs = std::max(1, p.idleLimitMs);
    m_pool.setMaxThreadCount(p.maxWorking);
    if (!m_io) {
        m_io = new ConnectionIo(this);
        m_io->moveToThread(&m_ioThread);
        m_ioThread.start();
    }
    ConnectionIo* io = m_io;
    bool ok = false;
    QMetaObject::invokeMethod(
        io,
        [&] {
            io->policy = p;
            io->setListenBacklogSize(kBacklog);
            ok = io->listen(address, port);
            if (ok)
                m_port = io->serverPort();
            else if (error)
                *error = io->errorString();
        },
        Qt::BlockingQueuedConnection);
    m_listening = ok;
    return ok;
}

void ConnectionServer::Close()
{
    m_listening = false;
    ConnectionIo* io = m_io;
    if (io && m_ioThread.isRunning())
        QMetaObject::invokeMethod(
            io, [io] { io->StopListening(); }, Qt::BlockingQueuedConnection);
}

void ConnectionServer::WaitForWorkers()
{
    const bool onMain =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    while (!m_pool.waitForDone(20))
        if (onMain)
            QCoreApplication::processEvents();
}

void ConnectionServer::Dispatch(quint64 id, std::string request, const QString& peer)
{
    m_pool.start([this, id, request = std::move(request), peer]() mutable {
        ++m_working;
        std::string answer;
        try {
            answer = m_serve(request, peer);
        } catch (const std::exception&) {
            answer.clear(); // the serving side logs its own failures
        }
        common::WipeString(request);
        --m_working;
        ConnectionIo* io = m_io;
        QMetaObject::invokeMethod(
            io, [io, id, answer = std::move(answer)]() mutable { io->Finish(id, std::move(answer)); },
            Qt::QueuedConnection);
    });
}

} // namespace intake
