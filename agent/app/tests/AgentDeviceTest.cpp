// The agent program with its device modules wired: device commands from a POS
// reach the simulated terminal on COM3 and come back with their replies; "FR"
// frees the port and the next request opens it again; a terminal unplugged
// and plugged in again is found again.

#include "AgentHarness.h"

#include <QDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace {

std::string msg(const char* suc, const char* text)
{
    return std::string("({'SUC':'") + suc + "','MSG':'" + text + "'})";
}

// terminal-sim on COM<port> of the agent's COM folder; stopped at the end.
class Terminal
{
public:
    Terminal(const QProcessEnvironment& env, const std::string& folder, int port)
    {
        m_proc.setProcessEnvironment(env);
        m_proc.start(QStringLiteral(TERMINAL_SIM),
                     {QStringLiteral("--com"), QString::number(port), QStringLiteral("--scenario"),
                      QStringLiteral(SCENARIO_DIR "/device-commands.scn"), QStringLiteral("--log"),
                      QString::fromStdString(folder + "/terminal.log"), QStringLiteral("--max-seconds"),
                      QStringLiteral("60")});
        m_ready = m_proc.waitForStarted(5000) && m_proc.waitForReadyRead(5000) &&
                  m_proc.readLine().startsWith("READY");
    }
    ~Terminal()
    {
        m_proc.terminate();
        if (!m_proc.waitForFinished(3000))
            m_proc.kill();
        m_proc.waitForFinished(1000);
    }
    bool ready() const { return m_ready; }

private:
    QProcess m_proc;
    bool m_ready = false;
};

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
    agent.setup["PAD_YN"] = "Y";
    agent.setup["PAD_PORT"] = "3";
    agent.setup["PAD_SPEED"] = "115200";
    const QProcessEnvironment env = agent.Environment();
    Terminal terminal(env, agent.home, 3);
    ASSERT_TRUE(terminal.ready());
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
    agent.setup["PAD_YN"] = "Y";
    agent.setup["PAD_PORT"] = "3";
    agent.setup["PAD_SPEED"] = "115200";
    const QProcessEnvironment env = agent.Environment();
    auto terminal = std::make_unique<Terminal>(env, agent.home, 3);
    ASSERT_TRUE(terminal->ready());
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY"));

    terminal.reset(); // plugged out: the simulator ends and its COM link goes
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("01", "Reader Not Connect !"));

    terminal = std::make_unique<Terminal>(env, agent.home, 3); // plugged in again
    ASSERT_TRUE(terminal->ready());
    EXPECT_EQ(agent.Tcp("REQ=CK", 15000), msg("00", "SIMTRM01 READY")) << DeviceLogs(agent);
    EXPECT_EQ(agent.Tcp("REQ=RC", 15000), msg("00", "Reader Connect !")) << DeviceLogs(agent);
}
