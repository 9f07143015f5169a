#pragma once
// A listening socket whose connections are waited for and read on one I/O
// thread, event-driven: a connection costs no thread while it is idle or its
// request is still arriving. Only a whole request goes to a worker thread,
// which answers it; the I/O thread writes the answer and closes. Shared by the
// request socket and the HTTP gateway.
//
// Bounds: at most `maxWorking` requests are answered at once (further whole
// requests wait for a worker, in arrival order); at most `maxOpen` connections
// are open at once, and when that bound is reached the oldest idle one (open,
// nothing sent yet) is closed to make room, or accepting pauses when none is
// idle. A connection that sends nothing for `idleLimitMs` is closed.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <QHostAddress>
#include <QString>
#include <QThread>
#include <QThreadPool>

namespace intake {

class ConnectionIo;

class ConnectionServer final
{
public:
    struct Policy
    {
        int maxWorking = 100;
        int maxOpen = 2000;
        int idleLimitMs = 15000; // nothing received yet
        int chunk = 4096;        // bytes per read
        int maxReads = 5;        // reads per request
        // Request complete when this long passes without further bytes (0: no such rule).
        int gapMs = 50;
        // Request complete when this says so (framed requests); may be empty.
        std::function<bool(std::string_view received)> complete;
        // Whole request within this from the connection's start, else closed unanswered (0: no limit).
        int requestLimitMs = 0;
        // Told when an idle connection is closed (seconds it was open).
        std::function<void(int seconds)> idleClosed;
        // Told (on the connections' thread) when an answer was written out
        // whole and the connection closed; may be empty.
        std::function<void(const std::string& answer)> delivered;
    };
    // Answers one whole request on a worker thread (request bytes, peer address);
    // an empty answer closes the connection without a reply.
    using Serve = std::function<std::string(std::string& request, const QString& peer)>;

    ConnectionServer(const QString& name, Serve serve);
    ~ConnectionServer(); // Close(), WaitForWorkers(), then every connection ends
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    bool Listen(const QHostAddress& address, quint16 port, const Policy& policy, QString* error);
    // Stops listening and closes the connections that are not being answered;
    // requests with a worker finish and their answers are still written.
    void Close();
    // Waits until every worker has ended; on the main thread its queue keeps
    // running meanwhile (workers may be waiting for it).
    void WaitForWorkers();
    bool Listening() const { return m_listening; }
    quint16 Port() const { return m_port; }
    int Working() const { return m_working; }
    int Open() const { return m_open; }

private:
    friend class ConnectionIo;
    void Dispatch(quint64 id, std::string request, const QString& peer);

    Serve m_serve;
    QThread m_ioThread;
    ConnectionIo* m_io = nullptr;
    QThreadPool m_pool;
    std::atomic<int> m_working{0};
    std::atomic<int> m_open{0};
    std::atomic<bool> m_listening{false};
    quint16 m_port = 0;
};

} // namespace intake
