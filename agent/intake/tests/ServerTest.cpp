// The socket server and the dispatcher in one process: the single-transaction
// rule, reloads that wait for a running transaction, and whole log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "common/files.h"
#include "config/TGV.h"
#include "intake/Message.h"
#include "intake/TLogDM.h"
#include "intake/TPROCDM.h"
#include "intake/TTCPDM.h"

using namespace intake;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the process's one QCoreApplication on the first call and returns that same object on
// every later call. argc and argv are static because Qt requires them to stay valid for the
// application's whole lifetime. The object is never deleted.
QCoreApplication& App()
{
    static int argc = 1;
    static char name[] = "intake-unit";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Sends one request on a fresh socket and collects every byte until no data arrives for 5 s or the
// peer disconnects. It returns "<no connection>" when the connect does not finish within 3 s. A
// server that closes after its reply ends the read loop at once; one that keeps the socket open
// costs the full 5 s.
std::string Exchange(quint16 port, const std::string& request)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return "<no connection>";
    s.write(request.data(), static_cast<qint64>(request.size()));
    std::string reply;
    while (s.waitForReadyRead(5000)) {
        const QByteArray a = s.readAll();
        reply.append(a.constData(), static_cast<size_t>(a.size()));
    }
    return reply;
}

// Runs each client on a thread of its own while the main thread's event loop
// serves them, until the last one has finished (bounded).
void ServeWhile(const std::vector<std::function<void()>>& clients)
{
    // The loop runs on the calling thread, so that thread's sockets and timers keep working while
    // the clients block in their own threads.
    QEventLoop loop;
    // Upper bound of 20 s. With an empty client list, nothing else ever quits the loop, so it runs
    // until this timer fires.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    std::atomic<size_t> running{clients.size()};
    std::vector<std::thread> threads;
    for (const auto& client : clients)
        threads.emplace_back([&loop, &running, &client] {
            client();
            // Only the last client to finish reaches zero. Its quit is queued onto the loop's
            // thread because QEventLoop must not be stopped directly from another thread.
            if (--running == 0)
                QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    loop.exec();
    // Joins only after the loop has ended. If the 20 s bound fired first, this waits for the
    // clients that are still running.
    for (auto& t : threads)
        t.join();
}

// Reads the file in binary mode, so the CR LF line endings checked below reach the tests
// unchanged.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives the local date as YYYYMMDD, matching the daily log name "log<date>.txt" that the tests
// open.
std::string Today()
{
    char d[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(d, sizeof d, "%Y%m%d", std::localtime(&now));
    return d;
}

// A transaction that waits like a customer step: the main thread keeps serving
// its queue (nested loop) while the request holds the busy flag.
void WaitOnMainThread(int ms)
{
    // A nested loop rather than a sleep: the main thread keeps serving other sockets for the whole
    // wait.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The same wait, until another thread lets it go (bounded).
class Hold
{
public:
    // The 20 s timer bounds the wait. If release() has already run, the flag is set and the loop
    // is skipped. Without the flag, a quit that arrived before exec() would be lost and the wait
    // would last the full 20 s.
    void wait()
    {
        QTimer::singleShot(20000, &m_loop, &QEventLoop::quit);
        if (!m_released)
            m_loop.exec();
    }
    void release()
    {
        // Queued onto the loop's thread, so the flag is only ever written on the main thread, as
        // noted at m_released.
        QMetaObject::invokeMethod(
            &m_loop,
            [this] {
                m_released = true;
                m_loop.quit();
            },
            Qt::QueuedConnection);
    }

private:
    QEventLoop m_loop;
    bool m_released = false; // main thread only
};

class ServerTest : public ::testing::Test
{
protected:
    // The application must exist before any socket or timer is made. The temporary folder becomes
    // the program folder, so the configuration and logs land there. Port 0 lets the system pick a
    // free port, which the tests read back through Port().
    void SetUp() override
    {
        App();
        ASSERT_TRUE(m_dir.isValid());
        common::SetProgramFolder(m_dir.path().toStdString());
        config::TGV::Create();
        m_tcp.SetDispatcher(&m_proc);
        TTCPDM::Options options;
        options.port = 0;
        ASSERT_TRUE(m_tcp.Start(options));
    }
    void TearDown() override
    {
        // Stops the server before the configuration it was started with is destroyed.
        m_tcp.Stop();
        config::TGV::Destroy();
    }

    // Members are destroyed in reverse order: m_tcp first, then the dispatcher it points to, and
    // the folder last.
    QTemporaryDir m_dir;
    TPROCDM m_proc;
    TTCPDM m_tcp;
};

} // namespace

TEST_F(ServerTest, OneTransactionAtATime)
{
    std::string inner, innerUnknown;
    std::atomic<bool> holding{false};
    Hold hold;
    // The CK handler makes both re-entry checks from inside a running transaction. It then keeps
    // the transaction open in a nested loop until the second client has sent all its requests. CR
    // throws, and every other code is refused by returning false.
    m_proc.SetDeviceHandler([&](transaction::Transaction&, const std::string& body, std::string& reply) {
        if (body.rfind("CK", 0) == 0) {
            holding = true;
            // Wakes the second client, which is blocked in holding.wait(false).
            holding.notify_all();
            // The dispatcher's own check: a second request started meanwhile is refused.
            m_proc.Process("REQ=CS", inner);
            // Unknown codes are refused before the busy check.
            m_proc.Process("REQ=ZZ", innerUnknown);
            hold.wait(); // until the second client has its answers
            holding = false;
            reply = "({'SUC':'00','MSG':'held'})";
            return true;
        }
        if (body.rfind("CR", 0) == 0)
            throw std::runtime_error("device gone");
        return false;
    });

    std::string first, second, unknown, realtime;
    ServeWhile({[&] { first = Exchange(m_tcp.Port(), "REQ=CK"); },
                [&] {
                    // Blocks until the CK handler is running, so the three requests below all
                    // arrive while the busy flag is set.
                    holding.wait(false);
                    second = Exchange(m_tcp.Port(), "REQ=EJ");
                    unknown = Exchange(m_tcp.Port(), "REQ=ZZ");
                    realtime = Exchange(m_tcp.Port(), "REQ=ST");
                    // Sent only after all three answers are in, which ends the CK handler's hold
                    // and lets the first reply go out.
                    hold.release();
                }});

    EXPECT_EQ(first, "({'SUC':'00','MSG':'held'})");
    EXPECT_EQ(inner, reply::kAllreadyWorking);
    EXPECT_EQ(second, reply::kAllreadyWorking);
    EXPECT_EQ(innerUnknown, reply::kWrongRequest);
    EXPECT_EQ(unknown, reply::kAllreadyWorking); // the socket worker checks the flag first
    EXPECT_EQ(realtime, reply::kSetupOk);        // real-time commands do not wait
    // The refusal is also expected in the daily log under LogPath.
    EXPECT_NE(ReadAll(config::GV().LogPath + "log" + Today() + ".txt")
                  .find("[HTTP Get       ][Allready Working[1]]"),
              std::string::npos);

    // An error inside a request leaves no busy flag behind.
    std::string failed = "unset", after;
    // EJ has no handler and gets kWrongRequest, not kAllreadyWorking. That shows the throw in CR
    // left the busy flag cleared.
    ServeWhile({[&] {
        failed = Exchange(m_tcp.Port(), "REQ=CR");
        after = Exchange(m_tcp.Port(), "REQ=EJ");
    }});
    EXPECT_EQ(failed, transaction::kTransactionError);
    EXPECT_EQ(after, reply::kWrongRequest);
    EXPECT_FALSE(m_proc.Busy());
}

TEST_F(ServerTest, ReloadWaitsForTheRunningTransaction)
{
    Clock::time_point transactionEnd{}, reloadAnswered{};
    std::atomic<bool> holding{false};
    // Every request holds the main thread for 600 ms in a nested loop. The RL sent during that
    // time must not be answered before transactionEnd.
    m_proc.SetDeviceHandler([&](transaction::Transaction&, const std::string&, std::string& reply) {
        holding = true;
        holding.notify_all();
        WaitOnMainThread(600);
        transactionEnd = Clock::now();
        reply = "({'SUC':'00','MSG':'held'})";
        return true;
    });
    std::string first, reload;
    ServeWhile({[&] { first = Exchange(m_tcp.Port(), "REQ=CK"); },
                [&] {
                    holding.wait(false);
                    reload = Exchange(m_tcp.Port(), "REQ=RL");
                    reloadAnswered = Clock::now();
                }});
    EXPECT_EQ(first, "({'SUC':'00','MSG':'held'})");
    EXPECT_EQ(reload, reply::kReload);
    // Both time points are written on other threads and read only after ServeWhile has joined
    // them.
    EXPECT_GE(reloadAnswered, transactionEnd);
}

TEST(LogWriter, WholeLinesFromManyThreads)
{
    QTemporaryDir dir;
    common::SetProgramFolder(dir.path().toStdString());
    const std::string path = dir.path().toStdString() + "/one.txt";
    std::vector<std::thread> writers;
    // 4 writers times 200 lines gives the 800 lines counted below. If writes interleaved, some
    // lines would have other lengths.
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w, &path] {
            for (int i = 0; i < 200; ++i)
                TLogDM::Instance().Log(1, LogLine("Writer " + std::to_string(w), {std::string(100, 'a' + w)}),
                                       path, "A");
        });
    for (auto& t : writers)
        t.join();
    const std::string text = ReadAll(path);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // 14 + 17 + 102 + 1 = 134. The name "[Writer 0       ]" is padded to 15 characters inside
        // brackets, and the 100-character field has brackets. getline drops the LF, so the CR
        // stays last.
        ASSERT_EQ(line.size(), 14u + 17u + 102u + 1u) << line; // stamp, name, field, CR
        EXPECT_EQ(line.back(), '\r');
        EXPECT_EQ(line[0], '[');
        EXPECT_EQ(line.substr(14, 17).substr(0, 8), "[Writer ");
        ++count;
    }
    EXPECT_EQ(count, 800);

    // Level above the log level: not written. Empty text: only CR LF. Mode "N": replaced.
    EXPECT_FALSE(TLogDM::Instance().Log(2, "hidden", path, "N"));
    EXPECT_TRUE(TLogDM::Instance().Log(1, "", path, "N"));
    // Writing with mode "N" replaced the 800 lines; the empty text left only the line end.
    EXPECT_EQ(ReadAll(path), "\r\n");
    EXPECT_EQ(LogLine("PROC", {"CardApproval OK"}).substr(14), "[PROC           ][CardApproval OK]");
    // Control characters from a request stay on the line, escaped.
    EXPECT_EQ(LogLine("HTTP Get", {"a\r\nb", std::string("\x00\x1b\x7f\t\xbd\xc2", 6)}).substr(14),
              "[HTTP Get       ][a\\r\\nb][\\x00\\x1B\\x7F\\t\xbd\xc2]");
    // With no path or mode, the line goes to Log/log<date>.txt in the program folder, with its CR
    // LF escaped.
    EXPECT_TRUE(TLogDM::Instance().Log(1, "one\r\ntwo"));
    EXPECT_NE(ReadAll(dir.path().toStdString() + "/Log/log" + Today() + ".txt").find("one\\r\\ntwo\r\n"),
              std::string::npos);

    // A reply record that cannot be written: standard error names the file, not the reply.
    common::WriteTextFile("x", dir.path().toStdString() + "/plain", "N");
    const std::string blocked = dir.path().toStdString() + "/plain/recv.txt";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        TLogDM::Instance().Log(1, "({'TRN':'K1','SUC':'00','MSG':'9410123412341234=2512'})", blocked, "N"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("log not written (" + blocked + ")"), std::string::npos) << err;
    // The error names the file, and none of the reply's digits appear in it.
    EXPECT_EQ(err.find("9410123412341234"), std::string::npos) << err;
}

TEST_F(ServerTest, BinDownloadAnswersAndStoredTable)
{
    const std::string FS = "\x1C";
    // Built as STX, "BN01", result "0000", then four FS-separated fields of one row, and ETX.
    const std::string table = "\x02"
                              "BN01" +
                              std::string("0000") + FS + "BIN TABLE" + FS + "20261213" + FS + "1" + FS +
                              "1000000001;940915;01" + FS + "\x03";
    struct Case
    {
        int result;
        std::string received, error, reply, stored;
    };
    // A positive result carries the received text. A negative one carries the error, which is
    // trimmed into MSG. A reply code other than "0000" is joined to its trimmed text. Unparsable
    // text gives an empty MSG. Each case after a failure expects PEXA_BIN to be empty, even right
    // after a stored table.
    const Case cases[] = {
        {static_cast<int>(table.size()), table, "", std::string(reply::kBinOk), table},
        {-5, "", "  Connect Failed  ", "({'SUC':'01','MSG':'Connect Failed'})", ""},
        {20,
         "\x02"
         "BN019001" +
             FS + " UNKNOWN TERMINAL " + FS + "\x03",
         "", "({'SUC':'01','MSG':'9001UNKNOWN TERMINAL'})", ""},
        // Received and stored, but a table without rows cannot be loaded.
        {10,
         "\x02"
         "BN010000" +
             FS + "X" + FS + "D" + FS + "0" + FS + "\x03",
         "", std::string(reply::kBinFormat),
         "\x02"
         "BN010000" +
             FS + "X" + FS + "D" + FS + "0" + FS + "\x03"},
        {3, "abc", "", "({'SUC':'01','MSG':''})", ""},
    };
    for (const auto& c : cases) {
        std::string sentRequest, sentHost;
        int sentPort = 0;
        // Replaces the host exchange, so each case supplies its own answer and records what would
        // have been sent.
        m_tcp.SetBinRequest([&](const std::string& request, const std::string& host, int port,
                                std::string& received, std::string& error) {
            sentRequest = request;
            sentHost = host;
            sentPort = port;
            received = c.received;
            error = c.error;
            return c.result;
        });
        std::string answer;
        ServeWhile({[&] { answer = Exchange(m_tcp.Port(), "REQ=KB"); }});
        EXPECT_EQ(answer, c.reply) << c.received;
        EXPECT_EQ(sentRequest, "\x02"
                               "B\x1C\x03"); // no VAN row: an empty terminal id
        EXPECT_EQ(sentPort, 4120);
        std::string stored = "unset";
        std::string ini = ReadAll(config::GV().ValetIni);
        const size_t at = ini.find("PEXA_BIN=");
        ASSERT_NE(at, std::string::npos);
        // Skips the nine characters of "PEXA_BIN=" and stops at the next CR LF. With no CR LF
        // after it, the rest of the file is taken.
        stored = ini.substr(at + 9, ini.find("\r\n", at) - at - 9);
        EXPECT_EQ(stored, c.stored) << c.received;
    }
}

TEST(ServerBounds, OldestIdleConnectionMakesRoomAtTheOpenBound)
{
    App();
    QTemporaryDir dir;
    common::SetProgramFolder(dir.path().toStdString());
    config::TGV::Create();
    {
        TPROCDM proc;
        TTCPDM tcp;
        tcp.SetDispatcher(&proc);
        int cancels = 0;
        tcp.SetCancel([&] { ++cancels; });
        TTCPDM::Options options;
        options.port = 0;
        // At most one connection is served at a time, and at most three may be open. Sixty seconds
        // is the idle limit, so none of the idle sockets here reaches it.
        options.maxConnections = 1;
        options.maxOpen = 3;
        options.idleLimitSec = 60;
        ASSERT_TRUE(tcp.Start(options));

        QTcpSocket oldest, second;
        for (QTcpSocket* s : {&oldest, &second}) {
            s->connectToHost(QHostAddress::LocalHost, tcp.Port());
            ASSERT_TRUE(s->waitForConnected(3000));
        }
        // A third idle one brings the count to the bound.
        QTcpSocket third;
        third.connectToHost(QHostAddress::LocalHost, tcp.Port());
        ASSERT_TRUE(third.waitForConnected(3000));
        // The fourth, a request, pushes out the oldest idle connection and is answered.
        EXPECT_EQ(Exchange(tcp.Port(), "REQ=CC"), reply::kCancel);
        EXPECT_EQ(cancels, 1);
        // The oldest socket is either already disconnected or disconnects within 5 s. The second
        // one, newer, stays connected.
        EXPECT_TRUE(oldest.state() != QAbstractSocket::ConnectedState || oldest.waitForDisconnected(5000));
        EXPECT_EQ(second.state(), QAbstractSocket::ConnectedState);
        EXPECT_LE(tcp.OpenConnections(), 3);
        tcp.Stop();
        EXPECT_EQ(tcp.OpenConnections(), 0);
    }
    const std::string log = ReadAll(config::GV().LogPath + "log" + Today() + ".txt");
    // Closing an idle connection to make room is logged under the TCPDM name.
    EXPECT_NE(log.find("[TCPDM          ][Idle Connection Closed]["), std::string::npos) << log;
    config::TGV::Destroy();
}
