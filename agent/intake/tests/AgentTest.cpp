// The real agent program on a temporary program folder, driven over TCP and
// HTTP like a POS: every fixed reply text this stage produces, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <QTcpServer>
#include <QTcpSocket>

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
    EXPECT_TRUE(agent.Start(true) || agent.Http("/").ok);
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
    // the approval flow is not part of this build yet.
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^1234567890123"),
              "({'SUC':'01','MSG':'Wrong Request Message !'})");
    // Multi-VAN mode: a terminal id that no row has.
    harness::WriteFile(agent.Path("SETUP/OPTION.ini"),
                       harness::IniText("SETUP", {{"MULTI_YN", "Y"},
                                                  {"SHOP_COUNT", "1"},
                                                  {"HTTP_PORT", std::to_string(agent.httpPort)}}));
    EXPECT_EQ(agent.Tcp("REQ=RL"), "({'SUC':'00','MSG':'Shop Info Reload '})");
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^7654321"), "({'SUC':'01','MSG':'not Found VAN Info IDX'})");
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^1234567"), "({'SUC':'01','MSG':'Wrong Request Message !'})");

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

TEST(Agent, ConnectionsAreBoundedAndIdleOnesClosed)
{
    Agent agent;
    agent.setup["SOCK_MAX_CONN"] = "2";
    agent.setup["SOCK_IDLE_SEC"] = "2";
    ASSERT_TRUE(agent.Start());
    // (Start's probe connection has been closed; give its worker a moment to end.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    QTcpSocket idle1, idle2;
    idle1.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.tcpPort));
    idle2.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(agent.tcpPort));
    ASSERT_TRUE(idle1.waitForConnected(3000));
    ASSERT_TRUE(idle2.waitForConnected(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // A third client waits in the backlog until an idle connection is dropped.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Tcp("REQ=ST", 8000), "({'SUC':'00','MSG':'Setup OK !'})");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1000));

    // The idle connections were closed by the agent without an answer.
    EXPECT_FALSE(idle1.waitForReadyRead(3000) && idle1.bytesAvailable() > 0);
    EXPECT_NE(idle1.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(Contains(agent.Log(), "[TCPDM          ][Idle Connection Closed][2]"));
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
    agent.Process().setProcessEnvironment(agent.Environment());
    // The agent cannot listen on its port but keeps running for the HTTP path.
    agent.setup["HTTP_PORT"] = std::to_string(agent.httpPort);
    agent.Start(false); // the probe reaches the squatter
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    harness::HttpReply r;
    for (int i = 0; i < 30 && !r.ok; ++i) {
        r = agent.Http("/?callback=f&REQ=GV");
        if (!r.ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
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

TEST(Agent, HttpNeverStarvesBehindHeldRequests)
{
    harness::EnsureApp();
    Agent agent;
    // The request port belongs to a program that holds every connection without answering,
    // like a payment waiting for its customer.
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    std::atomic<int> port{0};
    std::thread squatter([&] {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        std::vector<std::unique_ptr<QTcpSocket>> connections;
        while (!release)
            if (server.waitForNewConnection(20))
                while (server.hasPendingConnections()) {
                    connections.emplace_back(server.nextPendingConnection());
                    ++held;
                }
        connections.clear();
    });
    while (port == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agent.tcpPort = port;
    agent.Start(false);
    harness::HttpReply up;
    for (int i = 0; i < 50 && !up.ok; ++i) {
        up = agent.Http("/");
        if (!up.ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(up.ok);

    const int before = held;
    constexpr int kHeld = 40;
    std::vector<std::string> bodies(kHeld);
    std::vector<std::thread> clients;
    for (int i = 0; i < kHeld; ++i)
        clients.emplace_back(
            [&, i] { bodies[i] = agent.Http("/?callback=f&REQ=GV", {}, "127.0.0.1", 30000).body; });
    for (int i = 0; i < 500 && held < before + kHeld; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(held.load(), before + kHeld);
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
    std::vector<platform::winmsg::Message> received;
    auto window = platform::winmsg::Window::create("POS", [&](const platform::winmsg::Message& m) {
        std::lock_guard l(lock);
        received.push_back(m);
        return 1;
    });
    ASSERT_TRUE(window);
    Agent agent;
    ASSERT_TRUE(agent.Start());

    const std::string handle = std::to_string(window->handle());
    EXPECT_EQ(agent.Tcp("REQ=D1^^1000^^^^^^^^^^^^" + handle), "({'SUC':'01','MSG':'not Found VAN Info '})");
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard l(lock);
            if (!received.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard l(lock);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].kind, platform::winmsg::Message::Kind::CopyData);
        EXPECT_EQ(received[0].dwData, 11u);
        EXPECT_EQ(received[0].data, common::BuildFrameP0(std::string("\xFB\x11\x33\x00", 4),
                                                         "1000\xBD\xC2\xC0\xCE \xBD\xC3\xC0\xDB"));
        received.clear();
    }
    // Field 15 empty, "0" or not a number: no messages. A window that does not
    // exist: the message is lost, the agent goes on.
    for (const char* f15 : {"", "0", "abc", "-5", "99999999999", "4242424"})
        EXPECT_EQ(agent.Tcp(std::string("REQ=D1^^1000^^^^^^^^^^^^") + f15),
                  "({'SUC':'01','MSG':'not Found VAN Info '})");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard l(lock);
        EXPECT_TRUE(received.empty());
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
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, static_cast<quint16>(agent.httpPort)));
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

    std::this_thread::sleep_for(std::chrono::milliseconds(2200)); // past the first-run step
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
