// Whole sales through the real agent: terminal-sim on COM3 plays the card
// and the pad, printer-sim on COM4 takes the receipt, and the VAN hosts are
// the three host simulators (PEXA through the Pexa library, VEL through
// libvanbridge, QUENTOR through libvanrelay). The POS talks to the agent's
// socket as a shop's POS would; the rows are read back with the sqlite3 shell.

#include "AgentHarness.h"

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

using harness::Sim;

// A port where nobody listens, held for the whole test: bound, never listening.
class HeldPort
{
public:
    HeldPort()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~HeldPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The reply's pairs in their order.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& reply)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while ((pos = reply.find('\'', pos)) != std::string::npos) {
        const size_t keyEnd = reply.find('\'', pos + 1);
        const size_t valueStart = reply.find('\'', keyEnd + 1);
        const size_t valueEnd = reply.find('\'', valueStart + 1);
        if (keyEnd == std::string::npos || valueStart == std::string::npos || valueEnd == std::string::npos)
            break;
        out.emplace_back(reply.substr(pos + 1, keyEnd - pos - 1),
                         reply.substr(valueStart + 1, valueEnd - valueStart - 1));
        pos = valueEnd + 1;
    }
    return out;
}

std::string Value(const std::string& reply, const std::string& key)
{
    for (const auto& [k, v] : Pairs(reply))
        if (k == key)
            return v;
    return "<missing " + key + ">";
}

// Every key of the approval reply, in its order.
std::vector<std::string> ApprovalKeys()
{
    std::vector<std::string> keys{"SUC"};
    for (int n = 1; n <= 17; ++n)
        keys.push_back((n < 10 ? "RQ0" : "RQ") + std::to_string(n));
    for (int n = 1; n <= 34; ++n)
        keys.push_back((n < 10 ? "RS0" : "RS") + std::to_string(n));
    return keys;
}

std::string Sqlite(const std::string& db, const std::string& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {q(db), q(sql)});
    if (!p.waitForFinished(10000))
        return "<sqlite3 did not finish>";
    return p.readAllStandardOutput().trimmed().toStdString();
}

bool WaitForFile(const QString& path, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!QFile::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        harness::WaitForFileContaining(path.toStdString(), "", 200);
    }
    return true;
}

class AgentSale : public ::testing::Test
{
protected:
    void SetUp() override
    {
        harness::EnsureApp();
        env = agent.Environment();
        scratch = env.value(QStringLiteral("XDG_RUNTIME_DIR")).toStdString();
    }

    // The terminal on COM3 with a scenario of this folder.
    bool StartTerminal(const char* scenario)
    {
        terminal = harness::StartTerminal(agent, QStringLiteral(TERMINAL_SIM),
                                          QStringLiteral(SCENARIO_DIR "/") + QString::fromLatin1(scenario),
                                          scratch + "/terminal.log");
        return terminal != nullptr;
    }

    int StartPexaHost()
    {
        return harness::StartPexaHost(agent, QStringLiteral(PEXAHOST_BIN), scratch + "/pexahost", pexahost);
    }

    static std::map<std::string, std::string> Row(const std::string& van, const std::string& tid, int port)
    {
        return harness::VanRow(van, tid, port);
    }

    std::string Sale(const std::string& request, int timeoutMs = 30000)
    {
        return agent.Tcp(request, timeoutMs);
    }

    harness::Agent agent;
    QProcessEnvironment env;
    std::string scratch; // the test's own folder beside the program folder
    std::unique_ptr<Sim> terminal, pexahost, printer, velhost, quentorhost;
};

TEST_F(AgentSale, PexaSaleWithSignatureReceiptRowsAndItsCancellation)
{
    ASSERT_TRUE(StartTerminal("sale.scn"));
    const int pexaPort = StartPexaHost();
    ASSERT_GT(pexaPort, 0);
    const std::string prints = scratch + "/prints";
    printer = std::make_unique<Sim>(env, QStringLiteral(PRINTER_SIM),
                                    QStringList{QStringLiteral("--com"), QStringLiteral("4"),
                                                QStringLiteral("--out"), q(prints),
                                                QStringLiteral("--timeout"), QStringLiteral("120"),
                                                QStringLiteral("--idle-ms"), QStringLiteral("300")});
    ASSERT_GT(printer->Ready("READY"), 0);
    agent.setup["PRT_YN"] = "Y";
    agent.setup["PRT_PORT"] = "4";
    agent.setup["PRT_SPEED"] = "115200";
    agent.setup["SLIP_YN"] = "Y";
    agent.setup["SHOP_COUNT"] = "1";
    agent.shops["001"] = Row("PEXA", "1000000002", pexaPort);
    ASSERT_TRUE(agent.Start());

    // 60,000 won asks for card and signature; option 3 keeps the reply under field 9.
    const std::string reply = Sale("REQ=D1^00^60000^0^^^^POS-KEY-1^T0001^NNY");
    const auto pairs = Pairs(reply);
    std::vector<std::string> keys;
    for (const auto& p : pairs)
        keys.push_back(p.first);
    ASSERT_EQ(keys, ApprovalKeys()) << reply;
    const std::string approvalNo = Value(reply, "RS09");
    const std::string when = Value(reply, "RS07");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"SUC", "00"},         {"RQ01", "D1"},           {"RQ02", "1000000002"},
        {"RQ03", "A"},         {"RQ05", "****"},         {"RQ06", "0"},
        {"RQ07", "60000"},     {"RQ08", "00"},           {"RQ09", ""},
        {"RQ13", "5454"},      {"RQ14", "POS-KEY-1"},    {"RQ15", "T0001"},
        {"RQ16", "40"},        {"RQ17", "PEXA"},         {"RS04", "0000"},
        {"RS12", "PEXA CARD"}, {"RS13", "PX1000000002"}, {"RS14", "PEXA ACQUIRER"},
        {"RS17", "APPROVED"},  {"RS19", "1234567890"},   {"RS31", "IC0"},
        {"RS32", "0"}};
    for (const auto& [k, v] : expected)
        EXPECT_EQ(Value(reply, k), v) << k << " in " << reply;
    EXPECT_EQ(approvalNo.size(), 8u) << reply;
    EXPECT_EQ(when.size(), 12u) << reply;
    // The card number leaves the agent with its first six characters only.
    const std::string rq04 = Value(reply, "RQ04");
    ASSERT_GT(rq04.size(), 6u);
    EXPECT_EQ(rq04.find_first_not_of('*', 6), std::string::npos) << rq04;

    EXPECT_EQ(harness::ReadFile(agent.Path("DATA/LastResult.txt")), reply);
    EXPECT_EQ(Sale("REQ=LA^T0001"), reply);
    EXPECT_EQ(Sale("REQ=LA"), reply);

    // The row, read by an independent reader, holds the approval and no card number in the clear.
    const std::string db = agent.Path("DB/Pexa.db");
    const std::string dump = Sqlite(db, ".dump");
    EXPECT_NE(dump.find(approvalNo), std::string::npos);
    EXPECT_EQ(dump.find("411111"), std::string::npos) << "card number in the clear";
    EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check"), "ok");

    // The receipt reached the printer with the approval number on it.
    ASSERT_TRUE(WaitForFile(q(prints + "/receipt-001.txt"))) << agent.Log();
    // The receipt prints the approval number in two groups of four.
    ASSERT_TRUE(harness::WaitForFileContaining(prints + "/receipt-001.txt",
                                               approvalNo.substr(0, 4) + " " + approvalNo.substr(4)))
        << harness::ReadFile(prints + "/receipt-001.txt");

    // The same transaction number again is refused before the terminal is asked.
    EXPECT_EQ(Sale("REQ=D1^00^60000^0^^^^POS-KEY-2^T0001^NNY"),
              "({'SUC':'01','MSG':'This transaction number exists '})");

    // The cancellation names the approval (field 6) and its date (field 5).
    const std::string cancel =
        Sale("REQ=D2^00^60000^0^" + when.substr(0, 6) + "^" + approvalNo + "^^POS-KEY-3^T0002^NNY");
    EXPECT_EQ(Value(cancel, "SUC"), "00") << cancel;
    EXPECT_EQ(Value(cancel, "RQ01"), "D2") << cancel;
    EXPECT_EQ(Value(cancel, "RS04"), "0000") << cancel;
    // A second cancellation of the same approval is the host's refusal: SUC 00, the code in RS04.
    const std::string again =
        Sale("REQ=D2^00^60000^0^" + when.substr(0, 6) + "^" + approvalNo + "^^POS-KEY-4^T0003^NNY");
    EXPECT_EQ(Value(again, "SUC"), "00") << again;
    EXPECT_EQ(Value(again, "RS04"), "7002") << again;
    EXPECT_EQ(Value(again, "RS17"), "ALREADY CANCELLED") << again;
    // A refused transaction is not kept under its number.
    EXPECT_EQ(Sale("REQ=LA^T0003"), "({'SUC':'01','MSG':'No Transaction history'})");
    // Both approvals have their rows. (The table keys its rows by the host's
    // date and second, so a third answer within the same second is not stored.)
    const std::string rows = Sqlite(db, "SELECT * FROM TranLog");
    EXPECT_NE(rows.find(approvalNo), std::string::npos) << rows;
    EXPECT_NE(rows.find(Value(cancel, "RS09")), std::string::npos) << rows;
}

TEST_F(AgentSale, RefusalAndAnUnreachableVanMovesTheRotationOn)
{
    ASSERT_TRUE(StartTerminal("sale.scn"));
    const int pexaPort = StartPexaHost();
    ASSERT_GT(pexaPort, 0);
    // Row 1 points at a port where nobody listens.
    HeldPort dead;
    agent.setup["MULTI_YN"] = "Y";
    agent.setup["SHOP_COUNT"] = "2";
    // Row 2 takes three approvals in each rotation cycle, row 1 one.
    agent.shops["001"] = Row("PEXA", "1000000001", dead.Port());
    agent.shops["002"] = Row("PEXA", "1000000002", pexaPort);
    agent.shops["002"]["VAN_RATE"] = "3";
    ASSERT_TRUE(agent.Start());

    const std::string failed = Sale("REQ=D1^00^1004^0");
    EXPECT_EQ(Value(failed, "SUC"), "01") << failed;
    EXPECT_NE(Value(failed, "MSG"), "") << failed;

    const std::string approved = Sale("REQ=D1^00^1004^0");
    EXPECT_EQ(Value(approved, "RS04"), "0000") << approved;
    EXPECT_EQ(Value(approved, "RQ02"), "1000000002") << approved;

    // Amounts above 5,000,000 are refused by the host: SUC 00, its code in RS04.
    const std::string refused = Sale("REQ=D1^00^6000000^0");
    EXPECT_EQ(Value(refused, "SUC"), "00") << refused;
    EXPECT_EQ(Value(refused, "RS04"), "8035") << refused;
    EXPECT_EQ(harness::ReadFile(agent.Path("DATA/LastResult.txt")), refused);
}

TEST_F(AgentSale, VelAndQuentorSales)
{
    ASSERT_TRUE(StartTerminal("sale.scn"));
    QDir().mkpath(q(agent.home + "/VAN/VEL"));
    QDir().mkpath(q(agent.home + "/VAN/QUENTR"));
    QFile::copy(QStringLiteral(VANBRIDGE_DEV_INI), q(agent.home + "/VAN/VEL/vanbridge.ini"));
    QFile::copy(QStringLiteral(VANRELAY_DEV_KEYS), q(agent.home + "/VAN/QUENTR/QntRelayKey.INI"));
    velhost = std::make_unique<Sim>(
        env, QStringLiteral(VELHOST_BIN),
        QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                    QStringLiteral("0"), QStringLiteral("--settings"), QStringLiteral(VANBRIDGE_DEV_INI)});
    const int velPort = velhost->Ready("listening ");
    ASSERT_GT(velPort, 0);
    quentorhost =
        std::make_unique<Sim>(env, QStringLiteral(QUENTORHOST_BIN),
                              QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                          QStringLiteral("--keys"), QStringLiteral(VANRELAY_DEV_KEYS)});
    const int quentorPort = quentorhost->Ready("listening ");
    ASSERT_GT(quentorPort, 0);
    // Two VANs in rotation: the first sale goes to VEL, the second to QUENTOR.
    agent.setup["MULTI_YN"] = "Y";
    agent.setup["SHOP_COUNT"] = "2";
    agent.shops["001"] = Row("VEL", "2000000001", velPort);
    agent.shops["002"] = Row("QUENTR", "3000000001", quentorPort);
    ASSERT_TRUE(agent.Start());

    const std::string vel = Sale("REQ=D1^00^1004^0");
    EXPECT_EQ(Value(vel, "SUC"), "00") << vel << agent.Log();
    EXPECT_EQ(Value(vel, "RQ17"), "VEL") << vel;
    EXPECT_EQ(Value(vel, "RS04"), "0000") << vel;
    EXPECT_EQ(Value(vel, "RS09").size(), 8u) << vel;

    const std::string quentor = Sale("REQ=D1^00^1004^0");
    EXPECT_EQ(Value(quentor, "SUC"), "00") << quentor << agent.Log();
    EXPECT_EQ(Value(quentor, "RQ17"), "QUENTR") << quentor;
    EXPECT_EQ(Value(quentor, "RS04"), "0000") << quentor;
}

TEST_F(AgentSale, BusyWhileWaitingForTheCardThenCancelledByThePos)
{
    ASSERT_TRUE(StartTerminal("sale-no-card.scn"));
    agent.setup["SHOP_COUNT"] = "1";
    HeldPort host; // the sale never gets that far
    agent.shops["001"] = Row("PEXA", "1000000002", host.Port());
    ASSERT_TRUE(agent.Start());

    auto waiting = std::async(std::launch::async, [this] { return Sale("REQ=D1^00^1004^0", 60000); });
    // The first sale holds the agent until the card step has started.
    ASSERT_TRUE(harness::WaitForFileContaining(scratch + "/terminal.log", "REQ FB 11 20"));
    EXPECT_EQ(Sale("REQ=D1^00^2000^0"), "({'SUC':'01','MSG':'Allready Working !'})");
    EXPECT_EQ(Sale("REQ=CC"), "({'SUC':'00','MSG':'Request Cancel '})");
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The card step's own cancel reply.
    EXPECT_EQ(waiting.get(), "({'SUC':'01','MSG':'User Cancel !'})");
    // The agent takes the next request.
    EXPECT_EQ(Value(Sale("REQ=GV"), "SUC"), "00");
}

} // namespace

namespace {

bool Connects(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return s.waitForConnected(2000);
}

} // namespace

TEST_F(AgentSale, AskedToEndItFinishesTheRunningSaleFirst)
{
    ASSERT_TRUE(StartTerminal("sale-no-card.scn"));
    agent.setup["SHOP_COUNT"] = "1";
    HeldPort host;
    agent.shops["001"] = Row("PEXA", "1000000002", host.Port());
    ASSERT_TRUE(agent.Start());
    const qint64 pid = agent.Process().processId();

    // The customer has three seconds (field 12) to present a card and never does.
    auto waiting =
        std::async(std::launch::async, [this] { return Sale("REQ=D1^00^1004^0^^^^^^^^3", 30000); });
    ASSERT_TRUE(harness::WaitForFileContaining(scratch + "/terminal.log", "REQ FB 11 20"));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(harness::WaitForFileContaining(agent.LogPath(), "after the running transaction"));
    // Nothing new is accepted while the sale ends by its own time-out.
    EXPECT_FALSE(Connects(agent.tcpPort));
    EXPECT_TRUE(agent.Running());
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << agent.Log();
    EXPECT_EQ(waiting.get(), "({'SUC':'01','MSG':'Time Out !'})") << agent.Log();
    ASSERT_TRUE(agent.Process().waitForFinished(10000)) << agent.Log();
    EXPECT_EQ(agent.Process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.Process().exitCode(), 0);
}

TEST_F(AgentSale, ASecondSignalEndsTheAgentWithoutWaitingForTheSale)
{
    ASSERT_TRUE(StartTerminal("sale-no-card.scn"));
    agent.setup["SHOP_COUNT"] = "1";
    HeldPort host;
    agent.shops["001"] = Row("PEXA", "1000000002", host.Port());
    ASSERT_TRUE(agent.Start());
    const qint64 pid = agent.Process().processId();

    // A minute to present a card; the agent is asked twice to end.
    auto waiting =
        std::async(std::launch::async, [this] { return Sale("REQ=D1^00^1004^0^^^^^^^^60", 90000); });
    ASSERT_TRUE(harness::WaitForFileContaining(scratch + "/terminal.log", "REQ FB 11 20"));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(harness::WaitForFileContaining(agent.LogPath(), "after the running transaction"));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(agent.Process().waitForFinished(15000));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_NE(waiting.get(), "") << "the running sale got an answer before the agent ended";
}
