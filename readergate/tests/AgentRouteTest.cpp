// The agent's device link on its reader-gateway route, the gateway owning the
// reader's port: the same commands, the same answers as over a direct port.

#include "TestSupport.h"
#include "platform_testutil.h"

#include "device/TPexaPosV.h"
#include "readergate/Gateway.h"
#include "readergate/Settings.h"

#include <QThread>

#include <gtest/gtest.h>

namespace {

// The gateway on a thread of its own, as it is a program of its own.
class GatewayThread final
{
public:
    explicit GatewayThread(const std::string& home)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            &m_context,
            [this, home] {
                readergate::GatewayOptions o;
                o.home = home;
                o.openTickMs = 20;
                o.ackTimeoutMs = 1500;
                m_gate = new readergate::Gateway(o);
                m_started = m_gate->start();
            },
            Qt::BlockingQueuedConnection);
    }
    ~GatewayThread()
    {
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_gate->shutdown();
                delete m_gate;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    bool started() const { return m_started; }
    readergate::Gateway& gate() { return *m_gate; }

private:
    QThread m_thread;
    QObject m_context;
    readergate::Gateway* m_gate = nullptr;
    bool m_started = false;
};

struct Agent
{
    device::TPexaPosV v{nullptr, true};
    Agent()
    {
        v.setEventSpacingMs(0);
        v.setFrameTimeoutMs(300);
        v.setUseDevice(device::TPexaPosV::kRouteGateway);
    }
    int request(int cmd, int gcd = 0, int jcd = 0, std::string_view data = {})
    {
        std::string error;
        return v.ReqCmdA(cmd, gcd, 1000, 1, error, data, jcd);
    }
    struct Result
    {
        int ret, cmd, gcd, jcd, rcd;
        std::string data, error;
    };
    Result wait(int cmd, int gcd = 0, int jcd = 0, int ms = 3000)
    {
        Result r{0, cmd, gcd, jcd, 0, {}, {}};
        std::string hex;
        r.ret = v.WaitCmdNA(r.cmd, r.gcd, r.jcd, r.error, ms, hex, r.data, r.rcd);
        return r;
    }
};

} // namespace

TEST(AgentRoute, CardReadAndIdentificationThroughTheGateway)
{
    const std::string home = rgtest::freshHome("agent-route");
    readergate::WriteSetting(home, "S_PORT", "95");
    readergate::WriteSetting(home, "COMM_TYPE", "RS232");
    const std::string sc = rgtest::scenarioFile(
        "agent-route.scn",
        rgtest::readFile(SCENARIO_DIR "/reader.scn") + "\n" +
            "on cmd=FB gcd=11 jcd=34\n  reply cmd=FB gcd=11 jcd=34 rcd=00 data=\"01\"\nend\n");
    rgtest::Child sim;
    ASSERT_TRUE(rgtest::startTerminal(sim, 95, sc, home + "/sim.log"));
    GatewayThread gateway(home);
    ASSERT_TRUE(gateway.started());
    // The gateway's own hardware-information request at start is answered before the agent comes.
    // It is written on the gateway's thread: wait on the file.
    ASSERT_TRUE(
        platform::testutil::waitForFileContaining(gateway.gate().log().todayPath(), "[H/W INFO", 5000));

    Agent agent;
    // A card read: "reading" first, then the card-data record.
    ASSERT_EQ(agent.request(0xFB, 0x11, 0x20, "00READ"), 0);
    auto r = agent.wait(0xFB, 0x11, 0x20);
    ASSERT_EQ(r.ret, 0) << r.error;
    if (r.rcd == 0) {
        agent.v.ClearLastReply();
        r = agent.wait(0xFB, 0x11, 0x20);
        ASSERT_EQ(r.ret, 0) << r.error;
    }
    EXPECT_EQ(r.rcd, 2);
    EXPECT_EQ(agent.v.CardNo(), "4111111111111111=4912101");

    // The reader's identification and the end of reading, answered as over a direct port.
    agent.v.ClearLastReply();
    ASSERT_EQ(agent.request(0xFB, 0x11, 0x02), 0);
    r = agent.wait(0xFB, 0x11, 0x02);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(r.data.substr(0, 8), "417R0006");
    agent.v.ClearLastReply();
    ASSERT_EQ(agent.request(0xFB, 0x11, 0x34), 0);
    r = agent.wait(0xFB, 0x11, 0x34);
    ASSERT_EQ(r.ret, 0) << r.error;
    EXPECT_EQ(gateway.gate().posWindow(), agent.v.VCLHandle());
}
