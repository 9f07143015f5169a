// The updater program end to end: a stand-in application on the message bus,
// an installation folder, and a web server (update-server over HTTP and HTTPS,
// or Python's http.server as an independent peer), all on loopback.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/winmsg.h"
#include "platform_testutil.h"
#include "support/UpdaterTestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::testutil::Child;
using platform::testutil::RunResult;
using updater::testing::readFile;
using updater::testing::writeFile;
using updater::testing::ZipEntry;

// Window title of the test application: passed on its command line, written as APPNAME, and used
// to find its windows at tear-down.
constexpr char kTitle[] = "Shop TestApp";

// Selects the web server a test talks to: update-server over HTTP, update-server over HTTPS, or
// Python's http.server.
enum class Peer { Sim, SimHttps, Python };

// Splits at newlines; a last line without a newline is still kept, and a carriage return stays
// part of its line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class UpdaterEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Installs version 1.0, including one file that no update touches, and puts two archives
        // and a manifest under the served folder. EachFaultLeavesTheInstallationIntact calls this
        // again for every case to restore that state. UPDATER_WAIT_MS is cleared so one test's
        // shortened wait does not carry over to the next.
        m_install = m_env.path("updater");
        m_shop = m_env.path("www/PCUPGRADE/shop");
        fs::create_directories(m_shop);
        writeFile(m_install + "/app.txt", "1.0");
        writeFile(m_install + "/lib/keep.txt", "kept");
        // big.bin is 96 KiB (98304 bytes) of 'b', and lib/data.txt exists only in 1.1.
        updater::testing::makeZip(
            m_shop + "/v1.1.zip",
            {{"app.txt", "1.1"}, {"lib/data.txt", "1.1 data"}, {"lib/big.bin", std::string(96 * 1024, 'b')}});
        updater::testing::makeZip(m_shop + "/v1.2.zip", {{"app.txt", "1.2"}, {"new.txt", "new in 1.2"}});
        writeManifest(true);
        unsetenv("UPDATER_WAIT_MS");
    }

    void TearDown() override
    {
        // Applications the updater started are not our children: end them by
        // their window, and wait until the window is gone, so that the next
        // run never finds a window that is still dying.
        auto running = [] {
            std::vector<pid_t> pids;
            for (const auto& w : platform::winmsg::listWindows())
                if (w.title == kTitle && w.pid > 0)
                    pids.push_back(static_cast<pid_t>(w.pid));
            return pids;
        };
        // A killed owner removes nothing: its window goes with its process,
        // and the next look at the bus sweeps the entry away.
        const std::vector<pid_t> pids = running();
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        EXPECT_TRUE(platform::testutil::waitForExit(pids, 10000));
        EXPECT_TRUE(running().empty());
    }

    void writeManifest(bool withDigest)
    {
        // Each section is named for the installed version, and VER and ZIP name the next one:
        // [1.0] leads to 1.1, and [1.1] leads to 1.2. The digest is taken from the archive as it
        // is at this moment, so the manifest has to be rewritten after any archive changes.
        auto digest = [&](const char* zip) {
            return withDigest ? "SHA256=" + updater::testing::sha256File(m_shop + "/" + zip) + "\r\n"
                              : std::string();
        };
        writeFile(m_shop + "/Version.ini",
                  "[1.0]\r\nVER=1.1\r\nDEF=1.0\r\nZIP=v1.1.zip\r\n" + digest("v1.1.zip") +
                      "[1.1]\r\nVER=1.2\r\nDEF=1.1\r\nZIP=v1.2.zip\r\n" + digest("v1.2.zip"));
    }

    // The server for this test; returns its port.
    int startPeer(Peer peer, const std::vector<std::string>& extra = {})
    {
        if (peer == Peer::Python) {
            // Python runs unbuffered (-u) so that its banner line arrives at once. A banner
            // without " port " gives 0, which the callers' ASSERT_GT turns into a failure.
            m_server = std::make_unique<Child>(
                std::vector<std::string>{PYTHON3_BIN, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                         "--directory", m_env.path("www")});
            const std::string line =
                m_server->readLine(20000); // "Serving HTTP on 127.0.0.1 port N (...) ..."
            const auto at = line.find(" port ");
            return at == std::string::npos ? 0 : std::stoi(line.substr(at + 6));
        }
        // update-server serves the whole www folder. With HTTPS it also writes its authority to
        // ca.pem, which is the default trust file in writeIni.
        std::vector<std::string> argv = {UPDATE_SERVER_BIN, "--root", m_env.path("www")};
        if (peer == Peer::SimHttps) {
            argv.insert(argv.end(), {"--https", "--ca-out", m_env.path("ca.pem")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_server = std::make_unique<Child>(argv);
        const std::string line = m_server->readLine(20000);
        // "PORT 40123" gives 40123, and any other first line gives 0.
        return line.rfind("PORT ", 0) == 0 ? std::stoi(line.substr(5)) : 0;
    }

    void writeIni(int port, Peer peer, const std::string& ver = "1.0", const std::string& def = "1.0",
                  const std::string& extra = {}, const std::string& caFile = "ca.pem")
    {
        // Keys read first win: the extra lines come before the defaults.
        std::string ini = "[UPDATE]\r\n" + extra + "APPNAME=" + std::string(kTitle) +
                          "\r\nEXENAME=" + TESTAPP_BIN + " --title \"" + kTitle + "\" --log " +
                          m_env.path("app.log") + "\r\nVER=" + ver + "\r\nDEF=" + def +
                          "\r\nFtpHost=127.0.0.1:" + std::to_string(port) +
                          "\r\nFtpDir=//shop\r\nENDWAIT=20\r\n";
        // Only the HTTPS peer gets SCHEME and CAFILE lines; an empty caFile writes CAFILE with no
        // value.
        if (peer == Peer::SimHttps)
            ini += "SCHEME=https\r\nCAFILE=" + (caFile.empty() ? "" : m_env.path(caFile)) + "\r\n";
        writeFile(m_install + "/update.ini", ini);
    }

    // The application as the shop runs it, before the updater starts.
    void startApplication(bool ignoreTerm = false)
    {
        std::vector<std::string> argv = {TESTAPP_BIN, "--title", kTitle, "--log", m_env.path("app.log")};
        if (ignoreTerm)
            argv.push_back("--ignore-term");
        m_app = std::make_unique<Child>(argv);
        // Waits for READY so the application is running before the updater looks for it. A failed
        // ASSERT here returns only from this helper, not from the test.
        ASSERT_EQ(m_app->readLine(10000), "READY");
    }

    RunResult runUpdater()
    {
        // Allows up to 90 s for the whole run. The tests read its status lines from r.out and its
        // reasons from r.err.
        Child updater({UPDATER_BIN, "--no-window"});
        return updater.finish(90000);
    }

    // "start"/"end" of the application, in order.
    std::vector<std::string> appEvents()
    {
        std::vector<std::string> events;
        for (const std::string& line : lines(readFile(m_env.path("app.log"))))
            events.push_back(line.substr(0, line.find(' ')));
        return events;
    }

    bool noLeftovers()
    {
        // Looks only at the top level of the installation: a Version.ini left behind, any entry
        // starting with ".updater-", or any name containing ".zip" counts as a leftover.
        for (const auto& e : fs::directory_iterator(m_install)) {
            const std::string name = e.path().filename().string();
            if (name == "Version.ini" || name.rfind(".updater-", 0) == 0 ||
                name.find(".zip") != std::string::npos)
                return false;
        }
        return true;
    }

    // The application ends when asked; the updater starts it again once it is done.
    void expectRestarted()
    {
        // Exactly start, end, start: the first instance ended when asked, and one new instance was
        // started.
        const std::vector<std::string> restarted = {"start", "end", "start"};
        // The restarted application notes its start a moment after the updater ended.
        platform::testutil::waitForFiles(
            {m_env.path("app.log")}, [&] { return appEvents() == restarted; }, 10000);
        EXPECT_EQ(appEvents(), restarted);
    }

    platform::testutil::TempEnv m_env;
    std::string m_install;
    std::string m_shop;
    std::unique_ptr<Child> m_server;
    std::unique_ptr<Child> m_app;
};

class UpdaterClimb : public UpdaterEndToEnd, public ::testing::WithParamInterface<Peer>
{
};

TEST_P(UpdaterClimb, FromTheInstalledVersionThroughTwoSections)
{
    // Starting from 1.0/1.0, one run of the updater should install 1.1 and then 1.2.
    const int port = startPeer(GetParam());
    ASSERT_GT(port, 0);
    writeIni(port, GetParam());
    startApplication();
    const RunResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string ini = readFile(m_install + "/update.ini");
    EXPECT_NE(ini.find("VER=1.2\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("DEF=1.1\r\n"), std::string::npos) << ini;
    EXPECT_EQ(readFile(m_install + "/app.txt"), "1.2");
    EXPECT_EQ(readFile(m_install + "/lib/data.txt"), "1.1 data"); // from 1.1, on the way
    EXPECT_EQ(readFile(m_install + "/new.txt"), "new in 1.2");
    EXPECT_EQ(readFile(m_install + "/lib/keep.txt"), "kept");
    EXPECT_TRUE(noLeftovers());
    const std::vector<std::string> titles = lines(r.out);
    // Ten status lines: one before the checks, a round of four (check, download, unpack, done) for
    // each of the two updates, and a last version check.
    const std::vector<std::string> expected = {
        "실행중인 프로그램을 종료 합니다.", "프로그램 버전 체킹중입니다.",
        "신규 프로그램 수신 중 ..",         "수신자료 압축해제 ..",
        "프로그램 Update 완료 !!.",         "프로그램 버전 체킹중입니다.",
        "신규 프로그램 수신 중 ..",         "수신자료 압축해제 ..",
        "프로그램 Update 완료 !!.",         "프로그램 버전 체킹중입니다.",
    };
    EXPECT_EQ(titles, expected);
    expectRestarted();
}

TEST_P(UpdaterClimb, TheFallbackSectionServesAnUnknownVersion)
{
    const int port = startPeer(GetParam());
    ASSERT_GT(port, 0);
    // Version 0.9 has no section, so the updater uses DEF=1.1 and goes straight to 1.2, which
    // means 1.1's files never arrive.
    writeIni(port, GetParam(), "0.9", "1.1");
    // What a run killed half-way left behind goes.
    writeFile(m_install + "/.updater-staging-42/app.txt", "half");
    writeFile(m_install + "/.updater-download", "half");
    startApplication();
    const RunResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(noLeftovers());
    EXPECT_EQ(readFile(m_install + "/app.txt"), "1.2");
    EXPECT_FALSE(fs::exists(m_install + "/lib/data.txt")); // 1.1 was never installed
    EXPECT_NE(readFile(m_install + "/update.ini").find("VER=1.2\r\n"), std::string::npos);
    expectRestarted();
}

// Runs both climb tests against each of the three peers, and the lambda names each instance.
INSTANTIATE_TEST_SUITE_P(Peers, UpdaterClimb, ::testing::Values(Peer::Sim, Peer::SimHttps, Peer::Python),
                         [](const ::testing::TestParamInfo<Peer>& info) {
                             switch (info.param) {
                             case Peer::Sim:
                                 return "UpdateServerHttp";
                             case Peer::SimHttps:
                                 return "UpdateServerHttps";
                             default:
                                 return "PythonHttpServer";
                             }
                         });

// Each failure leaves the installation byte for byte as it was, says why,
// and starts the application again.
TEST_F(UpdaterEndToEnd, EachFaultLeavesTheInstallationIntact)
{
    // The absolute path that the absolute-entry archive points at; no case may create it.
    const std::string evilTarget = m_env.path("evil");
    struct Case
    {
        const char* name;
        std::vector<std::string> serverArgs;
        std::function<void()> prepare;
        std::string iniExtra;
        int exitCode;
        const char* reason;
    };
    // Replaces v1.1.zip and rewrites the manifest so the digest matches, which leaves the entries
    // as the only thing wrong.
    auto badArchive = [this](std::vector<ZipEntry> entries) {
        return [this, entries] {
            updater::testing::makeZip(m_shop + "/v1.1.zip", entries);
            writeManifest(true);
        };
    };
    // Exit codes the cases expect: 3 when the manifest cannot be fetched, 4 for download and size
    // problems, 5 for digest problems, and 6 when unpacking is refused or fails.
    const std::vector<Case> cases = {
        {"wrong content length", {"--fault", "length:v1.1.zip"}, {}, "", 4, "received"},
        {"cut body", {"--fault", "cut:v1.1.zip"}, {}, "", 4, "could not be downloaded"},
        {"manifest missing", {"--fault", "404:Version.ini"}, {}, "", 3, "manifest could not be downloaded"},
        {"archive missing", {"--fault", "404:v1.1.zip"}, {}, "", 4, "could not be downloaded"},
        {"tampered archive", {"--fault", "tamper:v1.1.zip"}, {}, "", 5, "does not match its SHA256"},
        {"tampered archive without a digest",
         {"--fault", "tamper:v1.1.zip"},
         [this] { writeManifest(false); },
         "",
         6,
         "not installed"},
        {"section without a digest when one is required",
         {},
         [this] { writeManifest(false); },
         "REQUIRE_SHA256=Y\r\n",
         5,
         "has no SHA256"},
        {"entry climbing out",
         {},
         badArchive({{"app.txt", "evil"}, {"../../evil", "evil"}}),
         "",
         6,
         "climbs out"},
        {"absolute entry",
         {},
         badArchive({{"app.txt", "evil"}, {evilTarget, "evil"}}),
         "",
         6,
         "absolute path"},
        {"link entry",
         {},
         badArchive({{"app.txt", "evil"}, {"lib/x", "/etc/passwd", 0777, true}}),
         "",
         6,
         "link"},
        {"damaged archive",
         {},
         [this] {
             // Cut down to its first 200 bytes, then the manifest is rewritten so the digest still
             // matches, and the damage shows only when unpacking.
             writeFile(m_shop + "/v1.1.zip", readFile(m_shop + "/v1.1.zip").substr(0, 200));
             writeManifest(true);
         },
         "",
         6,
         "not installed"},
        {"archive larger than allowed",
         {},
         [this] {
             // 3 << 19 is 1572864 bytes, above the 1048576 that MAXSIZE_MB=1 allows. The bytes
             // come from a simple pseudo-random sequence so that the archive cannot compress them
             // under the limit.
             std::string noise(3 << 19, '\0');
             uint32_t x = 1;
             for (char& ch : noise) {
                 x = x * 1664525u + 1013904223u;
                 ch = static_cast<char>(x >> 24);
             }
             updater::testing::makeZip(m_shop + "/v1.1.zip", {{"app.txt", "1.1"}, {"noise.bin", noise}});
             writeManifest(true);
         },
         "MAXSIZE_MB=1\r\n",
         4,
         "more than the 1048576 allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A single TEST_F runs every case, so the fixture is rebuilt here and torn down at the end
        // of each pass.
        SetUp();
        if (c.prepare)
            c.prepare();
        // A fresh log, so expectRestarted sees only this case's application.
        fs::remove(m_env.path("app.log"));
        // A new server for each case, carrying that case's fault; assigning to m_server replaces
        // the previous one.
        const int port = startPeer(Peer::Sim, c.serverArgs);
        ASSERT_GT(port, 0);
        writeIni(port, Peer::Sim, "1.0", "1.0", c.iniExtra);
        const std::string ini = readFile(m_install + "/update.ini");
        // Digest of the whole installation before the run; it has to match byte for byte
        // afterwards.
        const std::string before = updater::testing::folderDigest(m_install);
        startApplication();
        const RunResult r = runUpdater();
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // An archive that could not be unpacked is said so in the title line.
        EXPECT_EQ(r.out.find(" 오류가 발생 하였습니다! ") != std::string::npos, c.exitCode == 6) << r.out;
        EXPECT_EQ(updater::testing::folderDigest(m_install), before);
        EXPECT_EQ(readFile(m_install + "/update.ini"), ini);
        EXPECT_FALSE(fs::exists(evilTarget));
        expectRestarted();
        TearDown();
    }
}

TEST_F(UpdaterEndToEnd, ASlowBodyStillInstalls)
{
    // Only v1.1.zip is slowed; the manifest and v1.2.zip arrive at normal speed.
    const int port = startPeer(Peer::Sim, {"--fault", "slow:v1.1.zip"});
    ASSERT_GT(port, 0);
    writeIni(port, Peer::Sim);
    startApplication();
    const RunResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(m_install + "/app.txt"), "1.2");
}

TEST_F(UpdaterEndToEnd, HttpsWithACertificateNotTrustedIsRefused)
{
    // A second server's authority signs nothing the first one presents; without
    // CAFILE the system store does not know the test authority either.
    {
        // A second server, run only to get a different authority's certificate into other.pem.
        Child other(
            {UPDATE_SERVER_BIN, "--root", m_env.path("www"), "--https", "--ca-out", m_env.path("other.pem")});
        ASSERT_EQ(other.readLine(20000).rfind("PORT ", 0), 0u);
    }
    const int port = startPeer(Peer::SimHttps);
    ASSERT_GT(port, 0);
    // First passes CAFILE pointing at the wrong authority, then passes no CAFILE value at all.
    for (const char* trust : {"other.pem", ""}) {
        SCOPED_TRACE(trust);
        writeIni(port, Peer::SimHttps, "1.0", "1.0", "", trust);
        const std::string before = updater::testing::folderDigest(m_install);
        fs::remove(m_env.path("app.log"));
        startApplication();
        const RunResult r = runUpdater();
        // The same exit code as a missing manifest, since the very first request already fails.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("SSL handshake failed"), std::string::npos) << r.err;
        EXPECT_EQ(updater::testing::folderDigest(m_install), before);
        expectRestarted();
        // Ends this pass's application so the next pass starts with none running; gtest still
        // calls TearDown once more after the test.
        TearDown();
    }
}

TEST_F(UpdaterEndToEnd, NoServerForTwelveChecksStartsTheApplicationAgain)
{
    // Port 1 on loopback refuses at once; the wait between checks is shortened.
    setenv("UPDATER_WAIT_MS", "10", 1);
    // update.ini points at port 1, where nothing listens.
    writeIni(1, Peer::Sim);
    const std::string before = updater::testing::folderDigest(m_install);
    startApplication();
    const RunResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 2) << r.err;
    std::vector<std::string> waits;
    for (const std::string& line : lines(r.out))
        if (line.rfind("인터넷 접속을 기다립니다 - ", 0) == 0)
            waits.push_back(line);
    // Twelve waits before giving up, counted from the status lines.
    ASSERT_EQ(waits.size(), 12u) << r.out;
    EXPECT_EQ(waits.front(), "인터넷 접속을 기다립니다 - 120 초");
    EXPECT_EQ(waits.back(), "인터넷 접속을 기다립니다 - 10 초");
    EXPECT_EQ(updater::testing::folderDigest(m_install), before);
    expectRestarted();
}

TEST_F(UpdaterEndToEnd, AnApplicationStillRunningIsNotStartedTwice)
{
    const int port = startPeer(Peer::Sim);
    ASSERT_GT(port, 0);
    // This ENDWAIT=1 comes first, so it wins over the ENDWAIT=20 that writeIni adds.
    writeIni(port, Peer::Sim, "1.2", "1.1", "ENDWAIT=1\r\n");
    // This instance is started with --ignore-term, and the test expects it to still be running
    // after the updater is done.
    startApplication(/*ignoreTerm=*/true);
    const RunResult r = runUpdater();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("not started again"), std::string::npos) << r.err;
    // Only the first start is logged and exactly one window with the title remains, so no second
    // instance was launched.
    EXPECT_EQ(appEvents(), std::vector<std::string>{"start"});
    const auto windows = platform::winmsg::listWindows();
    EXPECT_EQ(std::count_if(windows.begin(), windows.end(), [](const auto& w) { return w.title == kTitle; }),
              1);
}

} // namespace
