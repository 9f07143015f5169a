#include "common/tcp.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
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
        m_thread = std::thread([this] { run(); });
        while (m_port.load() == 0)
            std::this_thread::yield();
    }
    ~OneShotServer() { m_thread.join(); }
    int port() const { return m_port.load(); }

private:
    void run()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            m_port = -1;
            return;
        }
        m_port = server.serverPort();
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
    std::atomic<int> m_port{0};
    std::thread m_thread;
};

int closedPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort(); // closed again when s goes away
}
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
    std::string reply;
    EXPECT_EQ(TcpExchange("127.0.0.1", closedPort(), "REQ=GV", 1000, reply), -3);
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
