// The simulator as a program: its command line, its behaviours on the wire and
// its record, seen from a client that speaks the VEL framing itself.
#include "vb_crypto.h"
#include "vb_settings.h"
#include "vb_wire.h"
#include "velhost.h"
#include "velhost_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
using velhost::testing::readRecord;
using velhost::testing::VelHostProcess;

namespace {

// This client builds and decodes the framing itself, with the deployment values loaded from the
// same settings file that the simulator is started with. Both sides therefore use one table.
class VelHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!velhost::testing::velhostPresent())
            GTEST_SKIP() << "velhost not built";
        char tmpl[] = "/tmp/velhost-test-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        m_record = m_dir + "/record.jsonl";
        std::string missing;
        ASSERT_TRUE(vb::loadDeploymentValues(VANBRIDGE_DEV_SETTINGS, true, m_values, missing)) << missing;
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // A five-second receive timeout keeps a blocking recv from hanging the test. A failed connect
    // is only a non-fatal failure, and the descriptor is returned anyway.
    int connectTo(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return fd;
    }

    // Each request is framed with a fresh random seed. sa selects the "SA" header, which the
    // record shows as "header":"SA". The returned string holds only the n bytes the builder used.
    std::string request(const std::string& plain, bool sa = false)
    {
        char seed[6];
        EXPECT_TRUE(vb::randomSeed(seed));
        std::vector<uint8_t> msg(vb::kMessageArea);
        const size_t n =
            vb::buildRequestMessage(m_values.table, sa, seed, reinterpret_cast<const uint8_t*>(plain.data()),
                                    plain.size(), msg.data());
        return std::string(reinterpret_cast<const char*>(msg.data()), n);
    }

    // Reads until the peer closes or is quiet for idleMs; counts the segments.
    std::string readReply(int fd, int idleMs, int* segments = nullptr)
    {
        // Every recv that returns data counts as one segment. Pieces that arrive close together
        // can be read in one recv, which is why the split test spaces them with a delay.
        std::string out;
        int count = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, idleMs) <= 0)
                break;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            ++count;
        }
        if (segments)
            *segments = count;
        return out;
    }

    // The decoded bytes are read as a C string, so the text ends at the first zero byte.
    std::string decode(const std::string& reply)
    {
        std::vector<uint8_t> out(reply.size());
        const vb::DecodedReply d = vb::decodeFramedReply(
            m_values.table, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), out.data());
        EXPECT_TRUE(d.ok);
        return std::string(reinterpret_cast<const char*>(out.data()));
    }

    std::string m_dir, m_record;
    vb::DeploymentValues m_values;
};

// The record takes "D1" from offsets 11 and 12 and "X" from offset 13 of this string.
const std::string kTelegram = "0123456789AD1X-CARD-DATA-PLACEHOLDER";

TEST_F(VelHostTest, AnnouncesItsPortAndAnswersAFramedReply)
{
    VelHostProcess host(VANBRIDGE_DEV_SETTINGS, m_record, {"--reply", "OK\\x1cREPLY"});
    ASSERT_GT(host.port(), 0) << host.firstLine();
    EXPECT_EQ(host.firstLine(), "listening 127.0.0.1:" + std::to_string(host.port()));

    const int fd = connectTo(host.port());
    const std::string req = request(kTelegram);
    ASSERT_EQ(static_cast<ssize_t>(req.size()), ::send(fd, req.data(), req.size(), 0));
    const std::string reply = readReply(fd, 500);
    ::close(fd);
    // The size is checked first, so the substr and the decoding below work on at least a full
    // header.
    ASSERT_GE(reply.size(), vb::kHeaderLen);
    EXPECT_EQ(reply.substr(0, 6), "SB0008");
    EXPECT_EQ(decode(reply), "OK\x1cREPLY");

    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"kind\":\"telegram\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"code\":\"D1\",\"byte13\":\"X\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"length\":" + std::to_string(kTelegram.size())), std::string::npos);
}

// Each connection takes the next script entry, and the last one, "split", repeats. The fourth
// connection, the second loop round, is therefore split again. The cuts at 3, 9 and 30 give at
// least three pieces, 60 ms apart.
TEST_F(VelHostTest, ScriptAppliesOneBehaviourPerConnectionAndRepeatsTheLast)
{
    VelHostProcess host(VANBRIDGE_DEV_SETTINGS, m_record,
                        {"--script", "hangup,unframed,split", "--raw-reply", "PLAIN", "--split-at", "3,9,30",
                         "--split-delay-ms", "60"});
    ASSERT_GT(host.port(), 0);
    const std::string req = request(kTelegram);

    int fd = connectTo(host.port());
    // The hang-up connection sends nothing, and the test waits the full 2000 ms to make sure
    // nothing comes.
    EXPECT_EQ(readReply(fd, 2000), "") << "hang-up answers nothing";
    ::close(fd);

    fd = connectTo(host.port());
    ::send(fd, req.data(), req.size(), 0);
    // "unframed" sends the --raw-reply text exactly as given, with no header or encryption.
    EXPECT_EQ(readReply(fd, 500), "PLAIN");
    ::close(fd);

    for (int round = 0; round < 2; ++round) {
        fd = connectTo(host.port());
        ::send(fd, req.data(), req.size(), 0);
        int segments = 0;
        const std::string reply = readReply(fd, 500, &segments);
        ::close(fd);
        EXPECT_GE(segments, 3) << "split replies arrive in pieces";
        EXPECT_EQ(decode(reply).substr(0, 7), "VEL0210");
    }
    // There are three lines, for the unframed request and the two split ones.
    EXPECT_EQ(readRecord(m_record).size(), 3u) << "hang-up reads nothing, so records nothing";
}

TEST_F(VelHostTest, FaultyFramingBehaviours)
{
    VelHostProcess host(VANBRIDGE_DEV_SETTINGS, m_record,
                        {"--script", "badlen,oversize,short", "--reply", "ABCDEFGHIJ", "--announce", "40"});
    ASSERT_GT(host.port(), 0);
    const std::string req = request(kTelegram);

    int fd = connectTo(host.port());
    ::send(fd, req.data(), req.size(), 0);
    std::string reply = readReply(fd, 500);
    ::close(fd);
    // Bytes 2 to 5 of the header carry the announced length, here the --announce value of 40.
    EXPECT_EQ(reply.substr(2, 4), "0040");
    EXPECT_EQ(reply.size(), vb::kHeaderLen + 16) << "body is the real 10 bytes, padded";

    fd = connectTo(host.port());
    ::send(fd, req.data(), req.size(), 0);
    reply = readReply(fd, 500);
    ::close(fd);
    // The oversize reply is judged by its header alone, through the same inspectReply that a
    // client uses.
    const vb::ReplyFrame f = vb::inspectReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    EXPECT_EQ(f.kind, vb::ReplyFrame::TooLarge);

    fd = connectTo(host.port());
    ::send(fd, req.data(), req.size(), 0);
    reply = readReply(fd, 2000);
    ::close(fd);
    EXPECT_EQ(reply.size(), vb::kHeaderLen + 8) << "short reply stops inside the body and closes";
}

// A key-value request gets the --kv-reply text in the clear, not framed.
TEST_F(VelHostTest, KeyValueRequestGetsAClearReplyAndSignatureBlockIsChecked)
{
    VelHostProcess host(VANBRIDGE_DEV_SETTINGS, m_record, {"--kv-reply", "R07=0000;R12=777;"});
    ASSERT_GT(host.port(), 0);

    int fd = connectTo(host.port());
    const std::string kv = request("S00=000042;S01=EX;S02=D1;");
    ::send(fd, kv.data(), kv.size(), 0);
    EXPECT_EQ(readReply(fd, 500), "R07=0000;R12=777;");
    ::close(fd);

    // A telegram with "SA" and a signature block built from a bitmap with ink.
    std::vector<uint8_t> bmp(vb::kBitmapFileLen, 0xFF);
    bmp[vb::kBitmapHeaderLen + 100] = 0x00;
    uint8_t sessionKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t block[vb::kSignArea];
    const size_t blockLen =
        vb::buildSignatureBlock(m_values, bmp.data(), bmp.size(), sessionKey, block, sizeof block);
    ASSERT_GT(blockLen, 0u);
    fd = connectTo(host.port());
    // The telegram is sent with the SA header, and its signature block follows as a separate send
    // on the same connection.
    const std::string tg = request(kTelegram, true);
    ::send(fd, tg.data(), tg.size(), 0);
    ::send(fd, block, blockLen, 0);
    EXPECT_FALSE(readReply(fd, 500).empty());
    ::close(fd);

    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"kind\":\"keyvalue\",\"S00\":\"000042\",\"S02\":\"D1\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"header\":\"SA\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"valid\":true,\"ink\":8"), std::string::npos) << lines[1];
}

TEST(VelHostOptions, RejectsBadCommandLines)
{
    // Each bad command line must fail, and each must give an error text; all[1] names the case in
    // the failure output.
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "1"},                                  // no settings
        {"--settings", "x", "--script", "approve,dance"}, // unknown behaviour
        {"--settings", "x", "--port", "70000"},
        {"--settings", "x", "--split-at", "0"},
        {"--settings", "x", "--bogus"},
        {"--settings", "x", "--refuse-amount-over", "-1"},
        {"--settings", "x", "--refuse-amount-over", "12x"},
        {"--settings", "x", "--refuse-card", "9410,"},
        {"--settings"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> all{"velhost"};
        all.insert(all.end(), args.begin(), args.end());
        // No terminating null is appended; argc is the vector's size.
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        velhost::Options o;
        std::string error;
        EXPECT_FALSE(velhost::parseOptions(static_cast<int>(argv.size()), argv.data(), o, error)) << all[1];
        EXPECT_FALSE(error.empty());
    }
    // --reply makes every telegram request get the fixed text.
    std::vector<std::string> good{"velhost",       "--settings", "x",
                                  "--refuse-card", "9410,35",    "--refuse-amount-over",
                                  "50000",         "--reply",    "A"};
    std::vector<char*> argv;
    for (auto& a : good)
        argv.push_back(a.data());
    velhost::Options o;
    std::string error;
    ASSERT_TRUE(velhost::parseOptions(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
    EXPECT_EQ(o.refusal.cardPrefixes, (std::vector<std::string>{"9410", "35"}));
    EXPECT_EQ(o.refusal.amountOver, 50000);
    // --reply turns off the codec answers for telegrams.
    EXPECT_FALSE(o.telegramAnswers);
    // unescape turns "\x1c" into the byte 0x1c, "\\" into a backslash and "\n" into a newline.
    EXPECT_EQ(velhost::unescape("A\\x1cB\\\\C\\n"), std::string("A\x1c"
                                                                "B\\C\n"));
}

} // namespace
