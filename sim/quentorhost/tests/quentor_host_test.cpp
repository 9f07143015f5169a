// The simulated QUENTOR host: request decoding, each scripted behaviour as a
// raw client sees it on the wire, the JSON record and the program's CLI.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_testutil.h"
#include "qnt_message.h"
#include "quentor_host.h"

// Passed to posix_spawn so the program inherits the test's environment.
extern char** environ;

using namespace quentorhost;

namespace {

vanrelay::KeyTable devKeys()
{
    // Assumes the dev key file loads; the optional table is dereferenced unchecked.
    return *vanrelay::loadKeyTableFile(VANRELAY_DEV_KEYS).table;
}

std::span<const unsigned char> bytes(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string approvalMessage(const std::string& request, char digit = '5')
{
    // The key digit indexes the key table: the default '5' encrypts under keys[5].
    const auto msg = vanrelay::buildApprovalMessage(devKeys().keys[static_cast<std::size_t>(digit - '0')],
                                                    digit, bytes(request));
    return std::string(msg->begin(), msg->end());
}

// 29 bytes; after the 4 count digits the key digit sits at message offset 26.
const std::string kHeader = "0000QNTRELAYHDR-ABCDEF3G-TAIL"; // key digit 3 at byte 22

std::string relayMessage(const std::string& body)
{
    // Encrypted under keys[3] to match the '3' inside kHeader.
    const auto msg = vanrelay::buildRelayMessage(devKeys().keys[3], bytes(kHeader + body));
    return std::string(msg->begin(), msg->end());
}

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is reported but the fd is still returned, so the test goes on.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

// Sends a message and collects everything until the host closes or ms pass.
std::string exchange(std::uint16_t port, const std::string& message, int ms = 1500)
{
    const int fd = connectTo(port);
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Reads until the peer closes (recv returns 0) or fails, or the deadline passes; a poll
    // timeout simply re-checks the clock.
    for (auto now = std::chrono::steady_clock::now(); now < deadline;
         now = std::chrono::steady_clock::now()) {
        pollfd p{fd, POLLIN, 0};
        // Rounded up so a remainder under one millisecond still waits instead of polling with 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

struct Host
{
    explicit Host(std::vector<Behaviour> scenario, std::string replyHeader = {})
    {
        HostOptions o;
        o.keys = devKeys();
        o.scenario = std::move(scenario);
        o.replyHeader = std::move(replyHeader);
        // Bounds how long silent and mismatch connections are held, below the default 10000.
        o.holdMs = 3000;
        host = std::make_unique<QuentorHost>(o);
        EXPECT_TRUE(host->start());
    }
    std::unique_ptr<QuentorHost> host;
};

} // namespace

// Names are lowercase and hyphenated; empty text is rejected, like an unknown name.
TEST(QuentorHostScenario, Names)
{
    const auto s = parseScenario("approve,refuse,bad-plain-length,hangup");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, (std::vector{Behaviour::Approve, Behaviour::Refuse, Behaviour::BadPlainLength,
                               Behaviour::Hangup}));
    EXPECT_FALSE(parseScenario("approve,nonsense"));
    EXPECT_FALSE(parseScenario(""));
    EXPECT_STREQ(behaviourName(Behaviour::BadHex), "bad-hex");
}

TEST(QuentorHostDecode, RequestKinds)
{
    const auto keys = devKeys();
    const Record approval = decodeRequest(keys, bytes(approvalMessage("CARD SALE 1")));
    EXPECT_TRUE(approval.ok) << approval.error;
    EXPECT_EQ(approval.kind, "approval");
    EXPECT_EQ(approval.key, '5');
    EXPECT_EQ(approval.plain, "CARD SALE 1");
    EXPECT_EQ(approval.plainLength, 11u);

    const Record relay = decodeRequest(keys, bytes(relayMessage("BODY")));
    EXPECT_TRUE(relay.ok) << relay.error;
    EXPECT_EQ(relay.kind, "relay");
    EXPECT_EQ(relay.header, kHeader);
    EXPECT_EQ(relay.plain, "BODY");

    // "0024" counts the 24 bytes that follow: 3 + 16 + 5.
    const std::string clearText = "0024OVC" + std::string(16, '.') + "78XYZ";
    const Record clear = decodeRequest(keys, bytes(clearText));
    EXPECT_TRUE(clear.ok);
    EXPECT_EQ(clear.kind, "clear");
    EXPECT_EQ(clear.plain, clearText);

    std::string wrongKey = approvalMessage("CARD SALE 1");
    // Byte 4 is the key digit right after the count digits.
    wrongKey[4] = '6'; // decrypts to noise: the length field no longer fits
    std::string noCr = relayMessage("BODY");
    noCr.back() = 'X';
    std::string badDigit = relayMessage("BODY");
    // Offset 22 of the header plus the 4 count digits.
    badDigit[4 + 22] = 'A';
    struct Case
    {
        std::string message;
        const char* error;
    };
    const Case cases[] = {
        {"HELLO", "no count digits"},
        {"0010ABC", "count does not match the bytes received"},
        {wrongKey, "plain length field differs from the decrypted text"},
        {"00185=0001" + std::string(12, 'A'), "encrypted text is not whole hex blocks"},
        {noCr, "no carriage return at the end"},
        {badDigit, "key digit is not a digit"},
        {"0010QNTRELAY..", "shorter than the relay header"},
    };
    for (const Case& c : cases) {
        const Record r = decodeRequest(keys, bytes(c.message));
        EXPECT_FALSE(r.ok) << c.message;
        EXPECT_EQ(r.error, c.error) << c.message;
    }
}

TEST(QuentorHostRecord, Json)
{
    Record r;
    r.seq = 3;
    r.behaviour = "approve";
    r.kind = "approval";
    r.ok = true;
    r.key = '7';
    r.plain = std::string("A\"\\\x01\xB0", 5);
    EXPECT_EQ(recordToJson(r),
              R"({"seq":3,"behaviour":"approve","kind":"approval","ok":true,"error":"","length":0,"count":0,)"
              R"("prefix":"","key":"7","plain_length":0,"header":"","plain":"A\"\\\u0001\u00b0",)"
              R"("plain_hex":"41225C01B0","telegram":false,"transaction_code":"","terminal_id":"",)"
              R"("reversal":false})");
}

TEST(QuentorHostWire, EachBehaviour)
{
    const std::vector<Behaviour> all = {Behaviour::Approve,        Behaviour::Refuse,    Behaviour::Unframed,
                                        Behaviour::Mismatch,       Behaviour::Hangup,    Behaviour::Silent,
                                        Behaviour::Short,          Behaviour::Oversized, Behaviour::Split,
                                        Behaviour::BadPlainLength, Behaviour::BadHex};
    // Each connection takes the next behaviour in order, so exchange i meets all[i].
    Host h(all);
    const auto key = devKeys().keys[5];
    const HostOptions defaults;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < all.size(); ++i)
        got.push_back(exchange(h.host->port(), approvalMessage("REQ"), 700));

    const auto plain = [&](std::size_t i) {
        const auto r = vanrelay::parseApprovalReply(key, bytes(got[i]));
        return r.error == vanrelay::ReplyError::None ? std::string(r.plain.begin(), r.plain.end()) : "<bad>";
    };
    EXPECT_EQ(plain(0), defaults.reply);
    // Bytes 4 and 5 are the key digit and '=', so the reply uses the request's key 5.
    EXPECT_EQ(got[0].substr(4, 2), "5="); // answered under the request's key
    EXPECT_EQ(plain(1), defaults.refuseReply);
    EXPECT_EQ(got[2], defaults.reply);                                  // unframed
    // The count digits claim 16 bytes more than were sent.
    EXPECT_EQ(std::stoul(got[3].substr(0, 4)), got[3].size() - 4 + 16); // mismatch
    EXPECT_EQ(got[4], "");                                              // hangup
    EXPECT_EQ(got[5], "");                                              // silent
    EXPECT_EQ(got[6], "0006ABCDEF");                                    // short
    // Four count digits plus 9,999 bytes.
    EXPECT_EQ(got[7].size(), 10003u);                                   // oversized
    EXPECT_EQ(got[7].substr(0, 4), "9999");
    // The two delayed pieces join into exactly the approve reply's bytes.
    EXPECT_EQ(got[8], got[0]);                                            // split: same bytes
    // Bytes 6 to 9 hold the plain length; it exceeds what the hex text after byte 10 could carry
    // at two hex characters per byte.
    EXPECT_GT(std::stoul(got[9].substr(6, 4)), (got[9].size() - 10) / 2); // bad plain length
    // 32 hex characters make one 16-byte block; a remainder means a partial block.
    EXPECT_NE((got[10].size() - 10) % 32, 0u);                            // bad hex

    // Records are appended as connections end, so they are read only after all have finished.
    EXPECT_TRUE(h.host->waitFinished(static_cast<int>(all.size()), 2000));
    const auto records = h.host->records();
    ASSERT_EQ(records.size(), all.size());
    // Hangup reads nothing, so its record has no plain text and is skipped below.
    EXPECT_EQ(records[4].kind, "none"); // hangup reads nothing
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].seq, static_cast<int>(i) + 1);
        if (i != 4) {
            EXPECT_EQ(records[i].plain, "REQ");
        }
    }
}

TEST(QuentorHostWire, RelayAndClearReplies)
{
    Host echo({Behaviour::Approve});
    const std::string relayed = exchange(echo.host->port(), relayMessage("BODY"));
    const auto parsed = vanrelay::parseRelayReply(devKeys().keys[3], bytes(relayed));
    ASSERT_EQ(parsed.error, vanrelay::ReplyError::None);
    // With no replyHeader the request's header is echoed ahead of the reply text and a carriage
    // return.
    EXPECT_EQ(std::string(parsed.out.begin(), parsed.out.end()), kHeader + HostOptions{}.reply + "\r");

    const std::string clear = exchange(echo.host->port(), "0024OVC" + std::string(16, '.') + "78XYZ");
    // The fixed reply is 31 bytes, hence count 0031; clear requests get an unencrypted framed
    // reply.
    EXPECT_EQ(clear, "0031" + HostOptions{}.reply);

    // Must be exactly 29 bytes to stand in place of the echoed header.
    const std::string other = "REPLYHDR-29-BYTES-OF-HEADER!!";
    Host fixed({Behaviour::Approve}, other);
    const std::string r2 = exchange(fixed.host->port(), relayMessage("BODY"));
    EXPECT_EQ(r2.substr(4, 29), other);
}

namespace {

struct Program
{
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Child stdout goes to the pipe's write end, so the parent reads the program's output through
// p.out.
Program spawnHost(const std::vector<std::string>& args)
{
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    std::string exe = QUENTORHOST_EXE;
    argv.push_back(exe.data());
    // The copies keep the argument strings alive and writable for the char* argv until posix_spawn
    // returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Program p;
    EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    p.out = ::fdopen(pipeFds[0], "r");
    return p;
}

// Waits (bounded) for the program to end; its exit status, or -1 when it had to be killed.
int finish(Program& p, int ms = 10000)
{
    // Kills on timeout, then reaps in either case; a killed or abnormally ended child gives -1.
    const bool ended = platform::testutil::waitForExit({p.pid}, ms);
    if (!ended)
        ::kill(p.pid, SIGKILL);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    std::fclose(p.out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(QuentorHostProgram, ServesRecordsAndEnds)
{
    // Named by the test's pid so parallel runs do not share a record file.
    const auto dir = std::filesystem::temp_directory_path() / ("quentorhost-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string record = (dir / "requests.jsonl").string();
    // Port 0 lets the system choose; the chosen port is read from the program's first output line.
    // With --max-connections 2 the program should end by itself after the two exchanges below.
    Program p = spawnHost({"--port", "0", "--keys", VANRELAY_DEV_KEYS, "--record", record, "--reply-hex",
                           "4F4B21", "--max-connections", "2", "--idle-exit", "10"});
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p.out), nullptr);
    unsigned port = 0;
    ASSERT_EQ(std::sscanf(line, "listening 127.0.0.1:%u", &port), 1) << line;

    const std::string got = exchange(static_cast<std::uint16_t>(port), approvalMessage("FROM CLI TEST"));
    const auto parsed = vanrelay::parseApprovalReply(devKeys().keys[5], bytes(got));
    ASSERT_EQ(parsed.error, vanrelay::ReplyError::None);
    EXPECT_EQ(std::string(parsed.plain.begin(), parsed.plain.end()), "OK!");
    exchange(static_cast<std::uint16_t>(port), relayMessage("SECOND"));
    // Exit status 0 shows the program ended on its own after the second connection.
    EXPECT_EQ(finish(p), 0);

    std::ifstream in(record);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // One JSON line per request, in the order the connections arrived.
    EXPECT_NE(first.find(R"("kind":"approval","ok":true)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("plain":"FROM CLI TEST")"), std::string::npos) << first;
    EXPECT_NE(second.find(R"("kind":"relay","ok":true)"), std::string::npos) << second;
    EXPECT_NE(second.find(R"("plain":"SECOND")"), std::string::npos) << second;
    std::filesystem::remove_all(dir);
}

TEST(QuentorHostProgram, RefusesBadArguments)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--scenario", "approve,dance"},
        {"--port", "70000"},
        {"--keys", "/nonexistent/QntRelayKey.INI"},
        {"--bogus", "1"},
        {"--port"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> full = args;
        // Every case except the keys case gets valid keys, so exit status 2 comes from the
        // argument under test.
        if (args[0] != "--keys") {
            full.push_back("--keys");
            full.push_back(VANRELAY_DEV_KEYS);
        }
        Program p = spawnHost(full);
        EXPECT_EQ(finish(p), 2) << args[0];
    }
}
