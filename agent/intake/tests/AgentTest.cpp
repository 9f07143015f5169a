// The real agent program on a temporary program folder, driven over TCP and
// HTTP like a POS: every fixed reply text this stage produces, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QDirIterator>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AgentHarness.h"
#include "common/frames.h"
#include "platform/version.h"
#include "platform/winmsg.h"
#include "storage/TransactionDb.h"

using harness::Agent;

namespace {

std::string Version()
{
    platform::VersionInfo info;
    platform::versionInfo("orvantis", &info);
    return info.values[2];
}

const std::string kKey = "0123456789ABCDEF0123456789ABCDEF"; // a 32-character signature key

// Rows the agent answers from, written straight into its database.
void Store(Agent& agent, const std::function<void(storage::TransactionDb&)>& fill)
{
    storage::TransactionDb db;
    ASSERT_TRUE(db.Make_DB(agent.Path("DB/Pexa.db")));
    fill(db);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(Agent, RealTimeCommandsAnswerTheirFixedTexts)
{
    Agent agent;
    ASSERT_TRUE(agent.Start());
    const std::pair<std::string, std::string> cases[] = {
        {"REQ=GV", "({'SUC':'00','VER':'" + Version() + "'})"},
        {"REQ=GT", "({'SUC':'01','MSG':'NOT TID SETTING'})"},
        {"REQ=ST", "({'SUC':'00','MSG':'Setup OK !'})"},
        {"req=GV", "({'SUC':'01','MSG':'Check Request Message !'})"},
        {"GV", "({'SUC':'01','MSG':'Check Request Message !'})"},
        {"REQ=XX", "({'SUC':'01','MSG':'Wrong Request Message !'})"},
        {"REQ=", "({'SUC':'01','MSG':'Wrong Request Message !'})"},
        {"REQ=SD", "({'SUC':'00','MSG':'There is no Sign Data ! '})"},
        {"REQ=SG&SEED=" + kKey, "({'SUC':'00','MSG':'There is no Sign Data ! '})"},
        {"REQ=BM", "({'SUC':'01','MSG':'INVALID SIGN DATA !'})"},
        {"REQ=BM^", "({'SUC':'01','MSG':'INVALID SIGN DATA !'})"},
        {"REQ=BM^c:/sign.bmp^^$1D47", "({'SUC':'01','MSG':'INVALID SIGN DATA !'})"},
        {"REQ=BM^ ^1^$1D47", "({'SUC':'01','MSG':'INVALID SIGN DATA !'})"},
        {"REQ=KP", ""},
        {"REQ=KP^print data", ""},
        {"REQ=CB", ""},
        {"REQ=LA", ""}, // no LastResult.txt yet
        {"REQ=LA^T0001", "({'SUC':'01','MSG':'No Transaction history'})"},
        {"REQ=LR", "({'TRN':'','SUC':'01','MSG':'No Transaction history'})"},
        {"REQ=PR", "({'SUC':'00','MSG':'Request Reprint !'})"},
        {"REQ=CC", "({'SUC':'00','MSG':'Request Cancel '})"},
        {"REQ=RL", "({'SUC':'00','MSG':'Shop Info Reload '})"},
        // Dispatcher refusals.
        {"REQ=D1", "({'SUC':'01','MSG':'not Found VAN Info '})"},
        {"REQ=D1^^1000^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^12345678901234",
         "({'SUC':'01','MSG':'Check the BonusCardNumber'})"},
        {"REQ=D1^^1000^^^^^^^NNY", "({'SUC':'01','MSG':'No transaction number'})"},
    };
    for (const auto& [request, expected] : cases)
        EXPECT_EQ(agent.Tcp(request), expected) << request;
    // A failed BIN download without a PEXA host answers the library's error text.
    const std::string kb = agent.Tcp("REQ=KB", 30000);
    EXPECT_EQ(kb.substr(0, 20), "({'SUC':'01','MSG':'") << kb;
    EXPECT_TRUE(agent.Running());
}

TEST(Agent, StoredSignaturesRepliesAndRecords)
{
    Agent agent;
    ASSERT_TRUE(agent.Start());
    Store(agent, [](storage::TransactionDb& db) {
        ASSERT_TRUE(db.InsertSign(kKey, "0102A0FF"));
        ASSERT_TRUE(db.InsertSign("", "AB"));
        ASSERT_TRUE(db.InsertTrlog("T0001", "({'SUC':'00','RQ01':'D1','MSG':'it''s'})"));
        ASSERT_TRUE(db.InsertTrlog("T0002", "  "));
    });
    const std::string record =
        "$1D4750" + std::string("3031323334353637383941424344454630313233343536373839414243444546") +
        "2020202020202020202020202020202020202020" + "0004" + "0102A0FF";
    EXPECT_EQ(agent.Tcp("REQ=SD&SEED=" + kKey), "({'SUC':'00','MSG':'" + record + "'})");
    EXPECT_EQ(agent.Tcp("REQ=SG^x&SEED=" + kKey + "&more"), "({'SUC':'00','MSG':'" + kKey + "$0102A0FF'})");
    // Without "&SEED=" the key is empty.
    EXPECT_EQ(agent.Tcp("REQ=SG"), "({'SUC':'00','MSG':'$AB'})");
    EXPECT_EQ(agent.Tcp("REQ=LA^ T0001 "), "({'SUC':'00','RQ01':'D1','MSG':'it''s'})");
    EXPECT_EQ(agent.Tcp("REQ=LA^T0002"), "({'SUC':'01','MSG':'No Transaction history'})");
    // "NNY" with a number already stored is a duplicate.
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^T0001^NNY"),
              "({'SUC':'01','MSG':'This transaction number exists '})");

    harness::WriteFile(agent.Path("DATA/LastResult.txt"), "({'SUC':'00','RQ01':'D1'})");
    EXPECT_EQ(agent.Tcp("REQ=LA"), "({'SUC':'00','RQ01':'D1'})");
    harness::WriteFile(agent.Path("RECV/recv.txt"), "({'TRN':'K9','SUC':'00'})\r\n");
    EXPECT_EQ(agent.Tcp("REQ=LR"), "({'TRN':'K9','SUC':'00'})\r\n");
    harness::WriteFile(agent.Path("RECV/recv.txt"), " \r\n");
    EXPECT_EQ(agent.Tcp("REQ=LR"), "({'TRN':'','SUC':'01','MSG':'No Transaction history'})");

    // Signature payloads never reach the log, even through the HTTP path.
    ASSERT_TRUE(agent.WaitHttp());
    EXPECT_EQ(agent.Http("/?callback=f&REQ=SG&SEED=" + kKey).body,
              "f({'SUC':'00','MSG':'" + kKey + "$0102A0FF'})");
    EXPECT_FALSE(Contains(agent.Log(), "0102A0FF"));
}

TEST(Agent, ShopReloadAndVanSelection)
{
    Agent agent;
    agent.shops["001"] = {{"VAN", "PEXA"}, {"TID", "123456"}, {"VAN_RATE", "1"}};
    agent.setup["SHOP_COUNT"] = "1";
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Tcp("REQ=GT"), "({'SUC':'01','MSG':'NOT TID SETTING'})");

    harness::WriteFile(agent.Path("SETUP/SHOP.ini"),
                       harness::IniText("001", {{"VAN", "PEXA"}, {"TID", "1234567"}}));
    EXPECT_EQ(agent.Tcp("REQ=GT"), "({'SUC':'01','MSG':'NOT TID SETTING'})"); // not reloaded yet
    EXPECT_EQ(agent.Tcp("REQ=RL"), "({'SUC':'00','MSG':'Shop Info Reload '})");
    EXPECT_EQ(agent.Tcp("REQ=GT"), "({'SUC':'00','CNT':'1','TID':'1234567'})");

    // Single-VAN mode: a POS terminal id without "#T" finds no VAN row.
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^1234567"), "({'SUC':'01','MSG':'not Found VAN Info '})");
    // Field 36 of exactly 13 characters passes; the VAN row is found, and
    // the card step finds no terminal.
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^1234567890123"),
              "({'SUC':'01','MSG':'Reader Not Connect !'})");
    // Multi-VAN mode: a terminal id that no row has.
    harness::WriteFile(agent.Path("SETUP/OPTION.ini"),
                       harness::IniText("SETUP", {{"MULTI_YN", "Y"},
                                                  {"SHOP_COUNT", "1"},
                                                  {"HTTP_PORT", std::to_string(agent.httpPort)}}));
    EXPECT_EQ(agent.Tcp("REQ=RL"), "({'SUC':'00','MSG':'Shop Info Reload '})");
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^7654321"), "({'SUC':'01','MSG':'not Found VAN Info IDX'})");
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^1234567"), "({'SUC':'01','MSG':'Reader Not Connect !'})");

    // A device command with no terminal on the configured port.
    EXPECT_EQ(agent.Tcp("REQ=CK"), "({'SUC':'01','MSG':'Reader Not Connect !'})");
}

TEST(Agent, OneRequestPerConnectionAndBadInput)
{
    Agent agent;
    ASSERT_TRUE(agent.Start());
    Store(agent, [](storage::TransactionDb& db) { ASSERT_TRUE(db.InsertSign(kKey, "0102")); });
    const std::string found = "({'SUC':'00','MSG':'" + kKey + "$0102'})";

    // Exactly 5 x 4096 bytes in one burst are read whole: the key at the very end counts.
    std::string request = "REQ=SG";
    const std::string tail = "&SEED=" + kKey;
    request += std::string(20480 - request.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(request.size(), 20480u);
    EXPECT_EQ(agent.Tcp(request), found);
    // One byte more and the key's last character is cut off with the sixth read.
    request.insert(6, "x");
    EXPECT_EQ(agent.Tcp(request), "({'SUC':'00','MSG':'There is no Sign Data ! '})");

    // A pause longer than 50 ms splits a request: only the first part counts,
    // and the connection is closed after its answer.
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.tcpPort));
        ASSERT_TRUE(s.waitForConnected(3000));
        s.write("REQ=G");
        s.waitForBytesWritten(1000);
        std::string reply;
        while (s.waitForReadyRead(3000)) {
            const QByteArray a = s.readAll();
            reply.append(a.constData(), static_cast<size_t>(a.size()));
        }
        EXPECT_EQ(reply, "({'SUC':'01','MSG':'Wrong Request Message !'})");
        EXPECT_NE(s.state(), QAbstractSocket::ConnectedState);
    }

    // Empty connections, 100 kB of text, binary garbage: answers or nothing, never a crash.
    for (int i = 0; i < 5; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.tcpPort));
        ASSERT_TRUE(s.waitForConnected(3000));
        s.close();
    }
    EXPECT_EQ(agent.Tcp(std::string(100 * 1024, 'A')), "({'SUC':'01','MSG':'Check Request Message !'})");
    EXPECT_EQ(agent.Tcp("REQ=GV" + std::string(100 * 1024, '^')), "({'SUC':'00','VER':'" + Version() + "'})");
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 131 + 7) % 256);
    EXPECT_EQ(agent.Tcp(garbage), "({'SUC':'01','MSG':'Check Request Message !'})");
    EXPECT_EQ(agent.Tcp("REQ=D1" + garbage).substr(0, 12), "({'SUC':'01'");
    EXPECT_EQ(agent.Tcp(std::string("REQ=\0\0", 6)), "({'SUC':'01','MSG':'Wrong Request Message !'})");

    // Many clients at once all get their answer.
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i)
        clients.emplace_back([&] {
            if (agent.Tcp("REQ=ST") == "({'SUC':'00','MSG':'Setup OK !'})")
                ++good;
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 20);
    EXPECT_TRUE(agent.Running());
}

// Connected sockets that send nothing.
std::vector<std::unique_ptr<QTcpSocket>> IdleConnections(const Agent& agent, int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.tcpPort));
    }
    for (auto& s : idle)
        EXPECT_TRUE(s->state() == QAbstractSocket::ConnectedState || s->waitForConnected(3000));
    return idle;
}

TEST(Agent, IdleConnectionsNeverKeepARequestWaiting)
{
    Agent agent;
    agent.setup["SOCK_MAX_CONN"] = "2";
    agent.setup["SOCK_IDLE_SEC"] = "60";
    ASSERT_TRUE(agent.Start());
    // More idle connections than requests may be answered at once.
    const auto idle = IdleConnections(agent, 6);
    // A request is answered long before any of them reaches its idle limit.
    EXPECT_EQ(agent.Tcp("REQ=ST", 10000), "({'SUC':'00','MSG':'Setup OK !'})");
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i)
        clients.emplace_back([&] {
            if (agent.Tcp("REQ=ST", 10000) == "({'SUC':'00','MSG':'Setup OK !'})")
                ++good;
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 10);
    // The idle ones were left alone.
    for (const auto& s : idle) {
        EXPECT_EQ(s->state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(s->bytesAvailable(), 0);
    }
}

TEST(Agent, SilentConnectionsAreClosedAfterTheIdleLimit)
{
    Agent agent;
    agent.setup["SOCK_IDLE_SEC"] = "1";
    ASSERT_TRUE(agent.Start());
    const auto idle = IdleConnections(agent, 2);
    // Closed by the agent without an answer.
    for (const auto& s : idle) {
        EXPECT_TRUE(s->state() != QAbstractSocket::ConnectedState || s->waitForDisconnected(10000));
        EXPECT_EQ(s->bytesAvailable(), 0);
    }
    // The seconds it was open follow (1, or more on a busy machine).
    EXPECT_TRUE(
        harness::WaitForFileContaining(agent.LogPath(), "[TCPDM          ][Idle Connection Closed]["));
    EXPECT_EQ(agent.Tcp("REQ=ST"), "({'SUC':'00','MSG':'Setup OK !'})");
}

TEST(Agent, HttpGatewayForwardsWithTheCallback)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    const std::string gv = "({'SUC':'00','VER':'" + Version() + "'})";
    const std::pair<std::string, std::string> cases[] = {
        {"/?callback=f&REQ=GV", "f" + gv},
        {"/?REQ=GV&callback=f", "f" + gv},
        {"/any/path?callback%3Djq_1%26REQ%3DGV", "jq_1" + gv}, // encoded once
        {"/?callback%253Df%2526REQ%253DGV", "f" + gv},         // encoded twice
        {"/?CALLBACK=g&REQ=ST", "g({'SUC':'00','MSG':'Setup OK !'})"},
        // No reply bytes at all count as a failed exchange.
        {"/?callback=f&REQ=KP^x", "f({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})"},
        {"/", "This Program is Pexa Card Approval Service !!"},
        {"/?%20%20", "This Program is Pexa Card Approval Service !!"},
        {"/?REQ=GV", "Invalid Request !"},
        {"/?cb=f&REQ=GV", "Invalid Request !"},
        {"/?callback=f&REQ=XX%ZZ%4", "f({'SUC':'01','MSG':'Wrong Request Message !'})"},
        {"/?callback=f&REQ=D1%5E%FF%FE%C0", "f({'SUC':'01','MSG':'not Found VAN Info '})"},
        {"/?callback=f&gv", "f({'SUC':'01','MSG':'Check Request Message !'})"},
    };
    for (const auto& [target, expected] : cases) {
        const harness::HttpReply r = agent.Http(target);
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, expected) << target;
    }
    const harness::HttpReply r = agent.Http("/?callback=f&REQ=GV");
    EXPECT_TRUE(Contains(r.headers, "Access-Control-Allow-Origin: *")) << r.headers;
    EXPECT_TRUE(Contains(r.headers, "Content-Type: text/plain")) << r.headers;
    EXPECT_TRUE(Contains(r.headers, "Content-Encoding: euc-kr")) << r.headers;

    // Peers other than 127.0.0.1, and pages reached through a foreign host name, are refused.
    const harness::HttpReply remote = agent.Http("/?callback=f&REQ=GV", {}, "127.0.0.2");
    ASSERT_TRUE(remote.ok);
    EXPECT_EQ(remote.body, "f({'SUC':'01','MSG':'Remote Client Can not Connect! '})");
    const harness::HttpReply rebound =
        agent.Http("/?callback=f&REQ=GV", "evil.example:" + std::to_string(agent.httpPort));
    EXPECT_EQ(rebound.body, "f({'SUC':'01','MSG':'Remote Client Can not Connect! '})");
    EXPECT_EQ(agent.Http("/?callback=f&REQ=GV", "localhost:" + std::to_string(agent.httpPort)).body,
              "f" + gv);

    // A 100 kB query is refused by the server without harm.
    const harness::HttpReply huge = agent.Http("/?callback=f&REQ=GV" + std::string(100 * 1024, 'x'));
    EXPECT_NE(huge.body, "f" + gv);
    EXPECT_EQ(agent.Http("/?callback=f&REQ=GV").body, "f" + gv);

    const std::string log = agent.Log();
    EXPECT_TRUE(Contains(log, "[HTTP Get       ][Recv Empty]"));
    EXPECT_TRUE(Contains(log, "[HTTP Get       ][Send Msg       ][f" + gv + "]"));
    EXPECT_TRUE(Contains(log, "[HTTP Get       ][Remote Client Can not Connect! ]"));
    EXPECT_TRUE(Contains(log, "[HTTP Get       ][Recv Msg       ][callback=f&REQ=KP:Print Data .....']") ||
                Contains(log, "[HTTP Get       ][Recv Msg       ][callba:Print Data .....']"));
}

TEST(Agent, HttpSiteAllowList)
{
    const std::string gv = "({'SUC':'00','VER':'" + Version() + "'})";
    const std::string refused = "f({'SUC':'01','MSG':'Remote Client Can not Connect! '})";
    {
        Agent agent;
        agent.setup["HTTP_ALLOW_ORIGINS"] = "local https://pos.example.com https://*.example.com";
        ASSERT_TRUE(agent.Start(true));
        const std::pair<std::string, std::string> cases[] = {
            {"", "f" + gv}, // the POS's own programs send no browser headers
            {"Sec-Fetch-Site: cross-site\r\nReferer: https://pos.example.com/sale\r\n", "f" + gv},
            {"Sec-Fetch-Site: cross-site\r\nReferer: http://localhost:8000/\r\n", "f" + gv},
            {"Sec-Fetch-Site: same-site\r\n", "f" + gv},
            {"Sec-Fetch-Site: cross-site\r\nReferer: https://evil.example/x\r\n", refused},
            {"Sec-Fetch-Site: cross-site\r\n", refused}, // a local file, or a page hiding its address
            {"Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\nReferer: "
             "https://pos.example.com/\r\n",
             refused},
        };
        for (const auto& [headers, expected] : cases) {
            const harness::HttpReply r = agent.Http("/?callback=f&REQ=GV", {}, "127.0.0.1", 5000, headers);
            ASSERT_TRUE(r.ok) << headers;
            EXPECT_EQ(r.body, expected) << headers;
        }
        // A refused page never reaches the dispatcher: "CD" opens no drawer.
        EXPECT_EQ(agent
                      .Http("/?callback=f&REQ=CD", {}, "127.0.0.1", 5000,
                            "Sec-Fetch-Site: cross-site\r\nReferer: https://evil.example/\r\n")
                      .body,
                  refused);
        const std::string log = agent.Log();
        EXPECT_TRUE(Contains(log, "[HTTP Sites     ][Allowed][local https://pos.example.com]")) << log;
        EXPECT_TRUE(Contains(log, "[HTTP Sites     ][Not An Origin, Ignored][https://*.example.com]"));
        EXPECT_TRUE(Contains(log, "[HTTP Get       ][Site Not Allowed][https://evil.example]")) << log;
        EXPECT_TRUE(
            Contains(log, "[Site Not Allowed][a local file or a page that does not send its address]"));
        EXPECT_FALSE(Contains(log, "[Recv Msg       ][callback=f&REQ=CD]"));
    }
    {
        Agent agent; // no list: every page, as before, and the log says so
        ASSERT_TRUE(agent.Start(true));
        EXPECT_EQ(agent
                      .Http("/?callback=f&REQ=GV", {}, "127.0.0.1", 5000,
                            "Sec-Fetch-Site: cross-site\r\nReferer: https://evil.example/x\r\n")
                      .body,
                  "f" + gv);
        EXPECT_TRUE(Contains(agent.Log(),
                             "[HTTP Sites     ][HTTP_ALLOW_ORIGINS is empty: any web page the cashier "
                             "opens can use this gateway]"));
    }
}

TEST(Agent, HttpQueryWithoutRequestIsAnsweredAtOnce)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    // Never forwarded: forwarded, they would hold a connection of the socket
    // server and the browser's request until the idle limit.
    for (const char* target : {"/?callback=f", "/?callback=f&", "/?callback=f&REQ=", "/?callback=f&REQ=%20",
                               "/?REQ=&callback=jq"}) {
        const harness::HttpReply r = agent.Http(target, {}, "127.0.0.1", 3000);
        ASSERT_TRUE(r.ok) << target;
        EXPECT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.body, "Invalid Request !") << target;
    }
    EXPECT_TRUE(Contains(agent.Log(), "[HTTP Get       ][Recv Empty]"));
    EXPECT_FALSE(Contains(agent.Log(), "[Recv Msg       ][callback=f]"));
}

TEST(Agent, HttpRequestOfAGoneBrowserStillLeavesItsRecord)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    {
        QTcpSocket browser;
        browser.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.httpPort));
        ASSERT_TRUE(browser.waitForConnected(3000));
        browser.write("GET /?callback=f&REQ=D1^^1000^^^^^K-GONE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(browser.waitForBytesWritten(3000));
        browser.abort(); // the page was closed
    }
    EXPECT_TRUE(harness::WaitForFileContaining(agent.Path("RECV/recv.txt"),
                                               "({'TRN':'K-GONE','SUC':'01','MSG':'not Found VAN Info '})"));
    EXPECT_EQ(agent.Tcp("REQ=LR"), "({'TRN':'K-GONE','SUC':'01','MSG':'not Found VAN Info '})\r\n");
}

TEST(Agent, HttpCallbackMustBeAnIdentifierPath)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    const std::string gv = "({'SUC':'00','VER':'" + Version() + "'})";
    const std::string longest = "cb" + std::string(126, 'x');
    const std::pair<std::string, int> cases[] = {
        {"jQuery3600123_456", 200},
        {"jQuery36009876543210_1712345678901", 200},
        {"angular.callbacks._0", 200},
        {"$.app.pos_1", 200},
        {"_", 200},
        {longest, 200},
        {longest + "x", 400},
        {"alert(1)//", 400},
        {"alert%281%29%2F%2F", 400},
        {"f%0D%0AX", 400},
        {"a..b", 400},
        {".a", 400},
        {"a.", 400},
        {"1abc", 400},
        {"a-b", 400},
        {"f%3Balert%281%29", 400},
        {"%3Cscript%3E", 400},
        {"f%20", 400},
    };
    for (const auto& [name, status] : cases) {
        const harness::HttpReply r = agent.Http("/?callback=" + name + "&REQ=GV");
        ASSERT_TRUE(r.ok) << name;
        EXPECT_EQ(r.status, status) << name;
        if (status == 200)
            EXPECT_EQ(r.body, name + gv) << name;
        else
            EXPECT_EQ(r.body.find("VER"), std::string::npos) << name;
    }
    // An empty name is no script: the reply goes back bare, as before.
    EXPECT_EQ(agent.Http("/?callback=&REQ=GV").body, gv);
    // A refused name is never echoed, not even to a remote peer.
    const harness::HttpReply remote = agent.Http("/?callback=alert(1)//&REQ=GV", {}, "127.0.0.2");
    EXPECT_EQ(remote.status, 400);
    EXPECT_EQ(agent.Http("/?x=alert(1)//&REQ=GV", {}, "127.0.0.2").body,
              "({'SUC':'01','MSG':'Remote Client Can not Connect! '})");
    // Without a callback pair there is no name to check: the query is simply not one of ours.
    EXPECT_EQ(agent.Http("/?REQ=GV^1").body, "Invalid Request !");
    EXPECT_EQ(agent.Http("/?x=alert(1)//&REQ=GV").body, "Invalid Request !");
    EXPECT_TRUE(Contains(agent.Log(), "[HTTP Get       ][Invalid Callback]"));
}

TEST(Agent, NothingFromARequestStartsALogLine)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    // CR LF in the callback and in a request field, raw and encoded.
    agent.Http("/?callback=f%0D%0AFORGED-1&REQ=GV");
    agent.Http("/?callback=f&REQ=GV%0D%0AFORGED-2%0A");
    agent.Http("/?callback=f&REQ=D1^^1000%0D%0AFORGED-3^^^^^^%1B[2J");
    agent.Http("/?callback=f&REQ=LA^%0AFORGED-4");
    agent.Tcp("REQ=D1^^1000\r\nFORGED-5");
    const std::string log = agent.Log();
    // Every line is a stamped record or an empty separator.
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << start;
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(line.empty() || line[0] == '[') << line;
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
        start = end + 2;
    }
    EXPECT_TRUE(Contains(log, "REQ=D1^^1000\\r\\nFORGED-3^")) << log;
}

TEST(Agent, HttpRecordTakesOnlyItsOwnTransactionKey)
{
    Agent agent;
    ASSERT_TRUE(agent.Start(true));
    // A socket transaction with a key, then an HTTP request without one.
    EXPECT_EQ(agent.Tcp("REQ=D1^00^1004^0^^^^KEY-TCP-1^T1^NNN"),
              "({'SUC':'01','MSG':'not Found VAN Info '})");
    EXPECT_EQ(agent.Http("/?callback=cb&REQ=GV").body, "cb({'SUC':'00','VER':'" + Version() + "'})");
    EXPECT_EQ(agent.Http("/?callback=cb&REQ=LR^").body,
              "cb({'TRN':'','SUC':'01','MSG':'No Transaction history'})");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(agent.Path("RECV/recv.txt"))));

    // Keyed and unkeyed requests at once: a record only ever pairs a key with its own reply.
    for (int round = 0; round < 10; ++round) {
        const std::string key = "K-" + std::to_string(round);
        std::thread keyed([&] { agent.Http("/?callback=cb&REQ=D1^^1000^^^^^" + key); });
        std::thread tcpKeyed([&] { agent.Tcp("REQ=D1^^1000^^^^^TCP-" + key); });
        std::thread unkeyed([&] { agent.Http("/?callback=cb&REQ=GV"); });
        keyed.join();
        tcpKeyed.join();
        unkeyed.join();
        // Its own reply: refused for want of a VAN row, or because the socket one ran first.
        const std::string record = harness::ReadFile(agent.Path("RECV/recv.txt"));
        EXPECT_TRUE(record == "({'TRN':'" + key + "','SUC':'01','MSG':'not Found VAN Info '})\r\n" ||
                    record == "({'TRN':'" + key + "','SUC':'01','MSG':'Allready Working !'})\r\n")
            << record;
    }
}

TEST(Agent, SignalsEndTheAgentCleanlyAtAnyLoad)
{
    harness::EnsureApp();
    struct Case
    {
        int held;
        int signal;
    };
    for (const Case c : {Case{0, SIGTERM}, Case{150, SIGTERM}, Case{1000, SIGTERM}, Case{1000, SIGINT}}) {
        Agent agent;
        ASSERT_TRUE(agent.Start(true));
        // Socket connections (idle and with a request still arriving) and HTTP ones, all held open.
        std::vector<int> fds;
        for (int i = 0; i < c.held; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(i % 10 == 9 ? agent.httpPort : agent.tcpPort));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
            if (i % 10 == 5) {
                ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
            }
            fds.push_back(fd);
        }
        // The last connection was accepted and is being served or waited for.
        EXPECT_EQ(agent.Tcp("REQ=ST", 10000), "({'SUC':'00','MSG':'Setup OK !'})") << c.held;
        EXPECT_EQ(agent.Stop(c.signal), 0) << c.held << " connections, signal " << c.signal;
        EXPECT_TRUE(Contains(agent.Log(), "][Program End]")) << c.held;
        for (int fd : fds)
            ::close(fd);
    }
}

TEST(Agent, FilesAndFoldersAreTheOwnersWhateverTheUmask)
{
    Agent agent;
    agent.umask = 022;
    agent.home += "/fresh";
    ASSERT_TRUE(agent.Start(true));
    // Records the agent writes while serving.
    EXPECT_EQ(agent.Http("/?callback=f&REQ=D1^^1000^^^^^K-1").body,
              "f({'SUC':'01','MSG':'not Found VAN Info '})");
    agent.Tcp("REQ=KB", 30000);
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(agent.Path("RECV/recv.txt"))));
    EXPECT_EQ(agent.Stop(), 0);

    // Everything below the program folder and the documents folder, except what this test wrote itself.
    const std::set<std::string> ours = {agent.home, agent.Path("SETUP"), agent.Path("SETUP/OPTION.ini")};
    int checked = 0;
    for (const std::string& top : {agent.home, agent.Documents()}) {
        QDirIterator it(QString::fromStdString(top), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const std::string path = it.next().toStdString();
            if (ours.count(path))
                continue;
            struct stat st = {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
            ++checked;
        }
    }
    for (const std::string& made :
         {agent.Path("DB/Pexa.db"), agent.Path("Log"), agent.Path("RECV/recv.txt"),
          agent.Path("SETUP/VALET.ini"), agent.Documents() + "/PEXA/Tmoney/DB/TMDB01.db",
          agent.Documents() + "/PEXA/CashBee/DB/EBDB01.db"})
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(made))) << made;
    EXPECT_GE(checked, 10);
}

TEST(Agent, HttpRecordsCharsetAndMasking)
{
    Agent agent;
    agent.setup["CHARSET"] = "UTF-8";
    ASSERT_TRUE(agent.Start(true));
    Store(agent, [](storage::TransactionDb& db) {
        ASSERT_TRUE(db.InsertTrlog("T1", "({'SUC':'00','MSG':'\xBD\xC2\xC0\xCE'})"));
        ASSERT_TRUE(db.InsertSign(kKey, "0102"));
    });
    // The socket carries CP949; the HTTP reply is converted to UTF-8 when CHARSET says so.
    EXPECT_EQ(agent.Tcp("REQ=LA^T1"), "({'SUC':'00','MSG':'\xBD\xC2\xC0\xCE'})");
    EXPECT_EQ(agent.Http("/?callback=f&REQ=LA^T1").body, "f({'SUC':'00','MSG':'승인'})");
    // Field 24 switches the reply character set back for the following replies.
    agent.Http("/?callback=f&REQ=D1^^1000^^^^^^^^^^^^^^^^^^^^^EUC-KR");
    EXPECT_EQ(agent.Http("/?callback=f&REQ=LA^T1").body, "f({'SUC':'00','MSG':'\xBD\xC2\xC0\xCE'})");

    // A transaction request with a POS key (field 8) leaves the "LR" record.
    EXPECT_EQ(agent.Http("/?callback=f&REQ=D1^^1000^^^^^K-77").body,
              "f({'SUC':'01','MSG':'not Found VAN Info '})");
    EXPECT_EQ(harness::ReadFile(agent.Path("RECV/recv.txt")),
              "({'TRN':'K-77','SUC':'01','MSG':'not Found VAN Info '})\r\n");
    // Line feeds are taken out of forwarded replies; the record's CR stays.
    EXPECT_EQ(agent.Http("/?callback=f&REQ=LR^").body,
              "f({'TRN':'K-77','SUC':'01','MSG':'not Found VAN Info '})\r");
    // Without a key nothing is written.
    agent.Http("/?callback=f&REQ=GV");
    EXPECT_EQ(harness::ReadFile(agent.Path("RECV/recv.txt")),
              "({'TRN':'K-77','SUC':'01','MSG':'not Found VAN Info '})\r\n");

    // Card data and signatures stay out of the log.
    agent.Http("/?callback=f&REQ=D1^^1000^^^^^^^^^^^^^^^^^9410991234567890^^BSECRETBARCODE^^^$1D4750AABB");
    agent.Http("/?callback=f&REQ=SG&SEED=" + kKey);
    const std::string log = agent.Log();
    EXPECT_FALSE(Contains(log, "9410991234567890"));
    EXPECT_FALSE(Contains(log, "SECRETBARCODE"));
    EXPECT_FALSE(Contains(log, "1D4750AABB"));
    EXPECT_FALSE(Contains(log, kKey + "$0102"));
}

TEST(Agent, HttpTimeOutAnswerCarriesTheCallback)
{
    harness::EnsureApp();
    // Something else holds the request port and never answers.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    Agent agent;
    agent.tcpPort = squatter.serverPort();
    agent.expectTcp = false; // the agent cannot listen there but keeps running for the HTTP path
    std::atomic<bool> stop{false};
    std::thread closer([&] {
        while (!stop) {
            if (squatter.waitForNewConnection(50)) {
                QTcpSocket* s = squatter.nextPendingConnection();
                s->close();
                delete s;
            }
        }
    });
    ASSERT_TRUE(agent.Start(true));
    const harness::HttpReply r = agent.Http("/?callback=f&REQ=GV");
    stop = true;
    closer.join();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "f({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})");
    EXPECT_TRUE(agent.Running());
    const std::string log = agent.Log();
    EXPECT_TRUE(Contains(log, "[HTTP Get       ][Send Msg       ][-")) << log;
    EXPECT_TRUE(Contains(log, "][({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})]")) << log;
    EXPECT_TRUE(Contains(agent.Log(), "[Except TCPDM.01]"));
}

// A count another thread raises; waited for on its changes.
class Count
{
public:
    void Add()
    {
        {
            std::lock_guard l(m_lock);
            ++m_value;
        }
        m_changed.notify_all();
    }
    bool WaitFor(int atLeast, std::chrono::milliseconds timeout)
    {
        std::unique_lock l(m_lock);
        return m_changed.wait_for(l, timeout, [&] { return m_value >= atLeast; });
    }
    int Value()
    {
        std::lock_guard l(m_lock);
        return m_value;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_value = 0;
};

TEST(Agent, HttpNeverStarvesBehindHeldRequests)
{
    harness::EnsureApp();
    Agent agent;
    // The request port belongs to a program that holds every connection without answering,
    // like a payment waiting for its customer.
    std::atomic<bool> release{false};
    Count held;
    std::promise<int> port;
    std::thread squatter([&] {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port.set_value(server.serverPort());
        std::vector<std::unique_ptr<QTcpSocket>> connections;
        while (!release)
            if (server.waitForNewConnection(20))
                while (server.hasPendingConnections()) {
                    connections.emplace_back(server.nextPendingConnection());
                    held.Add();
                }
        connections.clear();
    });
    agent.tcpPort = port.get_future().get();
    agent.expectTcp = false;
    ASSERT_TRUE(agent.Start(true));

    constexpr int kHeld = 40;
    std::vector<std::string> bodies(kHeld);
    std::vector<std::thread> clients;
    for (int i = 0; i < kHeld; ++i)
        clients.emplace_back(
            [&, i] { bodies[i] = agent.Http("/?callback=f&REQ=GV", {}, "127.0.0.1", 30000).body; });
    EXPECT_TRUE(held.WaitFor(kHeld, std::chrono::seconds(20)));
    // Forty requests are held; another one is still served.
    EXPECT_EQ(agent.Http("/?REQ=GV").body, "Invalid Request !");

    release = true;
    squatter.join();
    for (auto& t : clients)
        t.join();
    for (const auto& body : bodies)
        EXPECT_EQ(body, "f({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})");
}

TEST(Agent, StatusMessagesReachThePosWindow)
{
    harness::EnsureApp();
    QTemporaryDir bus;
    qputenv("PEXA_WINMSG_DIR", bus.path().toUtf8());
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<platform::winmsg::Message> received;
    auto window = platform::winmsg::Window::create("POS", [&](const platform::winmsg::Message& m) {
        {
            std::lock_guard l(lock);
            received.push_back(m);
        }
        arrived.notify_all();
        return 1;
    });
    ASSERT_TRUE(window);
    auto waitForOne = [&] {
        std::unique_lock l(lock);
        return arrived.wait_for(l, std::chrono::seconds(10), [&] { return !received.empty(); });
    };
    Agent agent;
    ASSERT_TRUE(agent.Start());

    const std::string handle = std::to_string(window->handle());
    const std::string frame =
        common::BuildFrameP0(std::string("\xFB\x11\x33\x00", 4), "1000\xBD\xC2\xC0\xCE \xBD\xC3\xC0\xDB");
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^^^^^" + handle), "({'SUC':'01','MSG':'not Found VAN Info '})");
    ASSERT_TRUE(waitForOne());
    {
        std::lock_guard l(lock);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].kind, platform::winmsg::Message::Kind::CopyData);
        EXPECT_EQ(received[0].dwData, 11u);
        EXPECT_EQ(received[0].data, frame);
        received.clear();
    }
    // Field 15 empty, "0" or not a number: no messages. A window that does not
    // exist: the message is lost, the agent goes on.
    for (const char* f15 : {"", "0", "abc", "-5", "99999999999", "4242424"})
        EXPECT_EQ(agent.Tcp(std::string("REQ=D1^^1000^^^^^^^^^^^^") + f15),
                  "({'SUC':'01','MSG':'not Found VAN Info '})");
    // Messages leave in order: once this one is here, none of the above is on its way.
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^^^^^" + handle), "({'SUC':'01','MSG':'not Found VAN Info '})");
    ASSERT_TRUE(waitForOne());
    {
        std::lock_guard l(lock);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data, frame);
    }
    EXPECT_TRUE(Contains(agent.Log(), "[MSGDM          ][POS Window Not Found][4242424][1000]"));
    EXPECT_TRUE(agent.Running());
    qunsetenv("PEXA_WINMSG_DIR");
}

TEST(Agent, StartAndStop)
{
    Agent agent;
    // The HTTP port is taken by another program: logged, the socket keeps serving.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    agent.httpPort = taken.serverPort();
    // A program folder that does not exist yet is created.
    agent.home += "/not/yet/there";
    ASSERT_TRUE(agent.Start());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(agent.Path("DB/Pexa.db"))));

    // A second start ends at once and leaves the first one serving.
    QProcess second;
    second.setProcessEnvironment(agent.Environment());
    second.start(QStringLiteral(ORVANTIS_BIN), {});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(agent.Tcp("REQ=ST"), "({'SUC':'00','MSG':'Setup OK !'})");

    // Past the first-run step, which tries the HTTP port.
    EXPECT_TRUE(harness::WaitForFileContaining(agent.LogPath(), "][Except HTTP.02 ][HTTP port "));
    EXPECT_EQ(agent.Stop(), 0);
    const std::string log = agent.Log();
    EXPECT_TRUE(Contains(log, "][Program Start ver " + Version() + "]"));
    EXPECT_TRUE(Contains(log, "][Initialize     ]"));
    EXPECT_TRUE(Contains(log, "][Program End]"));
    EXPECT_TRUE(Contains(log, "][Except HTTP.02 ][HTTP port " + std::to_string(agent.httpPort)));
}

TEST(Agent, UnusableProgramFolderStillServes)
{
    Agent agent;
    // The program folder lies below a plain file: nothing can be created there.
    harness::WriteFile(agent.home + "-file", "x");
    agent.home += "-file/home";
    ASSERT_TRUE(agent.Start());
    EXPECT_EQ(agent.Tcp("REQ=ST"), "({'SUC':'00','MSG':'Setup OK !'})");
    // Without a database a stored-reply query fails: logged, no answer, the agent goes on.
    EXPECT_EQ(agent.Tcp("REQ=LA^1"), "");
    EXPECT_EQ(agent.Tcp("REQ=LR"), "({'TRN':'','SUC':'01','MSG':'No Transaction history'})");
    EXPECT_EQ(agent.Tcp("REQ=GV"), "({'SUC':'00','VER':'" + Version() + "'})");
    EXPECT_TRUE(agent.Running());
    agent.Stop();
    const QByteArray err = agent.Process().readAllStandardError();
    EXPECT_TRUE(err.contains("log not written")) << err.toStdString();
    EXPECT_TRUE(err.contains("[Except TCPDM.03]")) << err.toStdString();
}
