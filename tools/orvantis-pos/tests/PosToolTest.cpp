// orvantis-pos against the real agent: socket, HTTP gateway, POS window.
#include <gtest/gtest.h>

#include "AgentHarness.h"

namespace {

struct PosRun
{
    int code = -1;
    std::string out, err;
};

PosRun Pos(const harness::Agent& agent, const QStringList& args)
{
    QProcess p;
    p.setProcessEnvironment(agent.Environment());
    p.start(QStringLiteral(ORVANTIS_POS_BIN), args);
    PosRun r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(3000);
        return r;
    }
    r.code = p.exitCode();
    r.out = p.readAllStandardOutput().toStdString();
    r.err = p.readAllStandardError().toStdString();
    return r;
}

} // namespace

TEST(OrvantisPos, SocketHttpAndPosWindow)
{
    harness::Agent agent;
    ASSERT_TRUE(agent.Start(true));
    const QString httpPort = QString::number(agent.httpPort);

    PosRun r = Pos(agent, {QStringLiteral("REQ=ST")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "({'SUC':'00','MSG':'Setup OK !'})\n");

    r = Pos(agent,
            {QStringLiteral("--http"), QStringLiteral("--http-port"), httpPort, QStringLiteral("--callback"),
             QStringLiteral("f"), QStringLiteral("REQ=LA^nothing here")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "f({'SUC':'01','MSG':'No Transaction history'})\n");

    // A callback name the gateway refuses: no reply, the status on standard error.
    r = Pos(agent, {QStringLiteral("--http"), QStringLiteral("--http-port"), httpPort,
                    QStringLiteral("--callback"), QStringLiteral("alert(1)//"), QStringLiteral("REQ=GV")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvantis-pos: HTTP 400\n");

    // As the POS window: the status message arrives and is printed in UTF-8.
    r = Pos(agent, {QStringLiteral("--window"), QStringLiteral("--wait"), QStringLiteral("1"),
                    QStringLiteral("REQ=D1^^1004")});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("status 1000 승인 시작\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("({'SUC':'01','MSG':'not Found VAN Info '})\n"), std::string::npos) << r.out;

    // No reply bytes: exit status 1 and the reason.
    r = Pos(agent, {QStringLiteral("REQ=KP")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("orvantis-pos: -", 0), 0u) << r.err;

    EXPECT_EQ(Pos(agent, {QStringLiteral("--bogus"), QStringLiteral("REQ=GV")}).code, 2);
    EXPECT_EQ(Pos(agent, {}).code, 2);
}
