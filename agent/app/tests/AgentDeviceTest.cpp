// The agent program with its device modules wired: device commands from a POS
// reach the simulated terminal on COM3 and come back with their replies; "FR"
// frees the port and the next request opens it again; a terminal unplugged
// and plugged in again is found again.

#include "AgentHarness.h"

#include <QDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

std::string msg(const char* suc, const char* text)
{
    return std::string("({'SUC':'") + suc + "','MSG':'" + text + "'})";
}

// terminal-sim as the terminal on COM3, answering the device commands.
std::unique_ptr<harness::Sim> StartTerminal(harness::Agent& agent)
{
    return harness::StartTerminal(agent, QStringLiteral(TERMINAL_SIM),
                                  QStringLiteral(SCENARIO_DIR "/device-commands.scn"),
                                  agent.home + "/terminal.log", 60);
}

// The device module's own log and the terminal's, shown when a step fails.
std::string DeviceLogs(const harness::Agent& agent)
{
    std::string out;
    const QDir dir(QString::fromStdString(agent.Documents() + "/PEXA/VCL/Log"));
    for (const QString& name : dir.entryList({QStringLiteral("log*.txt")}, QDir::Files, QDir::Name))
        out += "--- device log\n" + harness::ReadFile(dir.filePath(name).toStdString());
    return out + "--- terminal log\n" + harness::ReadFile(agent.home + "/terminal.log");
}

} // namespace

TEST(AgentDevice, CommandsReachTheTerminalAndFreeingThePortHolds)
{
    harness::EnsureApp();
    harness::Agent agent;
    const auto terminal = StartTerminal(agent);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(agent.Start());

    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY"));
    EXPECT_EQ(agent.Tcp("REQ=CM^^C3^00^00^", 15000), msg("00", "CMD Send OK !"));
    EXPECT_EQ(agent.Tcp("REQ=RC", 15000), msg("00", "Reader Connect !"));
    EXPECT_EQ(agent.Tcp("REQ=FR", 15000), msg("00", "Port Close !"));
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY"));
    // A signature asked for with two seconds to sign: this terminal takes the
    // request but no customer signs.
    EXPECT_EQ(agent.Tcp("REQ=SR^#01^1000^^^^^^^^^2", 15000), msg("01", "Time Out !"));
}

TEST(AgentDevice, ATerminalPluggedOutAndInAgainAnswersTheNextRequest)
{
    harness::EnsureApp();
    harness::Agent agent;
    auto terminal = StartTerminal(agent);
    ASSERT_TRUE(terminal);
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY"));

    terminal.reset(); // plugged out: the simulator ends and its COM link goes
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("01", "Reader Not Connect !"));

    terminal = StartTerminal(agent); // plugged in again
    ASSERT_TRUE(terminal);
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY")) << DeviceLogs(agent);
    EXPECT_EQ(agent.Tcp("REQ=RC", 15000), msg("00", "Reader Connect !")) << DeviceLogs(agent);
}
