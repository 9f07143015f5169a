// Both calls against the simulated QUENTOR host over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "quentor_host.h"
#include "relay.h"
#include "test_support.h"

using namespace vanrelay;
using quentorhost::Behaviour;

namespace {

// Seconds value handed to the relay through the seconds hook; tests set it before installing
// fixedSeconds, and its last digit is the key digit the records show.
int g_seconds = 0;
int fixedSeconds()
{
    return g_seconds;
}

// Each test gets a fresh folder holding the development key table, and a host started on demand by
// host(). approve() and relay() default to that host's port, so a test relying on the default must
// call host() first or m_host is dereferenced while empty.
class RelayExchange : public ::testing::Test
{
protected:
    // Keys are installed before initialise(). The approval timeout is shortened to 1500 so cases
    // that wait for a reply end quickly, and the seconds source is cleared so no fixed clock is
    // carried over from an earlier test.
    void SetUp() override
    {
        m_folder.installDevKeys();
        initialise();
        test_hooks::setApprovalTimeoutMs(1500);
        test_hooks::setSecondsSource(nullptr);
    }
    // Clears both hooks so no later test inherits the shortened timeout or fixed seconds.
    void TearDown() override
    {
        test_hooks::setApprovalTimeoutMs(0);
        test_hooks::setSecondsSource(nullptr);
    }

    // Starts a host with the development keys and the given behaviours.
    quentorhost::QuentorHost& host(std::vector<Behaviour> scenario = {Behaviour::Approve})
    {
        // The host decrypts with the same table the relay loads from the folder. The dereference
        // assumes the load succeeded, which holds once installDevKeys has run in SetUp. The
        // scenario's behaviours are used one per connection, in order.
        quentorhost::HostOptions o;
        o.keys = *loadKeyTable(m_folder.path()).table;
        o.scenario = std::move(scenario);
        o.holdMs = 5000;
        m_host = std::make_unique<quentorhost::QuentorHost>(o);
        std::string error;
        EXPECT_TRUE(m_host->start(&error)) << error;
        return *m_host;
    }

    // result is the byte count on success or a negative error code; status is the text the call
    // wrote.
    struct Approval
    {
        int result = 0;
        std::string reply;
        std::string status;
    };
    Approval approve(const std::string& request, const char* address = "127.0.0.1", int port = -1)
    {
        // 4096 bytes is the reply area handed to approvalBerolt; status starts as 32 zero bytes,
        // so it reads as empty if nothing is written.
        std::vector<char> reply(4096, 0);
        char status[32] = {};
        Approval a;
        a.result = approvalBerolt(request.data(), static_cast<int>(request.size()), reply.data(), status,
                                  address, port < 0 ? m_host->port() : port);
        a.status = status;
        // Only a positive result is a length; negative codes such as -4 leave reply empty.
        if (a.result > 0)
            a.reply.assign(reply.data(), static_cast<std::size_t>(a.result));
        return a;
    }

    // Mirrors approve for the relay call, with an 8192-byte reply area; the reply is kept only
    // when r is positive.
    std::pair<int, std::string> relay(const std::string& telegram, int timeout = 2,
                                      const char* address = "127.0.0.1", int port = -1)
    {
        std::vector<char> reply(8192, 0);
        const int r =
            vanConnSndRcv(address, port < 0 ? m_host->port() : port, telegram.c_str(), timeout, reply.data());
        return {r, r > 0 ? std::string(reply.data(), static_cast<std::size_t>(r)) : std::string()};
    }

    // Waits (bounded) until the host has finished n connections.
    void waitFinished(int n) { EXPECT_TRUE(m_host->waitFinished(n, 2000)) << m_host->finished(); }

    // The connections the host has seen so far. One more connection of our own
    // is queued behind any made before, so once the host has finished it,
    // those have been accepted and counted as well.
    int connectionsSoFar()
    {
        const int before = m_host->finished();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(m_host->port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ::close(fd);
        EXPECT_TRUE(m_host->waitFinished(before + 1, 5000));
        // Subtracts the probe connection itself, so 0 means no earlier call reached the host.
        return m_host->connections() - 1;
    }

    test::QuentorFolder m_folder;
    std::unique_ptr<quentorhost::QuentorHost> m_host;
};

const std::string kHeader = "0000QNTRELAYHDR-ABCDEF4G-TAIL"; // 29 bytes, key digit 4 at byte 22
// Exactly 16 bytes, so it travels as 32 hex characters.
const std::string kRequest16 = "SALE 1004 TEST16";

// A port with nothing listening on it.
int closedPort()
{
    // Binding to port 0 lets the kernel pick a free loopback port; after the close nothing listens
    // there, so a connect is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

TEST_F(RelayExchange, ApprovalRoundTrip)
{
    auto& h = host();
    // Seconds 37 end in 7, so key 7 is expected.
    g_seconds = 37;
    test_hooks::setSecondsSource(fixedSeconds);
    const Approval a = approve(kRequest16);
    EXPECT_EQ(a.status, "Good");
    ASSERT_EQ(a.result, static_cast<int>(quentorhost::HostOptions{}.reply.size()));
    EXPECT_EQ(a.reply, quentorhost::HostOptions{}.reply);

    waitFinished(1);
    const auto records = h.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ok) << records[0].error;
    EXPECT_EQ(records[0].kind, "approval");
    EXPECT_EQ(records[0].plain, kRequest16);
    // Seconds ending in 7 pick key 7: "7=" at bytes 4-5; 16 bytes travel as 32 hex characters.
    EXPECT_EQ(records[0].prefix, "00387=0016");
    // "0038" + "7=" + "0016" + 32 hex characters = 4 + 2 + 4 + 32 = 42, and 38 is 42 less the four
    // count digits.
    EXPECT_EQ(records[0].length, 42u);
}

TEST_F(RelayExchange, ApprovalPaddingAndKeyDigits)
{
    auto& h = host();
    struct Case
    {
        std::string request;
        int seconds;
        std::size_t length;
    };
    // The expected lengths imply padding to whole 16-byte blocks plus a 10-byte prefix: 17 bytes
    // become 32, so 64 hex + 10 = 74; 1 becomes 16, so 42; empty sends no hex, so 10; 100 becomes
    // 112, so 224 + 10 = 234.
    const Case cases[] = {{std::string(17, 'Q'), 0, 74},
                          {std::string(1, 'Q'), 59, 42},
                          {"", 20, 10},
                          {std::string(100, 'Q'), 3, 234}};
    for (const Case& c : cases) {
        g_seconds = c.seconds;
        // Set before each call, so each record carries the key digit of its own seconds.
        test_hooks::setSecondsSource(fixedSeconds);
        const Approval a = approve(c.request);
        EXPECT_EQ(a.status, "Good") << c.request.size();
    }
    waitFinished(4);
    const auto records = h.records();
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(records[i].ok) << records[i].error;
        EXPECT_EQ(records[i].length, cases[i].length);
        // The key digit is seconds % 10: 59 gives '9' and 20 gives '0'.
        EXPECT_EQ(records[i].key, static_cast<char>('0' + cases[i].seconds % 10));
        EXPECT_EQ(records[i].plain, cases[i].request);
    }
}

TEST_F(RelayExchange, ApprovalHostMisbehaviour)
{
    struct Case
    {
        Behaviour behaviour;
        int result;
        const char* status;
    };
    // The host plays these behaviours in order, one per approve call, so each row's expectation
    // matches the connection it describes.
    const Case cases[] = {
        {Behaviour::Short, -101, "Data Recv Length Error"}, // "0006" + six bytes
        {Behaviour::Unframed, -4, "Data Receive Error"},
        {Behaviour::Mismatch, -4, "Data Receive Error"}, // announces more than it sends: time-out
        {Behaviour::Hangup, -4, "Data Receive Error"},
        {Behaviour::Silent, -4, "Data Receive Error"},
        {Behaviour::Oversized, -4, "Data Receive Error"}, // larger than the reply area
        {Behaviour::BadPlainLength, -4, "Data Receive Error"},
        {Behaviour::BadHex, -4, "Data Receive Error"},
        {Behaviour::Split, 31, "Good"}, // a reply in two pieces is put together
        {Behaviour::Refuse, 30, "Good"},
    };
    std::vector<Behaviour> scenario;
    for (const Case& c : cases)
        scenario.push_back(c.behaviour);
    host(scenario);
    for (const Case& c : cases) {
        const Approval a = approve(kRequest16);
        EXPECT_EQ(a.result, c.result) << quentorhost::behaviourName(c.behaviour);
        EXPECT_EQ(a.status, c.status) << quentorhost::behaviourName(c.behaviour);
    }
    EXPECT_EQ(approve(kRequest16).status, "Good"); // the last behaviour repeats
}

TEST_F(RelayExchange, ApprovalFailsBeforeSending)
{
    auto& h = host();
    // An empty or null address is refused with -1 before any connect.
    EXPECT_EQ(approve(kRequest16, "").result, -1);
    EXPECT_EQ(approve(kRequest16, "").status, "IP_PORT ERROR");
    EXPECT_EQ(approve(kRequest16, nullptr).status, "IP_PORT ERROR");

    // A 4993-byte request fails with -3. connectionsSoFar below shows it never reached the host.
    const Approval tooLong = approve(std::string(4993, 'x'));
    EXPECT_EQ(tooLong.result, -3);
    EXPECT_EQ(tooLong.status, "Data Send Error");

    char status[32] = {};
    // A null reply area or a negative length both return -1; the second also writes "Parameter
    // Error" into status.
    EXPECT_EQ(approvalBerolt("x", 1, nullptr, status, "127.0.0.1", h.port()), -1);
    EXPECT_EQ(approvalBerolt("x", -1, status, status, "127.0.0.1", h.port()), -1);
    EXPECT_EQ(std::string(status), "Parameter Error");

    // A broken key table: nothing reaches the host and the log names the value.
    std::string keys = m_folder.read("QntRelayKey.INI");
    // 22 is the length of the whole KEY_6 entry. Cutting its value short of 16 characters makes
    // the table fail to load.
    keys.replace(keys.find("KEY_6=DEVONLY-QNTKEY-6"), 22, "KEY_6=DEVONLY");
    m_folder.write("QntRelayKey.INI", keys);
    const Approval noKey = approve(kRequest16);
    EXPECT_EQ(noKey.result, -1);
    EXPECT_EQ(noKey.status, "Key Setting Error");
    std::filesystem::remove(m_folder.file("QntRelayKey.INI"));
    // With the file gone, the same status comes back.
    EXPECT_EQ(approve(kRequest16).status, "Key Setting Error");

    // None of the failed calls above made a connection.
    EXPECT_EQ(connectionsSoFar(), 0);
    const std::string logs = m_folder.allLogs();
    EXPECT_NE(logs.find("KEY_6"), std::string::npos);
    EXPECT_NE(logs.find("QntRelayKey.INI"), std::string::npos);
    EXPECT_EQ(logs.find("DEVONLY"), std::string::npos); // no key material
}

TEST_F(RelayExchange, ConnectionFailures)
{
    // closedPort gives a refused connect, reported as -2.
    const Approval refused = approve(kRequest16, "127.0.0.1", closedPort());
    EXPECT_EQ(refused.result, -2);
    EXPECT_EQ(refused.status, "Server Connect Error");
    EXPECT_EQ(approve(kRequest16, "not.an.address", 1).result, -2);
    EXPECT_EQ(approve(kRequest16, "127.000.000.0010", 1).result, -2); // longer than 15 characters
    EXPECT_EQ(relay(kHeader + "BODY", 1, "127.0.0.1", closedPort()).first, -2);
}

TEST_F(RelayExchange, UnansweredConnectGivesUpAfterThreeSeconds)
{
    // A listener whose queue is full never completes further connections.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Backlog 0 with four non-blocking connects fills the accept queue, since nothing ever
    // accepts.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.push_back(fd);
    }
    // The queue is full once one of them has been let in.
    std::vector<pollfd> waits;
    for (int fd : fillers)
        waits.push_back({fd, POLLOUT, 0});
    // A writable filler has completed its connect.
    ASSERT_GT(::poll(waits.data(), waits.size(), 5000), 0);

    const auto start = std::chrono::steady_clock::now();
    const Approval a = approve(kRequest16, "127.0.0.1", ntohs(sa.sin_port));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.result, -2);
    EXPECT_EQ(a.status, "Server Connect Error");
    // Bounds the give-up from both sides: not before 2.5 s, and well within the test's limits.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

TEST_F(RelayExchange, RelayEncryptedRoundTrip)
{
    auto& h = host();
    // The relay reply repeats the header, followed by the host's reply and a carriage return.
    const auto [result, reply] = relay(kHeader + "RELAY BODY TEXT");
    const std::string expected = kHeader + quentorhost::HostOptions{}.reply + "\r";
    EXPECT_EQ(result, static_cast<int>(expected.size()));
    EXPECT_EQ(reply, expected);

    waitFinished(1);
    const auto records = h.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ok) << records[0].error;
    EXPECT_EQ(records[0].kind, "relay");
    EXPECT_EQ(records[0].header, kHeader);
    // Byte 22 of kHeader is '4'.
    EXPECT_EQ(records[0].key, '4');
    EXPECT_EQ(records[0].plain, "RELAY BODY TEXT");
    // 4 count digits + 29 header bytes + 32 hex characters for the 15-byte body padded to 16 + 1
    // more byte = 66.
    EXPECT_EQ(records[0].length, 4u + 29 + 32 + 1);
}

TEST_F(RelayExchange, RelayClearVariantPassesThrough)
{
    auto& h = host();
    // 4 + 3 + 16 + 2 + 3 = 28 bytes, and "0024" announces the 24 bytes after the count.
    std::string telegram = "0024OVC" + std::string(16, '.') + "78" + "XYZ";
    ASSERT_EQ(telegram.size(), 28u);
    const auto [result, reply] = relay(telegram);
    const std::string body = quentorhost::HostOptions{}.reply;
    char count[8];
    // The reply is four count digits plus the body; for example, a 30-byte body returns "0030"
    // plus the body, and the result is 34.
    std::snprintf(count, sizeof count, "%04zu", body.size());
    EXPECT_EQ(reply, count + body); // count digits included
    EXPECT_EQ(result, static_cast<int>(body.size() + 4));
    waitFinished(1);
    ASSERT_EQ(h.records().size(), 1u);
    EXPECT_EQ(h.records()[0].kind, "clear");
    EXPECT_EQ(h.records()[0].plain, telegram); // sent unchanged
}

TEST_F(RelayExchange, RelayRefusesBadTelegramsBeforeSending)
{
    auto& h = host();
    std::string badDigit = kHeader + "BODY";
    // A letter where the key digit belongs gives -1.
    badDigit[22] = 'A';
    EXPECT_EQ(relay(badDigit).first, -1);
    // 28 bytes, one short of the header.
    EXPECT_EQ(relay(kHeader.substr(0, 28)).first, -1);
    EXPECT_EQ(relay(kHeader + "BODY", 1, "").first, -1);
    std::vector<char> reply(8192);
    EXPECT_EQ(vanConnSndRcv("127.0.0.1", h.port(), nullptr, 1, reply.data()), -1);
    // A 5000-byte body gives -3, like the oversized approval.
    EXPECT_EQ(relay(kHeader + std::string(5000, 'x')).first, -3);
    std::filesystem::remove(m_folder.file("QntRelayKey.INI"));
    EXPECT_EQ(relay(kHeader + "BODY").first, -1);
    EXPECT_EQ(connectionsSoFar(), 0);
    EXPECT_NE(m_folder.allLogs().find("QntRelayKey.INI"), std::string::npos);
}

TEST_F(RelayExchange, RelayHostMisbehaviour)
{
    const std::string clear = "0024OVC" + std::string(16, '.') + "78" + "XYZ";
    struct Case
    {
        Behaviour behaviour;
        bool clearVariant;
        int result;
    };
    // The clear variant returns Short's "0006ABCDEF", 10 bytes, instead of -101, since that path
    // hands the host's reply back as it came.
    const Case cases[] = {
        {Behaviour::Short, false, -101}, {Behaviour::Short, true, 10}, // the clear variant passes it back
        {Behaviour::Silent, false, -4},  {Behaviour::Silent, true, -4},     {Behaviour::Hangup, false, -4},
        {Behaviour::Unframed, true, -4}, {Behaviour::Oversized, false, -4}, {Behaviour::Oversized, true, -4},
        {Behaviour::BadHex, false, -4},  {Behaviour::Mismatch, false, -4},  {Behaviour::Split, false, 61},
    };
    std::vector<Behaviour> scenario;
    for (const Case& c : cases)
        scenario.push_back(c.behaviour);
    host(scenario);
    for (const Case& c : cases) {
        // A timeout of 1 keeps the Silent and Mismatch cases short.
        const auto [result, reply] = relay(c.clearVariant ? clear : kHeader + "BODY", 1);
        EXPECT_EQ(result, c.result) << quentorhost::behaviourName(c.behaviour) << " clear=" << c.clearVariant;
        if (c.behaviour == Behaviour::Short && c.clearVariant) {
            EXPECT_EQ(reply, "0006ABCDEF");
        }
    }
}

TEST_F(RelayExchange, FifteenCharacterAddressUsedWhole)
{
    auto& h = host();
    EXPECT_EQ(approve(kRequest16, "127.000.000.001").status, "Good");
    EXPECT_GT(relay(kHeader + "BODY", 2, "127.000.000.001").first, 30);
    waitFinished(2);
    EXPECT_EQ(h.records().size(), 2u);
}

TEST_F(RelayExchange, LogHoldsNoTelegrams)
{
    host();
    // 21 bytes long, which is what the log's "<masked 21 bytes>" stands for.
    const std::string secret = "4111111111111111=2512";
    EXPECT_EQ(approve(secret).status, "Good");
    EXPECT_GT(relay(kHeader + secret).first, 0);
    const std::string logs = m_folder.allLogs();
    EXPECT_NE(logs.find("szIp [127.0.0.1]"), std::string::npos);
    EXPECT_NE(logs.find("<masked 21 bytes>"), std::string::npos);
    EXPECT_EQ(logs.find("4111111111"), std::string::npos);
    EXPECT_EQ(logs.find("APPROVED"), std::string::npos); // nor the reply
    EXPECT_EQ(logs.find("DEVONLY"), std::string::npos);
}

TEST_F(RelayExchange, OverlappingCallersAreSerialised)
{
    // The single Split behaviour repeats for every connection.
    auto& h = host({Behaviour::Split});
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // Even threads approve and odd threads relay: 4 threads × 3 calls means 12
                // successes, and 12 host records must all be ok.
                if (t % 2 == 0 ? approve(kRequest16).status == "Good" : relay(kHeader + "BODY").first > 0)
                    ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 12);
    waitFinished(12);
    for (const auto& r : h.records())
        EXPECT_TRUE(r.ok) << r.error;
}
