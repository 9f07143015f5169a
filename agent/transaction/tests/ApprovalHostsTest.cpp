// The VAN approval module against the real libraries and the host
// simulators over loopback: libpexa with pexahost, libvanbridge with velhost,
// libvanrelay with quentorhost. The libraries and simulators sit next to this
// test's executable, as they sit next to the agent.
#include "common/text.h"
#include "device/PexaLibrary.h"
#include "platform/paths.h"
#include "transaction/ApprovalFlows.h"
#include "transaction/TAPPRODM.h"
#include "transaction/VanLibraries.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so the simulators inherit the variables that SetUpTestSuite has set by
// then.
extern char** environ;

using namespace transaction;

namespace {

// Runs expected message texts through common::WideToAnsi, so they compare in the same encoding as
// the texts the module posts.
std::string cp(std::string_view utf8)
{
    return common::WideToAnsi(utf8);
}

// A simulator started for the test, stopped when the object goes.
class SimProcess final
{
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        // The first argument is the program name; it is replaced by the program's path in this
        // executable's folder.
        args.insert(args.begin(), platform::executableFolder() + "/" + args.front());
        args.erase(args.begin() + 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child's standard output goes to the pipe's write end. The parent closes its own copy
        // of that end, so a read returns end-of-file once the child exits.
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // On failure m_pid is -1, so waitForPort returns 0 and the destructor sends no signal.
        if (::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        m_out = out[0];
    }
    ~SimProcess()
    {
        // SIGTERM is followed by waitpid, so the child is reaped before the pipe is closed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The port of the first output line that starts with `prefix` and ends
    // ":<port>"; 0 when none came in time.
    int waitForPort(const std::string& prefix, int timeoutMs = 20000)
    {
        while (true) {
            // Complete lines already buffered are checked first, because an earlier call may have
            // read past its own line. Lines that do not match are dropped, so the ports must be
            // asked for in the order the simulator prints them.
            for (size_t at; (at = m_text.find('\n')) != std::string::npos;) {
                const std::string line = m_text.substr(0, at);
                m_text.erase(0, at + 1);
                if (line.rfind(prefix, 0) == 0)
                    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
            }
            pollfd p{m_out, POLLIN, 0};
            // The timeout applies to each poll separately, so every chunk that arrives restarts
            // it.
            if (m_pid <= 0 || ::poll(&p, 1, timeoutMs) <= 0)
                return 0;
            char buf[512];
            const ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0)
                return 0;
            m_text.append(buf, static_cast<size_t>(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// A port where nobody listens, held for the whole test: bound, never listening.
class DeadPort final
{
public:
    DeadPort()
    {
        // Binding port 0 lets the kernel choose a free port, which getsockname reads back. The
        // socket never listens, so connections to it are refused, and no other socket can take the
        // port while the object lives.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~DeadPort() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// What the module reported through the context callbacks: the posted (code, text) pairs, one log
// line per entry as name|field|..., and the number of failures reported to the rotation.
struct Seen
{
    std::vector<std::pair<int, std::string>> messages;
    std::string log;
    int failures = 0;
};

class ApprovalHosts : public ::testing::Test
{
protected:
    // Runs once for the whole suite, so all tests share one temporary tree, one set of simulators
    // and one set of loaded libraries.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir();
        const std::string root = s_dir->path().toStdString();
        s_home = root + "/home";
        for (const char* sub : {"/home/VAN/PEXA", "/home/VAN/VEL", "/home/VAN/QUENTR", "/xdg", "/pexahost"})
            QDir().mkpath(QString::fromStdString(root + sub));
        // Set before any simulator is spawned or library loaded, so each of them uses folders
        // inside the temporary tree.
        setenv("ORVANTIS_HOME", s_home.c_str(), 1);
        setenv("PEXA_REGISTRY", (root + "/registry.db").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/xdg").c_str(), 1);
        setenv("PEXA_CRASH_DIR", (root + "/xdg").c_str(), 1);
        setenv("VANBRIDGE_TEST_TIMEOUT_MS", "3000", 1);
        copyOwnerOnly(VANBRIDGE_DEV_INI, s_home + "/VAN/VEL/vanbridge.ini");
        copyOwnerOnly(VANRELAY_DEV_KEYS, s_home + "/VAN/QUENTR/QntRelayKey.INI");

        // "--port 0" lets the simulator pick a free port and print it; waitForPort reads it back
        // from its output.
        s_pexahost =
            new SimProcess({"pexahost", "--dir", root + "/pexahost", "--port", "0", "--download-port", "0",
                            "--export-ca", s_home + "/VAN/PEXA/ca.pem", "--exit-after", "300"});
        s_pexaPort = s_pexahost->waitForPort("listening approval ");
        s_downloadPort = s_pexahost->waitForPort("listening download ");
        s_velhost = new SimProcess({"velhost", "--listen", "127.0.0.1", "--port", "0", "--settings",
                                    VANBRIDGE_DEV_INI, "--refuse-amount-over", "1000000", "--idle-exit-ms",
                                    "300000"});
        s_velPort = s_velhost->waitForPort("listening ");
        s_quentorhost = new SimProcess({"quentorhost", "--port", "0", "--keys", VANRELAY_DEV_KEYS,
                                        "--refuse-amount-over", "1000000", "--idle-exit", "300"});
        s_quentorPort = s_quentorhost->waitForPort("listening ");

        s_pexa = new device::PexaLibrary();
        s_pexa->load("./Pexa.Dll");
        // An empty library folder makes Load open the libraries next to this executable; the two
        // setting folders are exported as VANBRIDGE_DIR and QUENTOR_LOG_DIR.
        s_vans = new VanLibraries();
        // The agent's own folders: the libraries find their settings there.
        s_vans->Load({"", s_home + "/VAN/VEL", s_home + "/VAN/QUENTR"});
    }
    // Libraries go before the simulators, and the temporary tree goes last because the others use
    // paths inside it.
    static void TearDownTestSuite()
    {
        delete s_vans;
        delete s_pexa;
        delete s_quentorhost;
        delete s_velhost;
        delete s_pexahost;
        delete s_dir;
    }

    static void copyOwnerOnly(const std::string& from, const std::string& to)
    {
        // QFile::copy does not overwrite an existing file, so the old copy is removed first; the
        // copy is then limited to owner read and write.
        QFile::remove(QString::fromStdString(to));
        QFile::copy(QString::fromStdString(from), QString::fromStdString(to));
        QFile::setPermissions(QString::fromStdString(to), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // VAN row 1 at loopback on `port`. All three callbacks append to m_seen, which is shared by
    // every step of one test, so its counts add up across steps. `vans` replaces the suite's
    // libraries only when given.
    ApprovalContext context(const std::string& van, int port, VanLibraries* vans = nullptr)
    {
        ApprovalContext ctx;
        ctx.pexa = &s_pexa->api();
        ctx.vans = vans ? vans : s_vans;
        ctx.van.VAN = van;
        ctx.van.TID = "1000000001";
        ctx.van.VAN_IP = "127.0.0.1";
        ctx.van.VAN_PORT = std::to_string(port);
        ctx.van.TCP_YN = "Y";
        ctx.vanIdx = 1;
        ctx.post = [this](int code, const std::string& text) { m_seen.messages.emplace_back(code, text); };
        ctx.log = [this](const LogEntry& e) {
            m_seen.log += e.name;
            for (const auto& f : e.fields)
                m_seen.log += "|" + f;
            m_seen.log += "\n";
        };
        ctx.reportFailure = [this] { ++m_seen.failures; };
        return ctx;
    }

    // A credit sale (or cancellation) as the flows leave it for the module.
    static void record(Transaction& tx, const std::string& code, const std::string& amount,
                       const std::string& originalNo = {}, const std::string& originalDate = {})
    {
        tx.Code = code;
        tx.Req[1] = code;
        tx.Req[3] = amount;
        // An ASSERT inside this helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(FillRecord(tx, "1000000001", FlowSettings{}, {}));
        tx.S[send::InputType] = "K";
        tx.S[send::InputData] = "9410001234567890";
        // Send fields 14 and 15 carry the original approval number and date that a cancellation
        // refers to.
        tx.S[14] = originalNo;
        tx.S[15] = originalDate;
    }

    // The same scenario is run against each host.
    void checkRoute(const std::string& van, int port)
    {
        SCOPED_TRACE(van);
        // A port of 0 means the simulator never reported its listening line.
        ASSERT_GT(port, 0);
        // A sale approved, with its answer fields.
        TAPPRODM m(context(van, port));
        Transaction sale;
        record(sale, "D1", "1000");
        ASSERT_TRUE(m.Approve(sale)) << m.Reply() << m_seen.log;
        EXPECT_EQ(sale.R[resp::AnswerCode], "0000");
        EXPECT_EQ(sale.R[resp::ApprovalNo].size(), 8u);
        EXPECT_EQ(sale.R[resp::TranDateTime].size(), 12u);
        ASSERT_GE(m_seen.messages.size(), 2u);
        EXPECT_EQ(m_seen.messages.front(), std::make_pair(1006, cp("신용승인 요청")));
        EXPECT_EQ(m_seen.messages.back(), std::make_pair(1008, cp("신용승인 완료")));

        // A refusal is an answer, not a failure.
        Transaction big;
        // 6000000 is above the limit of 1000000 the VEL and QUENTOR simulators are started with; a
        // refusal still makes Approve return true.
        record(big, "D1", "6000000");
        ASSERT_TRUE(m.Approve(big)) << m.Reply();
        EXPECT_NE(big.R[resp::AnswerCode], "0000");
        EXPECT_EQ(big.R[resp::ApprovalNo], "");

        // The sale cancelled by its approval number; then again: refused.
        Transaction cancel;
        // The first six characters of the YYMMDDhhmmss answer field give the date, for example
        // "261213093000" gives "261213".
        record(cancel, "D2", "1000", sale.R[resp::ApprovalNo], sale.R[resp::TranDateTime].substr(0, 6));
        ASSERT_TRUE(m.Approve(cancel)) << m.Reply();
        EXPECT_EQ(cancel.R[resp::AnswerCode], "0000");
        Transaction again;
        record(again, "D2", "1000", sale.R[resp::ApprovalNo], sale.R[resp::TranDateTime].substr(0, 6));
        ASSERT_TRUE(m.Approve(again));
        EXPECT_EQ(again.R[resp::AnswerCode], "7002");
        Transaction unknown;
        record(unknown, "D2", "1000", "99999998", sale.R[resp::TranDateTime].substr(0, 6));
        ASSERT_TRUE(m.Approve(unknown));
        EXPECT_EQ(unknown.R[resp::AnswerCode], "7001");
        EXPECT_EQ(m_seen.failures, 0);

        // Nobody at the host's address: a failure reply, the rotation told.
        DeadPort dead;
        TAPPRODM gone(context(van, dead.port()));
        Transaction lost;
        record(lost, "D2", "1000", "12345678", "261213");
        EXPECT_FALSE(gone.Approve(lost));
        EXPECT_EQ(gone.Reply().substr(0, 20), "({'SUC':'01','MSG':'");
        EXPECT_GT(gone.Reply().size(), 23u) << "the failure names its reason";
        // m_seen is cumulative, and the earlier steps left 0 failures, so exactly one failure came
        // from this step.
        EXPECT_EQ(m_seen.failures, 1);
        EXPECT_EQ(m_seen.messages.back().first, 1007);
    }

    Seen m_seen;
    static inline QTemporaryDir* s_dir = nullptr;
    static inline std::string s_home;
    static inline SimProcess *s_pexahost = nullptr, *s_velhost = nullptr, *s_quentorhost = nullptr;
    static inline int s_pexaPort = 0, s_downloadPort = 0, s_velPort = 0, s_quentorPort = 0;
    static inline device::PexaLibrary* s_pexa = nullptr;
    static inline VanLibraries* s_vans = nullptr;
};

} // namespace

TEST_F(ApprovalHosts, LibrariesLoaded)
{
    ASSERT_TRUE(s_pexa->loaded());
    EXPECT_TRUE(s_pexa->api().MessageSend && s_pexa->api().MessageRecv && s_pexa->api().BmpData2SignData &&
                s_pexa->api().DownShopInfo);
    // The error text is streamed only when the check fails, and shows why the load went wrong.
    EXPECT_NE(s_vans->Beroltas(), nullptr) << s_vans->BridgeError();
    EXPECT_NE(s_vans->QntApproval(), nullptr) << s_vans->RelayError();
}

TEST_F(ApprovalHosts, PexaRoute)
{
    checkRoute("PEXA", s_pexaPort);
}

TEST_F(ApprovalHosts, VelRouteThroughTheBridge)
{
    checkRoute("VEL", s_velPort);
}

TEST_F(ApprovalHosts, QuentorRouteThroughTheRelay)
{
    checkRoute("QUENTR", s_quentorPort);
}

TEST_F(ApprovalHosts, MissingLibraryOrEntryPoint)
{
    // A folder whose "libvanbridge.so" is another library: the entry point is missing.
    const std::string dir = s_dir->path().toStdString() + "/wrong-libs";
    QDir().mkpath(QString::fromStdString(dir));
    // The link named like the bridge library points at the relay library, so opening it succeeds
    // but the bridge entry point is not found.
    QFile::link(QString::fromStdString(platform::executableFolder() + "/libvanrelay.so"),
                QString::fromStdString(dir + "/libvanbridge.so"));
    VanLibraries wrong;
    // Only a library folder is given; the empty setting folders leave the environment exported by
    // the suite's load unchanged.
    wrong.Load({dir, "", ""});
    EXPECT_EQ(wrong.Beroltas(), nullptr);
    EXPECT_NE(wrong.BridgeError().find("VB_VEL_Approval_Beroltas"), std::string::npos) << wrong.BridgeError();
    EXPECT_EQ(wrong.QntApproval(), nullptr); // no libvanrelay.so there at all

    // Each route whose library is missing must end in a failure reply, and its load error must
    // reach the log.
    for (const char* van : {"VEL", "QUENTR"}) {
        TAPPRODM m(context(van, s_velPort, &wrong));
        Transaction tx;
        record(tx, "D1", "1000");
        EXPECT_FALSE(m.Approve(tx));
        EXPECT_EQ(m.Reply().substr(0, 20), "({'SUC':'01','MSG':'");
    }
    EXPECT_NE(m_seen.log.find("libvanbridge.so: VB_VEL_Approval_Beroltas not found"), std::string::npos)
        << m_seen.log;
    EXPECT_NE(m_seen.log.find("libvanrelay.so: "), std::string::npos) << m_seen.log;
}

TEST_F(ApprovalHosts, SimplePaymentPreApproval)
{
    TAPPRODM m(context("PEXA", s_pexaPort));
    Transaction tx;
    tx.Code = "D1";
    tx.Req[1] = "D1";
    tx.Req[3] = "60000";
    tx.Req[22] = "B8888000011112222";
    ASSERT_TRUE(FillRecord(tx, "1000000001", FlowSettings{}, {}));
    ASSERT_TRUE(NeedsPreApproval(tx));
    // Cleared first, so the check after PreApprove shows that the pre-approval set it again.
    tx.SignReq = false;
    ASSERT_TRUE(m.PreApprove(tx)) << m.Reply();
    EXPECT_TRUE(tx.SignReq); // barcodes 8888 ask for a signature
    EXPECT_TRUE(NeedsPreApprovalSignature(tx));
    EXPECT_EQ(tx.S[send::TranCode], "D1");

    Transaction refused;
    refused.Code = "D1";
    refused.Req[1] = "D1";
    refused.Req[3] = "1000";
    refused.Req[22] = "B9999000011112222";
    ASSERT_TRUE(FillRecord(refused, "1000000001", FlowSettings{}, {}));
    EXPECT_FALSE(m.PreApprove(refused));
    EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'" + cp("간편결제 바코드를 확인해주세요") + "'})");
}

TEST_F(ApprovalHosts, ShopDownload)
{
    TAPPRODM m(context("PEXA", s_pexaPort));
    // The download port is the simulator's second listening port; a failed download carries its
    // reason in error().
    auto r = m.DownShop("1234567890", "1000000001", "V01", "0212345678", "127.0.0.1", s_downloadPort);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->find("1301=ORVANTIS DEMO SHOP"), std::string::npos) << *r;
    auto bad = m.DownShop("0000000000", "1000000001", "V01", "0212345678", "127.0.0.1", s_downloadPort);
    EXPECT_FALSE(bad);
}

TEST_F(ApprovalHosts, PosSignatureThroughTheLibrarysConversion)
{
    // A 2 x 1 one-bit bitmap file, sent by the POS as Base64 in a URL query
    // (its "+" arrive as blanks).
    std::string bmp = "BM";
    const auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bmp.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le(66, 4), le(0, 4), le(62, 4), le(40, 4), le(2, 4), le(1, 4), le(1, 2), le(1, 2), le(0, 4), le(4, 4);
    le(0, 4), le(0, 4), le(0, 4), le(0, 4), le(0, 4), le(0x00FFFFFF, 4), le(0x40, 4);
    const QByteArray b64 = QByteArray(bmp.data(), static_cast<qsizetype>(bmp.size())).toBase64();
    std::string field25 = "#B" + b64.toStdString();
    // Mimics query decoding, which turns each "+" of the Base64 text into a blank.
    for (char& c : field25)
        if (c == '+')
            c = ' ';
    const auto& api = s_pexa->api();
    // Conversion goes through the loaded library with the fixed signature device code.
    const SignConverter convert = [&api](std::string_view image, std::string& out) {
        return api.BmpData2SignData(image, kSignDeviceCode, out);
    };
    Transaction tx;
    tx.Code = "D1";
    tx.Req[1] = "D1";
    tx.Req[3] = "90000";
    tx.Req[25] = field25;
    auto plan = FillRecord(tx, "1000000001", FlowSettings{}, convert);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(*plan, 2);
    EXPECT_EQ(tx.S[send::SignData].substr(0, 7), "$1D4750");

    Transaction bad;
    bad.Code = "D1";
    bad.Req[1] = "D1";
    // A signature field that is not a usable image makes FillRecord return this failure reply as
    // its error.
    bad.Req[25] = "$00112233";
    EXPECT_EQ(FillRecord(bad, "1000000001", FlowSettings{}, convert).error(),
              "({'SUC':'01','MSG':'Invalid SignData'})");
}
