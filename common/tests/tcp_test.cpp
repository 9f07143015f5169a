#include "common/tcp.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace common;

namespace {
// A loopback server on its own thread that answers one connection by `behaviour`.
class OneShotServer
{
public:
    enum class Mode { Echo, Silent, CloseAtOnce, Big };
    explicit OneShotServer(Mode mode) : m_mode(mode)
    {
        std::future<int> port = m_listening.get_future();
        m_thread = std::thread([this] { run(); });
        m_port = port.get();
    }
    ~OneShotServer() { m_thread.join(); }
    int port() const { return m_port; }

private:
    void run()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            m_listening.set_value(-1);
            return;
        }
        m_listening.set_value(server.serverPort());
        if (!server.waitForNewConnection(5000))
            return;
        QTcpSocket* s = server.nextPendingConnection();
        s->waitForReadyRead(2000);
        const QByteArray req = s->readAll();
        switch (m_mode) {
        case Mode::Echo:
            s->write("ECHO:" + req);
            break;
        case Mode::Big:
            s->write(QByteArray(10000, 'x'));
            break;
        case Mode::Silent:
            s->waitForReadyRead(600);
            break;
        case Mode::CloseAtOnce:
            break;
        }
        s->waitForBytesWritten(2000);
        s->disconnectFromHost();
        if (s->state() != QAbstractSocket::UnconnectedState)
            s->waitForDisconnected(2000);
    }
    Mode m_mode;
    std::promise<int> m_listening;
    int m_port = 0;
    std::thread m_thread;
};

// A loopback port that is bound but not listening: connections to it are
// refused, and nobody else can take it while the socket is held.
class ClosedPort
{
public:
    ClosedPort() { m_socket.bind(QHostAddress::LocalHost, 0); }
    int port() const { return m_socket.localPort(); }

private:
    QTcpSocket m_socket;
};
} // namespace

TEST(TcpExchange, ArgumentErrors)
{
    std::string reply;
    EXPECT_EQ(TcpExchange("", 1, "x", 100, reply), -1);
    EXPECT_EQ(reply, "invalid IP");
    EXPECT_EQ(TcpExchange("127.0.0.1", 0, "x", 100, reply), -2);
    EXPECT_EQ(reply, "invalid Port");
}

TEST(TcpExchange, ClosedPortFailsToConnect)
{
    const ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    std::string reply;
    EXPECT_EQ(TcpExchange("127.0.0.1", closed.port(), "REQ=GV", 1000, reply), -3);
    EXPECT_EQ(reply, "Connect Failed ");
}

TEST(TcpExchange, ReplyTimeoutAndSuccess)
{
    {
        OneShotServer server(OneShotServer::Mode::Silent);
        std::string reply;
        EXPECT_EQ(TcpExchange("127.0.0.1", server.port(), "REQ=GV", 200, reply), -6);
        EXPECT_EQ(reply, "Data Recv Time Out ");
    }
    {
        OneShotServer server(OneShotServer::Mode::Echo);
        std::string reply;
        EXPECT_EQ(TcpExchange("127.0.0.1", server.port(), "REQ=GV", 2000, reply), 11);
        EXPECT_EQ(reply, "ECHO:REQ=GV");
    }
    {
        OneShotServer server(OneShotServer::Mode::Big);
        std::string reply;
        EXPECT_EQ(TcpExchange("127.0.0.1", server.port(), "x", 2000, reply), 10000);
    }
}
