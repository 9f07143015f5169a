// "KB" through the Pexa library against the simulated PEXA host. The host port
// of the BIN download is fixed (4120), so the simulator listens on a loopback
// address of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <QProcess>
#include <QTemporaryDir>

#include "AgentHarness.h"
#include "common/ini.h"

using harness::Agent;

namespace {

struct PexaHost
{
    QProcess process;
    std::string address;

    bool Start(const std::string& stateDir, const std::string& caPath, const std::string& scenario = {})
    {
        harness::WriteFile(caPath, ""); // creates the folder
        std::random_device rd;
        for (int attempt = 0; attempt < 5; ++attempt) {
            address = "127." + std::to_string(20 + rd() % 200) + "." + std::to_string(rd() % 250) + "." +
                      std::to_string(2 + rd() % 250);
            process.setProgram(QStringLiteral(PEXAHOST_BIN));
            process.setArguments(
                {QStringLiteral("--dir"), QString::fromStdString(stateDir), QStringLiteral("--bind"),
                 QString::fromStdString(address), QStringLiteral("--port"), QStringLiteral("4120"),
                 QStringLiteral("--download-port"), QStringLiteral("0"), QStringLiteral("--host-name"),
                 QString::fromStdString(address), QStringLiteral("--export-ca"),
                 QString::fromStdString(caPath), QStringLiteral("--exit-after"), QStringLiteral("120")});
            if (!scenario.empty())
                process.setArguments(process.arguments()
                                     << QStringLiteral("--data") << QString::fromStdString(scenario));
            process.start();
            if (!process.waitForStarted(5000))
                continue;
            std::string out;
            while (process.waitForReadyRead(10000)) {
                out += process.readAllStandardOutput().toStdString();
                if (out.find("listening download") != std::string::npos)
                    return true;
            }
            std::fprintf(stderr, "pexahost: %s%s\n", out.c_str(), process.readAllStandardError().constData());
            process.kill();
            process.waitForFinished(3000);
        }
        return false;
    }
    ~PexaHost()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(3000);
        }
    }
};

} // namespace

TEST(BinDownload, AgainstThePexaHost)
{
    Agent agent;
    QTemporaryDir state;
    PexaHost host;
    ASSERT_TRUE(host.Start(state.path().toStdString(), agent.Path("VAN/PEXA/ca.pem")));
    agent.setup["SHOP_COUNT"] = "1";
    agent.shops["001"] = {
        {"VAN", "PEXA"}, {"TID", "1000000077"}, {"VAN_IP", host.address}, {"VAN_PORT", "4120"}};
    ASSERT_TRUE(agent.Start());
    const std::string valet = agent.Path("SETUP/VALET.ini");
    std::string stored = "unset";

    // A terminal the host does not know: its code and message, and the table is emptied.
    EXPECT_EQ(agent.Tcp("REQ=KB", 30000), "({'SUC':'01','MSG':'9001UNKNOWN TERMINAL'})");
    ASSERT_TRUE(common::IniLookup(harness::ReadFile(valet), "DATA", "PEXA_BIN", &stored));
    EXPECT_EQ(stored, "");

    // A known terminal: the whole received text is stored and loaded.
    harness::WriteFile(
        agent.Path("SETUP/SHOP.ini"),
        harness::IniText("001", {{"VAN", "PEXA"}, {"TID", "1000000001"}, {"VAN_IP", host.address}}));
    EXPECT_EQ(agent.Tcp("REQ=RL"), "({'SUC':'00','MSG':'Shop Info Reload '})");
    const std::string reply = agent.Tcp("REQ=KB", 30000);
    ASSERT_TRUE(common::IniLookup(harness::ReadFile(valet), "DATA", "PEXA_BIN", &stored));
    EXPECT_NE(stored.find("0000\x1C"
                          "BIN TABLE"),
              std::string::npos);
    EXPECT_NE(stored.find("1000000002;940915;01"), std::string::npos);
    // Stored whole, STX first: the table is read from the sixth character on.
    EXPECT_EQ(stored.substr(0, 9), "\x02"
                                   "BN010000");
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'PEXA BIN DOWNLOAD SUCCESS !'})");

    // No host at that address: the library's error text.
    host.process.terminate();
    host.process.waitForFinished(5000);
    const std::string failed = agent.Tcp("REQ=KB", 30000);
    EXPECT_EQ(failed.substr(0, 20), "({'SUC':'01','MSG':'") << failed;
    EXPECT_NE(failed, "({'SUC':'01','MSG':''})");
    EXPECT_TRUE(agent.Running());
}

TEST(BinDownload, TableThatCannotBeLoaded)
{
    Agent agent;
    QTemporaryDir state;
    // The host lists one BIN twice: the table arrives but is refused.
    const std::string scenario = state.path().toStdString() + "/dup.ini";
    harness::WriteFile(scenario, "[merchant 1000000001]\n1300 = 1234567890\n3210 = auto\n"
                                 "[bin]\n1000000001;940915;01\n1000000001;940915;02\n");
    PexaHost host;
    ASSERT_TRUE(host.Start(state.path().toStdString() + "/host", agent.Path("VAN/PEXA/ca.pem"), scenario));
    agent.setup["SHOP_COUNT"] = "1";
    agent.shops["001"] = {{"VAN", "PEXA"}, {"TID", "1000000001"}, {"VAN_IP", host.address}};
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Tcp("REQ=KB", 30000), "({'SUC':'01','MSG':'PEXA BIN FORMAT ERROR !'})");
}
