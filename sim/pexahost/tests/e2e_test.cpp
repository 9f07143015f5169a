// The real pexahost program against the real libpexa.so, over TLS on loopback.
#include "pexa/items.h"
#include "pexa_dl.h"
#include "platform/registry.h"
#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the child inherits the variables SetUp puts into the environment.
extern char** environ;

namespace {

// mkdtemp replaces the XXXXXX suffix in place and creates the directory with mode 0700. A failure
// throws, which fails the test before anything is spawned.
std::string MakeTempDir()
{
    char tmpl[] = "/tmp/pexahost-e2e-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d)
        throw std::runtime_error("mkdtemp failed");
    return d;
}

// A missing file yields an empty string, because the failed stream supplies no characters.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One pexahost process, stopped at the end of the test.
class HostProcess
{
public:
    // Both ports are given as 0, so the OS picks free ones. The ports are learned from the
    // "listening" lines the child prints on stdout, which is redirected into a pipe. The parent
    // closes the write end, so read returns 0 once the child exits. The constructor returns only
    // after both ports are known, and it throws if 20 seconds pass or the child closes its output
    // first.
    HostProcess(const std::string& dir, const std::string& caCopy, const std::string& data = {},
                std::vector<std::string> extra = {})
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        std::vector<std::string> args = {
            PEXAHOST_PROGRAM, "--dir",        dir,  "--port", "0", "--download-port", "0", "--export-ca",
            caCopy,           "--exit-after", "120"};
        if (!data.empty()) {
            args.push_back("--data");
            args.push_back(data);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        const int rc = posix_spawn(&m_pid, PEXAHOST_PROGRAM, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        m_out = fds[0];
        if (rc != 0)
            throw std::runtime_error("cannot start pexahost");
        // Wait (bounded) for the two "listening" lines.
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        const std::regex approval("listening approval [0-9.]+:([0-9]+)"),
            download("listening download [0-9.]+:([0-9]+)");
        std::smatch m;
        // The poll timeout is the time left, rounded up with ceil, so it never drops to 0 while
        // time remains. Both patterns are searched again over all accumulated text, so a line
        // split across two reads still matches.
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            pollfd p{m_out, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
            if (poll(&p, 1, static_cast<int>(left)) == 1) {
                char buf[512];
                const ssize_t n = read(m_out, buf, sizeof buf);
                if (n <= 0)
                    break;
                text.append(buf, static_cast<size_t>(n));
            }
            if (std::regex_search(text, m, download))
                downloadPort = std::stoi(m[1]);
            if (std::regex_search(text, m, approval))
                approvalPort = std::stoi(m[1]);
            if (approvalPort && downloadPort)
                return;
        }
        throw std::runtime_error("pexahost did not start: " + text);
    }
    // SIGTERM gets up to 5000 ms before SIGKILL. waitpid then collects the child, so no zombie
    // outlives the test.
    ~HostProcess()
    {
        kill(m_pid, SIGTERM);
        if (!platform::testutil::waitForExit({m_pid}, 5000))
            kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        close(m_out);
    }
    // Both stay 0 until the constructor has parsed them. The constructor treats 0 as not yet seen.
    int approvalPort = 0;
    int downloadPort = 0;

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

// Loaded on first use and shared by every test in the process. A function-local static is
// constructed only once, even across threads.
PexaDl& Lib()
{
    static PexaDl lib(PEXA_LIBRARY_FILE);
    return lib;
}

// result is the library's return code. answer and error copy its zero-terminated output buffers.
struct Call
{
    int result = 0;
    std::string answer, error;
};

class PexaHostE2E : public ::testing::Test
{
protected:
    // Each test gets a fresh root. The environment points the library's home, registry file and
    // library directory into that root. The host exports its CA into the library directory.
    // DataFile is called here rather than in a constructor, so a subclass override runs and can
    // write its scenario file under m_root.
    void SetUp() override
    {
        m_root = MakeTempDir();
        setenv("ORVANTIS_HOME", m_root.c_str(), 1);
        setenv("PEXA_REGISTRY", (m_root + "/registry.db").c_str(), 1);
        setenv("PEXA_LIB_DIR", (m_root + "/lib").c_str(), 1);
        mkdir((m_root + "/lib").c_str(), 0700);
        m_host = std::make_unique<HostProcess>(m_root + "/host", m_root + "/lib/ca.pem", DataFile());
    }
    // The host is stopped before its directory is removed. The path is single-quoted for the
    // shell, and the removal result is ignored.
    void TearDown() override
    {
        m_host.reset();
        std::string cmd = "rm -rf '" + m_root + "'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    virtual std::string DataFile() { return {}; }

    Call Approve(const std::string& record, int mode = 3)
    {
        Call c;
        std::vector<char> answer(PEXA_ANSWER_SIZE, 0), error(PEXA_ANSWER_SIZE, 0);
        c.result =
            Lib().Approval(mode, record.c_str(), static_cast<int>(record.size()), "", "", mode, answer.data(),
                           error.data(), "127.0.0.1", m_host->approvalPort, 0, "PEXA", kFixedDigits);
        c.answer = answer.data();
        c.error = error.data();
        return c;
    }

    std::string m_root;
    std::unique_ptr<HostProcess> m_host;
};

const std::string kCard = "9410123412341234=2512";

TEST_F(PexaHostE2E, ApprovalRefusalAndCancellationOfIssuedApprovalsOnly)
{
    // ParseFields indexes by item number, so a[7] is R07, the answer code. a[12] must be 8
    // characters and a[10] 12.
    const Call ok = Approve("S01=EX;S02=D1;S04=40;S05=1000000001;S08=K;S09=" + kCard + ";S12=1000;");
    ASSERT_EQ(ok.result, 0) << ok.error;
    const pexa::Fields a = pexa::ParseFields(ok.answer);
    EXPECT_EQ(a[7], "0000");
    ASSERT_EQ(a[12].size(), 8u);
    ASSERT_EQ(a[10].size(), 12u);
    EXPECT_EQ(a[26], "941012***************"); // the host masks the card number

    // A refusal is an answer too: result 0 and the refusal code in R07.
    const Call lost =
        Approve("S01=EX;S02=D1;S04=40;S05=1000000001;S08=K;S09=9410990000001111=2512;S12=1000;");
    ASSERT_EQ(lost.result, 0) << lost.error;
    EXPECT_EQ(pexa::ParseFields(lost.answer)[7], "8040");
    EXPECT_EQ(pexa::ParseFields(Approve("S02=D1;S05=1000000001;S09=" + kCard + ";S12=6000000;").answer)[7],
              "8035");

    // The first six characters of a[10] serve as the approval date in the cancellations below.
    const std::string date = a[10].substr(0, 6);
    struct Case
    {
        std::string number, date, tid, expect;
    } cases[] = {
        {"99999999", date, "1000000001", "7001"},   // never issued
        {a[12], "990101", "1000000001", "7001"},    // wrong date
        {a[12], date, "1000000002", "7001"},        // another terminal
        {a[12], "20" + date, "1000000001", "0000"}, // the approval itself (long date form)
        {a[12], date, "1000000001", "7002"},        // only once
    };
    // The cases run in order. The fourth cancels the approval, so the fifth, which is otherwise
    // identical, hits the once-only rule.
    for (const Case& c : cases) {
        const Call cancel = Approve("S01=EX;S02=D4;S04=40;S05=" + c.tid + ";S09=" + kCard +
                                    ";S12=1000;S14=" + c.number + ";S15=" + c.date + ";");
        ASSERT_EQ(cancel.result, 0) << cancel.error;
        EXPECT_EQ(pexa::ParseFields(cancel.answer)[7], c.expect) << c.number << " " << c.date << " " << c.tid;
    }

    // Every request is in the journal, card numbers masked.
    const std::string journal = ReadFile(m_root + "/host/requests.jsonl");
    // 3 approval requests plus 5 cancellations give 8 journal lines.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 8);
    EXPECT_EQ(journal.find("9410123412341234"), std::string::npos);
    EXPECT_NE(journal.find("\"card\":\"941012"), std::string::npos);
}

// Cancellation by serial: the host undoes what it approved under the serial
// the client reserved, acknowledges what it never approved, and says so once.
class PexaHostCancelBySerial : public PexaHostE2E
{
protected:
    // Amount 7500 lies between 7000 and 8000, so it matches rule lost: the host approves and
    // withholds the answer. Amount 1000 matches neither amount rule. Cards starting with 9410990
    // are refused with 8040.
    std::string DataFile() override
    {
        const std::string path = m_root + "/cancel.ini";
        std::ofstream f(path);
        f << "[rule lost]\namount_over = 7000\namount_under = 8000\nanswer = 0000\nlose_answer = Y\n"
          << "[rule refused]\ncard_prefix = 9410990\nanswer = 8040\nmessage = LOST CARD\n";
        return path;
    }
    std::string Reserve()
    {
        // 8 characters plus the terminating zero. Each reservation is taken just before the
        // approval that uses it.
        char serial[9] = {};
        EXPECT_EQ(Lib().ReserveSerial(serial), 0);
        return serial;
    }
    // The outcome buffer is zero-filled, so the text returned ends at the library's last byte.
    std::pair<int, std::string> Cancel(const std::string& serial, const std::string& tid = "1000000001")
    {
        std::vector<char> outcome(PEXA_ANSWER_SIZE, 0);
        const int r = Lib().CancelBySerial(serial.c_str(), tid.c_str(), outcome.data(), "127.0.0.1",
                                           m_host->approvalPort, 0);
        return {r, outcome.data()};
    }
};

TEST_F(PexaHostCancelBySerial, TheHostUndoesWhatItApprovedUnderTheSerial)
{
    const std::string approved = Reserve();
    ASSERT_EQ(approved.size(), 8u);
    ASSERT_EQ(Approve("S01=EX;S02=D1;S04=40;S05=1000000001;S08=K;S09=" + kCard + ";S12=1000;").result, 0);
    const std::string refused = Reserve();
    ASSERT_NE(refused, approved);
    ASSERT_EQ(Approve("S01=EX;S02=D1;S04=40;S05=1000000001;S08=K;S09=9410990000001111;S12=1000;").result, 0);
    // The answer of this approval is lost: the client sees a failure, the host approved.
    const std::string lost = Reserve();
    // The host approved this one, but with the answer withheld the client sees a negative result.
    EXPECT_LT(Approve("S01=EX;S02=D1;S04=40;S05=1000000001;S08=K;S09=" + kCard + ";S12=7500;").result, 0);

    // Order matters: the wrong-terminal case comes first and must leave the approval in place for
    // the next case, which cancels it, and the case after that then finds it already cancelled.
    const struct
    {
        std::string serial, tid;
        int result;
        const char* outcome;
    } cases[] = {
        {approved, "1000000002", 1, "UNKNOWN SERIAL"}, // the serial of another terminal
        {approved, "1000000001", 0, "CANCELLED"},        {approved, "1000000001", 2, "ALREADY CANCELLED"},
        {refused, "1000000001", 1, "NOT APPROVED"},      {lost, "1000000001", 0, "CANCELLED"},
        {"99999998", "1000000001", 1, "UNKNOWN SERIAL"},
    };
    for (const auto& c : cases) {
        const auto [r, text] = Cancel(c.serial, c.tid);
        EXPECT_EQ(r, c.result) << c.serial << " " << text;
        EXPECT_EQ(text, c.outcome) << c.serial;
    }
    // A 4-character serial is refused as an argument error.
    EXPECT_EQ(Cancel("1234", "1000000001").first, PEXA_ERR_ARGUMENT);

    // The host's own record agrees: the lost answer is journaled as lost,
    // every cancellation with its outcome.
    const std::string journal = ReadFile(m_root + "/host/requests.jsonl");
    EXPECT_NE(journal.find("\"serial\":\"" + lost + "\""), std::string::npos);
    EXPECT_NE(journal.find("\"lost\":true"), std::string::npos);
    // 3 approvals plus the 6 cancellations in cases give 9 lines, so the call with the 4-character
    // serial adds none.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 9);
    // This exact substring also pins the key order of a journal line.
    EXPECT_NE(journal.find("\"service\":\"CX\",\"tid\":\"1000000001\",\"serial\":\"" + lost +
                           "\",\"mode\":0,\"outcome\":\"CANCELLED\""),
              std::string::npos)
        << journal;
}

TEST_F(PexaHostE2E, OnlineModeAndKeyDownload)
{
    // Mode 6 with S01=OL goes through the online path and still expects R07 0000.
    const Call online = Approve("S01=OL;S02=D1;S04=40;S05=1000000001;S12=1000;", 6);
    ASSERT_EQ(online.result, 0) << online.error;
    EXPECT_EQ(pexa::ParseFields(online.answer)[7], "0000");

    const Call key = Approve("S01=EX;S02=ED;S04=40;S05=1000000001;S09=0123456789ABCDEF;");
    ASSERT_EQ(key.result, 0) << key.error;
    EXPECT_NE(key.answer.find("R07=0000"), std::string::npos);
    const pexa::Fields f = pexa::ParseFields(key.answer);
    // The downloaded key must come back as 48 uppercase hexadecimal characters in item 13.
    EXPECT_EQ(f[13].size(), 48u);
    EXPECT_EQ(f[13].find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // Terminal 1000000099 is expected to get an answer, not an error, with the suspension text in
    // item 20.
    const Call blocked = Approve("S01=EX;S02=ED;S04=40;S05=1000000099;S09=00;");
    ASSERT_EQ(blocked.result, 0);
    EXPECT_EQ(pexa::ParseFields(blocked.answer)[20], "TERMINAL SUSPENDED");
}

TEST_F(PexaHostE2E, SimplePaymentPreApproval)
{
    // Every pre-approval is for amount 0. Only the barcode changes between calls.
    auto pre = [&](const std::string& barcode) {
        return Approve("S01=EX;S02=D1;S04=ST;S06=B T;S08=B;S12=0;S05=1000000001;S09=" + barcode + ";");
    };
    const Call refused = pre("99991234567890");
    // A refused barcode gives a positive result, and the refusal text arrives in the error buffer.
    EXPECT_GT(refused.result, 0);
    EXPECT_EQ(refused.error, "BARCODE REFUSED");

    const Call ok = pre("12341234567890");
    ASSERT_EQ(ok.result, 0) << ok.error;
    // Value 22 is a "#"-list of items of the same shape.
    const pexa::Fields inner = pexa::ParseFields(pexa::ParseFields(ok.answer)[22], '#');
    EXPECT_EQ(inner[1], "D1");
    EXPECT_EQ(inner[3], "ST");
    EXPECT_EQ(inner[5], "@");
    // Item 6 of the inner list ends with the barcode that was sent.
    EXPECT_EQ(inner[6], "TOKNPXA12341234567890");
    EXPECT_EQ(inner[8], "N");
    EXPECT_EQ(pexa::ParseFields(pexa::ParseFields(pre("88881234").answer)[22], '#')[8], "Y");
}

TEST_F(PexaHostE2E, BinTableDownload)
{
    // Builds the framed request around the terminal id. A positive return is the number of
    // characters placed in received.
    auto bin = [&](const std::string& tid, std::string& received, std::string& error) {
        const std::string req = "\x02"
                                "B\x1C" +
                                tid + "\x03";
        std::vector<char> recv(PEXA_BIN_RECV_SIZE, 0), err(PEXA_BIN_ERROR_SIZE, 0);
        const int rc = Lib().ApprovalBin(1, req.c_str(), static_cast<int>(req.size()), "", "", 1, recv.data(),
                                         err.data(), "127.0.0.1", m_host->approvalPort, 1, "", "");
        received = recv.data();
        error = err.data();
        return rc;
    };
    std::string received, error;
    const int rc = bin("1000000002", received, error);
    ASSERT_GT(rc, 0) << error;
    EXPECT_EQ(static_cast<size_t>(rc), received.size());
    // What the agent reads: from the 6th character, FS-separated "0000", two
    // fields, the row count, then the rows TID;BIN;CCD.
    const std::string part = received.substr(5, received.size() - 6);
    EXPECT_EQ(part.substr(0, 4), "0000");
    std::vector<std::string> fields;
    std::stringstream ss(received.substr(5));
    for (std::string f; std::getline(ss, f, '\x1C');)
        fields.push_back(f);
    // fields[0] is the code and fields[3] the row count, so two rows put the rows at fields[4] and
    // fields[5].
    ASSERT_GE(fields.size(), 6u);
    EXPECT_EQ(fields[3], "2");
    EXPECT_EQ(fields[4], "1000000002;940915;01");
    EXPECT_EQ(fields[5], "1000000002;940916;02");

    // An unknown terminal still gets a positive length, with 9001 where the code would be.
    ASSERT_GT(bin("7777777777", received, error), 0);
    EXPECT_EQ(received.substr(5, 4), "9001");

    // The same content without the framing characters is 11 bytes and is rejected as a format
    // error with some error text.
    const std::string bad = "B1000000002";
    std::vector<char> recv(PEXA_BIN_RECV_SIZE, 0), err(PEXA_BIN_ERROR_SIZE, 0);
    EXPECT_EQ(Lib().ApprovalBin(1, bad.c_str(), 11, "", "", 1, recv.data(), err.data(), "127.0.0.1",
                                m_host->approvalPort, 1, "", ""),
              PEXA_ERR_FORMAT);
    EXPECT_STRNE(err.data(), "");
}

TEST_F(PexaHostE2E, ShopDownloadWritesTheRegistry)
{
    std::vector<char> result(PEXA_SHOP_RESULT_SIZE, 0);
    const int rc = Lib().DownShopInfo("1234567890", "02", "1000000001", "1000", "02-123-4567", result.data(),
                                      "127.0.0.1", m_host->downloadPort);
    // The download port serves service "SI", which the server accepts only on that port.
    ASSERT_EQ(rc, 0) << result.data();
    platform::Registry reg;
    const std::string key = "\\SOFTWARE\\PEXA\\ShopInfo\\1000000001\\";
    auto value = [&](const char* name) {
        auto v = reg.read(platform::RegRoot::CurrentUser, key, name);
        return v ? v->data : std::string("<missing>");
    };
    EXPECT_EQ(value("1200"), "1000000001");
    EXPECT_EQ(value("1300"), "1234567890");
    EXPECT_EQ(value("1301"), "ORVANTIS DEMO SHOP");
    EXPECT_EQ(value("1304"), "02-123-4567");
    // Value 3210 must name the bound approval port, which the server hands to the Engine in Start.
    EXPECT_EQ(value("3210"), "127.0.0.1/" + std::to_string(m_host->approvalPort));
    // The command-line reader is checked only when it was built and is executable.
    if (std::string(PEXA_REG_PROGRAM).empty() || access(PEXA_REG_PROGRAM, X_OK) != 0) {
        std::cout << "pexa-reg is not built here; registry read directly only\n";
    } else {
        const std::string cmd =
            std::string(PEXA_REG_PROGRAM) + " get HKCU 'SOFTWARE\\PEXA\\ShopInfo\\1000000001' 1301";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = "";
        const bool got = fgets(line, sizeof line, p) != nullptr;
        EXPECT_EQ(pclose(p), 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(line), "ORVANTIS DEMO SHOP\n");
    }

    // The last case sends the download to the approval port, so the server answers with its
    // wrong-port status, which the library reports as a host error. In every case the result text
    // must not be empty.
    struct Case
    {
        const char *bus, *tid;
        int port;
        int expect;
    } cases[] = {
        {"9999999999", "1000000001", m_host->downloadPort, PEXA_ERR_HOST}, // business number mismatch
        {"1234567890", "5555555555", m_host->downloadPort, PEXA_ERR_HOST}, // unknown terminal
        {"1234567890", "..\\x", m_host->downloadPort, PEXA_ERR_ARGUMENT},  // not a key name
        {"1234567890", "1000000001", m_host->approvalPort, PEXA_ERR_HOST}, // the wrong service
    };
    for (const Case& c : cases) {
        std::fill(result.begin(), result.end(), 0);
        EXPECT_EQ(
            Lib().DownShopInfo(c.bus, "02", c.tid, "1000", "02-123-4567", result.data(), "127.0.0.1", c.port),
            c.expect)
            << c.tid;
        EXPECT_STRNE(result.data(), "");
    }
}

// The other instance has its own CA, so trusting its file makes the handshake with the first host
// fail. The settings file uses CRLF line endings.
TEST_F(PexaHostE2E, HostCertificateMustMatchTheConfiguredCa)
{
    // A CA file of another simulator instance: the handshake is refused.
    HostProcess other(m_root + "/other", m_root + "/other-ca.pem");
    std::ofstream(m_root + "/lib/PEXA.ini") << "[HOST]\r\nCA_FILE=" << m_root << "/other-ca.pem\r\n";
    Call c = Approve("S01=EX;S02=D1;S05=1000000001;S12=1000;");
    EXPECT_EQ(c.result, PEXA_ERR_TLS);
    EXPECT_NE(c.error.find("Certificate"), std::string::npos) << c.error;

    std::ofstream(m_root + "/lib/PEXA.ini") << "[HOST]\r\nCA_FILE=missing.pem\r\n";
    c = Approve("S01=EX;S02=D1;S05=1000000001;S12=1000;");
    EXPECT_EQ(c.result, PEXA_ERR_SETTINGS);
    EXPECT_NE(c.error.find("missing.pem"), std::string::npos);

    // The name check: a certificate of the same CA, issued for "localhost"
    // only, does not serve a client that asked for 127.0.0.1.
    std::ofstream(m_root + "/lib/PEXA.ini") << "[HOST]\r\nCA_FILE=ca.pem\r\n";
    HostProcess named(m_root + "/host", m_root + "/lib/ca.pem", {}, {"--host-name", "localhost"});
    std::vector<char> answer(PEXA_ANSWER_SIZE, 0), error(PEXA_ANSWER_SIZE, 0);
    const std::string rec = "S02=D1;S05=1000000001;S12=1000;";
    EXPECT_EQ(Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                             error.data(), "127.0.0.1", named.approvalPort, 0, "PEXA", kFixedDigits),
              PEXA_ERR_TLS);
    EXPECT_EQ(Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                             error.data(), "localhost", named.approvalPort, 0, "PEXA", kFixedDigits),
              0)
        << error.data();
}

// The kernel completes the TCP connection from the listen backlog, but accept is never called and
// no handshake byte is sent. With a 300 ms reply timeout, the library must give up with its
// timeout error.
TEST_F(PexaHostE2E, SilentHostTimesOut)
{
    // A peer that accepts the connection and never says a word.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::ofstream(m_root + "/lib/PEXA.ini") << "[HOST]\r\nREPLY_TIMEOUT_MS=300\r\n";
    std::vector<char> answer(PEXA_ANSWER_SIZE, 0), error(PEXA_ANSWER_SIZE, 0);
    const std::string rec = "S02=D1;S05=1000000001;S12=1000;";
    EXPECT_EQ(Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                             error.data(), "127.0.0.1", ntohs(addr.sin_port), 0, "PEXA", kFixedDigits),
              PEXA_ERR_TIMEOUT);
    EXPECT_STREQ(error.data(), "PEXA Data Recv Time Out");
    close(fd);
}

// A host whose answers are longer than the callers' buffers.
class PexaHostLongAnswers : public PexaHostE2E
{
protected:
    std::string DataFile() override
    {
        const std::string path = m_root + "/long.ini";
        std::ofstream f(path);
        f << "[merchant 1000000001]\n1300 = 1234567890\n1301 = " << std::string(1100, 'N') << "\n";
        f << "[merchant 1000000002]\n1300 = 1234567890\n";
        f << "[bin]\n";
        // Rows for terminal 1000000002, with BIN values from 100000 to 102099.
        for (int i = 0; i < 2100; ++i)
            f << "1000000002;" << 100000 + i << ";01\n";
        f << "[rule long]\ntid = 1000000001\nmessage = " << std::string(2100, 'M') << "\n";
        return path;
    }
};

TEST_F(PexaHostLongAnswers, ALongerAnswerIsAnErrorNotAnOverrun)
{
    // The buffers are exactly the documented sizes with a guard zone behind them.
    const std::string rec = "S02=D1;S05=1000000001;S12=1000;";
    // The 64 '#' bytes after the documented size act as a guard zone, and each call must leave
    // them untouched.
    std::vector<char> answer(PEXA_ANSWER_SIZE + 64, '#'), error(PEXA_ANSWER_SIZE, 0);
    const int rc = Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                                  error.data(), "127.0.0.1", m_host->approvalPort, 0, "PEXA", kFixedDigits);
    EXPECT_EQ(rc, PEXA_ERR_BUFFER);
    EXPECT_STREQ(error.data(), "PEXA Answer Too Long");
    EXPECT_EQ(std::string(answer.begin() + PEXA_ANSWER_SIZE, answer.end()), std::string(64, '#'));

    const std::string req = "\x02"
                            "B\x1C"
                            "1000000002\x03";
    std::vector<char> recv(PEXA_BIN_RECV_SIZE + 64, '#'), err(PEXA_BIN_ERROR_SIZE, 0);
    EXPECT_EQ(Lib().ApprovalBin(1, req.c_str(), static_cast<int>(req.size()), "", "", 1, recv.data(),
                                err.data(), "127.0.0.1", m_host->approvalPort, 1, "", ""),
              PEXA_ERR_BUFFER);
    EXPECT_EQ(std::string(recv.begin() + PEXA_BIN_RECV_SIZE, recv.end()), std::string(64, '#'));

    std::vector<char> result(PEXA_SHOP_RESULT_SIZE + 64, '#');
    EXPECT_EQ(Lib().DownShopInfo("1234567890", "02", "1000000001", "1000", "", result.data(), "127.0.0.1",
                                 m_host->downloadPort),
              PEXA_ERR_BUFFER);
    EXPECT_EQ(std::string(result.begin() + PEXA_SHOP_RESULT_SIZE, result.end()), std::string(64, '#'));
}

TEST(PexaHostUnreachable, ConnectFailureIsReportedWithItsText)
{
    const std::string root = MakeTempDir();
    setenv("PEXA_LIB_DIR", root.c_str(), 1);
    // A port that was free a moment ago: nothing listens there.
    int port = 0;
    {
        HostProcess probe(root + "/h", root + "/ca.pem");
        port = probe.approvalPort;
    }
    std::vector<char> answer(PEXA_ANSWER_SIZE, 0), error(PEXA_ANSWER_SIZE, 0);
    const std::string rec = "S02=D1;S05=1000000001;S12=1000;";
    EXPECT_EQ(Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                             error.data(), "127.0.0.1", port, 0, "PEXA", kFixedDigits),
              PEXA_ERR_CONNECT);
    EXPECT_NE(std::string(error.data()).find("Connect Failed"), std::string::npos);
    // An empty host address is rejected as an argument error with the text "Invalid IP".
    EXPECT_EQ(Lib().Approval(3, rec.c_str(), static_cast<int>(rec.size()), "", "", 3, answer.data(),
                             error.data(), "", port, 0, "PEXA", kFixedDigits),
              PEXA_ERR_ARGUMENT);
    EXPECT_STREQ(error.data(), "Invalid IP");
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace

namespace {

TEST(PexaHostCli, WrongUsageAndBadScenariosStopAtStart)
{
    const std::string root = MakeTempDir();
    std::ofstream(root + "/bad.ini") << "[rule x]\ncolour = red\n";
    const std::string prog = PEXAHOST_PROGRAM;
    auto run = [&](const std::string& args) {
        const int rc =
            std::system((prog + " --dir '" + root + "/h' " + args + " > '" + root + "/out' 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    EXPECT_EQ(run("--bogus"), 2);
    EXPECT_EQ(run("--port 70000"), 2);
    EXPECT_EQ(run("--data '" + root + "/missing.ini'"), 1);
    EXPECT_EQ(run("--data '" + root + "/bad.ini'"), 1);
    EXPECT_NE(ReadFile(root + "/out").find("line 2"), std::string::npos);
    EXPECT_EQ(run("--help"), 0);
    [[maybe_unused]] int rc = std::system(("rm -rf '" + root + "'").c_str());
}

} // namespace
