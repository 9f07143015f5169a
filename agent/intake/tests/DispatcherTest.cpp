// The dispatcher's transaction: one per request, nothing of it left for the
// next, and a cancel from another thread ("CC" on the socket) that reaches
// the running one and only that one; the agent's initialise leaves the
// terminal to a request that runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "common/files.h"
#include "common/ini.h"
#include "common/tcp.h"
#include "config/TGV.h"
#include "intake/AgentCore.h"
#include "intake/HttpGateway.h"
#include "intake/Message.h"
#include "intake/TPROCDM.h"
#include "intake/TTCPDM.h"

using namespace intake;

namespace {

QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "intake-dispatcher";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// What a flow saw of its transaction when it started.
struct Seen
{
    std::string code, field8, field9, s12, r07, cardData, signKey, rowStatus;
    int vanIdx = -1, planNo = -1, counter = 1;
    bool cancelled = true;
    const transaction::CancelToken* token = nullptr;
};

Seen Look(const transaction::Transaction& tx)
{
    return Seen{tx.Req[1],      tx.Req[8],    tx.Req[9], tx.S[12],  tx.R[7],    tx.CardData,
                tx.SignKey,     tx.RowStatus, tx.VanIdx, tx.PlanNo, tx.Counter, tx.Cancel->Cancelled(),
                tx.Cancel.get()};
}

// Waits on the main thread's event loop until the transaction is cancelled
// (true) or 20 s pass (false), as an input step waits for the customer.
bool WaitForCancel(transaction::Transaction& tx)
{
    QEventLoop loop;
    bool cancelled = false;
    const int id = tx.Cancel->Subscribe([&loop, &cancelled] {
        QMetaObject::invokeMethod(
            &loop,
            [&loop, &cancelled] {
                cancelled = true;
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    tx.Cancel->Unsubscribe(id);
    return cancelled;
}

class Dispatcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        App();
        ASSERT_TRUE(m_dir.isValid());
        const std::string home = m_dir.path().toStdString();
        common::SetProgramFolder(home);
        common::IniWriteString("SETUP", "SHOP_COUNT", "1", home + "/SETUP/OPTION.ini");
        common::IniWriteString("001", "VAN", "PEXA", home + "/SETUP/SHOP.ini");
        common::IniWriteString("001", "TID", "1111111", home + "/SETUP/SHOP.ini");
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::Create();
    }
    void TearDown() override
    {
        config::TGV::Destroy();
        config::TGV::SetLogSink(nullptr);
    }
    std::string Run(const std::string& request)
    {
        std::string reply;
        m_proc.Process(request, reply);
        return reply;
    }

    QTemporaryDir m_dir;
    TPROCDM m_proc;
};

} // namespace

TEST_F(Dispatcher, NothingOfOneRequestReachesTheNext)
{
    std::vector<Seen> seen;
    m_proc.SetTransactionFlow([&](transaction::Transaction& tx, const std::string&, std::string& reply) {
        seen.push_back(Look(tx));
        // What a flow leaves behind when it ends half way.
        tx.S[12] = "50000";
        tx.R[7] = "0000";
        tx.CardData = "9410123412341234=2512";
        tx.SignKey = "KEY";
        tx.RowStatus = "N";
        tx.PlanNo = 3;
        tx.Counter = -1;
        tx.Cancel->Cancel();
        if (tx.Req[9] == "T1")
            throw std::runtime_error("the flow failed");
        reply = "done";
        return true;
    });
    // The error answers a failure, never an empty reply.
    EXPECT_EQ(Run("REQ=D1^00^1004^0^^^^KEY-1^T1^NNN"), transaction::kTransactionError);
    m_proc.RequestCancel(); // idle: no effect on the next request
    EXPECT_EQ(Run("REQ=D2^00^2000^0"), "done");
    EXPECT_EQ(Run("REQ=D1^00^3000^0^^^^KEY-3^T3^NNN"), "done");

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].field8, "KEY-1");
    EXPECT_EQ(seen[1].code, "D2");
    for (const Seen& s : {seen[1], seen[2]}) {
        EXPECT_EQ(s.s12, "");
        EXPECT_EQ(s.r07, "");
        EXPECT_EQ(s.cardData, "");
        EXPECT_EQ(s.signKey, "");
        EXPECT_EQ(s.rowStatus, "");
        EXPECT_EQ(s.planNo, 0);
        EXPECT_EQ(s.counter, 0);
        EXPECT_FALSE(s.cancelled) << "a cancel never carries over";
        EXPECT_EQ(s.vanIdx, 1);
    }
    EXPECT_EQ(seen[1].field8, "");
    EXPECT_EQ(seen[1].field9, "");
    EXPECT_EQ(seen[2].field8, "KEY-3");
    EXPECT_FALSE(m_proc.Busy());
}

TEST_F(Dispatcher, CancelOnTheSocketEndsTheRunningTransactionOnly)
{
    TTCPDM tcp;
    tcp.SetDispatcher(&m_proc);
    TTCPDM::Options options;
    options.port = 0;
    ASSERT_TRUE(tcp.Start(options));

    std::string refused, ccReply;
    bool cancelled = false, stillCancelled = false;
    m_proc.SetTransactionFlow([&](transaction::Transaction& tx, const std::string&, std::string& reply) {
        cancelled = WaitForCancel(tx);
        // A request refused while this one runs leaves its cancel alone.
        m_proc.Process("REQ=D1^00^1004", refused);
        stillCancelled = tx.Cancel->Cancelled();
        reply = cancelled ? "cancelled" : "timed out";
        return true;
    });
    std::thread pos([&] {
        while (!m_proc.Busy())
            std::this_thread::yield();
        common::TcpExchange("127.0.0.1", tcp.Port(), "REQ=CC", 5000, ccReply);
    });
    EXPECT_EQ(Run("REQ=D1^00^1004^0"), "cancelled");
    pos.join();
    EXPECT_EQ(ccReply, reply::kCancel);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(refused, reply::kAllreadyWorking);
    EXPECT_TRUE(stillCancelled);
    EXPECT_EQ(m_proc.CurrentCode(), "D1");

    // The next transaction starts uncancelled and waits again.
    m_proc.SetTransactionFlow([&](transaction::Transaction& tx, const std::string&, std::string& reply) {
        reply = tx.Cancel->Cancelled() ? "cancelled" : "fresh";
        return true;
    });
    EXPECT_EQ(Run("REQ=D1^00^1004^0"), "fresh");
    tcp.Stop();
}

TEST_F(Dispatcher, AFailedHttpForwardCancelsTheRunningTransaction)
{
    // The request socket as seen from the gateway: it accepts and hangs up.
    QTcpServer socketSide;
    ASSERT_TRUE(socketSide.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&socketSide, &QTcpServer::newConnection, &socketSide, [&socketSide] {
        while (QTcpSocket* c = socketSide.nextPendingConnection())
            c->abort();
    });
    HttpGateway gateway;
    gateway.SetTcpPort(socketSide.serverPort());
    gateway.SetCancel(m_proc.CancelHandle());

    std::string answer;
    std::thread browser;
    m_proc.SetTransactionFlow([&](transaction::Transaction& tx, const std::string&, std::string& reply) {
        browser = std::thread([&] {
            answer = gateway.HTTPServerCommandGet("callback=f&REQ=D1^00^1004^0", "127.0.0.1", "").body;
        });
        reply = WaitForCancel(tx) ? "cancelled" : "timed out";
        return true;
    });
    EXPECT_EQ(Run("REQ=D1^00^1004^0"), "cancelled");
    browser.join();
    EXPECT_EQ(answer.rfind("f(", 0), 0u) << answer;
}

TEST_F(Dispatcher, AnEmptyAnswerToAnotherPageLeavesTheRunningTransactionAlone)
{
    // "LA" with nothing stored and "KP" are answered with no bytes at all: the
    // gateway's answer is its failure text, but a sale another POS is running
    // must go on (it is not the one the page asked for). The request socket
    // here reads the request and closes.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread socketSide([listener] {
        const int c = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        (void)::read(c, buffer, sizeof buffer);
        ::close(c); // an orderly end without a byte
    });
    HttpGateway gateway;
    gateway.SetTcpPort(ntohs(address.sin_port));
    gateway.SetCancel(m_proc.CancelHandle());

    std::string answer;
    m_proc.SetTransactionFlow([&](transaction::Transaction& tx, const std::string&, std::string& reply) {
        std::thread browser(
            [&] { answer = gateway.HTTPServerCommandGet("callback=f&REQ=LA", "127.0.0.1", "").body; });
        browser.join();
        reply = tx.Cancel->Cancelled() ? "cancelled" : "still running";
        return true;
    });
    EXPECT_EQ(Run("REQ=D1^00^1004^0"), "still running");
    socketSide.join();
    ::close(listener);
    EXPECT_EQ(answer, "f({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})");
}

TEST(DispatcherCancelHandle, OutlivesTheDispatcher)
{
    std::function<void()> handle;
    {
        TPROCDM proc;
        handle = proc.CancelHandle();
    }
    handle(); // an HTTP worker finishing after shutdown: nothing to cancel, nothing touched
    SUCCEED();
}

// The first-run step (two seconds after start) and the window's initialise
// both reset the terminal. When they come while a request waits for the
// terminal in its event loop, that reset would wipe the reply the request is
// about to take; the request's own clean-up resets the terminal instead.
TEST(AgentCoreReset, AnInitialiseWhileARequestRunsLeavesTheTerminalToThatRequest)
{
    App();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string home = dir.path().toStdString();
    common::SetProgramFolder(home + "/home");
    common::IniWriteString("SETUP", "SHOP_COUNT", "1", home + "/home/SETUP/OPTION.ini");
    // Free ports and a message folder of the test's own, for this test only.
    struct Env
    {
        Env(const std::string& home)
        {
            qputenv("ORVANTIS_TCP_PORT", "0");
            qputenv("ORVANTIS_HTTP_PORT", "0");
            qputenv("PEXA_WINMSG_DIR", QByteArray::fromStdString(home + "/winmsg"));
        }
        ~Env()
        {
            for (const char* name : {"ORVANTIS_TCP_PORT", "ORVANTIS_HTTP_PORT", "PEXA_WINMSG_DIR"})
                qunsetenv(name);
        }
    } env(home);

    std::vector<std::string> order;
    {
        AgentCore core;
        core.SetDeviceReset([&] { order.push_back("terminal reset"); });
        core.SetModulesHook([&](AgentCore& c) {
            c.Proc().SetCleanupHook([&] { order.push_back("clean-up"); });
            c.Proc().SetDeviceHandler([&](transaction::Transaction&, const std::string&, std::string& reply) {
                order.push_back("request");
                c.Reset(); // as the first-run timer or the window would, from inside the wait
                reply = "done";
                return true;
            });
        });
        ASSERT_TRUE(core.Start());
        std::string reply;
        core.Proc().Process("REQ=CK", reply);
        EXPECT_EQ(reply, "done");
        core.Reset(); // idle: the terminal is reset at once
        core.Shutdown();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"request", "clean-up", "terminal reset"}));
    std::string log;
    const QDir logs(QString::fromStdString(home + "/home/Log"));
    for (const QString& name : logs.entryList(QDir::Files))
        log += common::ReadTextFile(logs.filePath(name).toStdString());
    EXPECT_NE(log.find("[Initialize     ][Terminal In Use][Reset When The Request Ends]"), std::string::npos)
        << log;
}
