// The dispatcher's device commands end to end: the real dispatcher, the real
// device I/O module and component, and the terminal simulator on the other
// end of a pseudo-terminal.

#include "transaction/DeviceCommands.h"
#include "TerminalSim.h"
#include "TestEnv.h"
#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "intake/TPROCDM.h"
#include "platform/comports.h"
#include "platform/cp949.h"
#include "platform_testutil.h"
#include "print/TPRTDM.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

constexpr int kPort = 7;

using devicetest::EventWait;
using devicetest::readFile;
using platform::testutil::waitForFileContaining;

std::string root()
{
    return devicetest::tempRoot();
}

std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

using Sim = devicetest::TerminalSim;

// The printing thread's view of the terminal, recording the jobs. The
// printing thread calls `wakeOnJob`'s wake-up after each job.
struct PrintedJobs final : print::TerminalPrinterChannel
{
    std::mutex lock;
    std::vector<std::string> jobs;
    std::function<void()> onJob;
    bool TerminalPortOpen() override { return false; }
    void CloseTerminalPort() override {}
    int PassThrough(const std::string& job) override
    {
        std::function<void()> wake;
        {
            std::lock_guard g(lock);
            jobs.push_back(job);
            wake = onJob;
        }
        if (wake)
            wake();
        return 0;
    }
    void wakeOnJob(std::function<void()> wake)
    {
        std::lock_guard g(lock);
        onJob = std::move(wake);
    }
    size_t count()
    {
        std::lock_guard g(lock);
        return jobs.size();
    }
};

// The agent's modules as start-up wires them.
class Agent
{
public:
    Agent()
    {
        {
            auto s = config::GV().Setup().Write();
            s->PAD_YN = "Y";
            s->PAD_PORT = std::to_string(kPort);
            s->PAD_SPEED = "115200";
        }
        io.PexaPosV().setEventSpacingMs(0);
        io.PexaPosV().setFrameTimeoutMs(300);
        ctx.io = &io;
        ctx.printer = &printer;
        ctx.setPortReleased = [this](bool r) { proc.SetPortReleased(r); };
        ctx.postMessage = [this](int code, const std::string& text) { posted.emplace_back(code, text); };
        ctx.signBmpFolder = root() + "/home";
        proc.SetDeviceHandler(transaction::DispatcherHandler(&ctx));
        io.PortReleased = [this] { return proc.PortReleased(); };
        proc.SetBeginHook([this] { io.Reset(); });
        proc.SetCleanupHook([this] { io.Reset(); });
        print::TPRTDM::Timing t;
        t.afterTerminalClose = t.betweenBlocks = t.afterJob = 0;
        t.loop = 5;
        printer.setTiming(t);
        printer.setLog([](const std::string&) {});
        printer.Start({"N", "N", "0", "", "0", ""});
    }
    std::string run(const std::string& request)
    {
        std::string reply;
        proc.Process(request, reply);
        return reply;
    }

    device::TIODM io{nullptr, false, false};
    intake::TPROCDM proc;
    PrintedJobs jobs;
    print::TPRTDM printer{&jobs};
    transaction::DeviceContext ctx;
    std::vector<std::pair<int, std::string>> posted;
};

// One settings module for the tests of the suite.
class DeviceCommands : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        config::TGV::SetLogSink([](const std::string&) {});
        config::TGV::Create();
    }
    static void TearDownTestSuite() { config::TGV::Destroy(); }
};

std::string msg(const char* suc, const char* text)
{
    return std::string("({'SUC':'") + suc + "','MSG':'" + text + "'})";
}

} // namespace

TEST_F(DeviceCommands, EveryCommandGetsItsExactReply)
{
    Sim sim;
    ASSERT_TRUE(sim.start("device-commands.scn"));
    Agent agent;
    const std::string c5 = "({'SUC':'00','CMD':'C5','GCD':'00','JCD':'00','RCD':'00','RDATA':'01012345678',"
                           "'RHEXDATA':'$3031303132333435363738'})";
    const struct
    {
        const char* request;
        std::string reply;
    } cases[] = {
        {"REQ=CK", msg("00", "SIMTRM01 READY")},
        {"REQ=CM^^C3^00^00^", msg("00", "CMD Send OK !")},
        {"REQ=CR^^C3^00^00^^1^^^N", c5},
        // With the device-command tag only the same codes count: C5 is not C3.
        {"REQ=CR^^C3^00^00^^1^^^Y", msg("01", "Data Not Recieved From Device !")},
        {"REQ=CR^^FB^01^06^$3031^2",
         "({'SUC':'00','CMD':'FB','GCD':'01','JCD':'06','RCD':'00','RDATA':'74565','RHEXDATA':'$00012345'})"},
        {"REQ=CR^^fb^11^20^", msg("01", " Unavailable code ! ")},
        // "$" data is hexadecimal, decoded once: the terminal gets "$AB".
        {"REQ=CR^^FB^01^07^$244142",
         "({'SUC':'00','CMD':'FB','GCD':'01','JCD':'07','RCD':'00','RDATA':'ECHO','RHEXDATA':'$4543484F'})"},
        {"REQ=CS", msg("00", "Card is Pluged in !")},
        {"REQ=CS", msg("01", "Card is not Pluged in !")},
        {"REQ=EJ", msg("00", "Card Eject !")},
        {"REQ=RC", msg("00", "Reader Connect !")},
        {"REQ=CD", msg("00", "Open Cash Draw !")},
        {"REQ=PR", ""},
        {"REQ=KP", ""},
        {"REQ=SR^#01", "({'SUC':'01','MSG':'Wrong Request Message !'})"}, // the input steps' code
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(agent.run(c.request), c.reply);
        EXPECT_FALSE(agent.proc.Busy());
    }
    const std::vector<std::pair<int, std::string>> posted = {{1020, cp("IC 카드 있음")},
                                                             {1021, cp("IC 카드 없음")}};
    EXPECT_EQ(agent.posted, posted);

    // What the terminal saw: the CR commands end with the idle command, the
    // eject and the drawer carry their data.
    const auto saw = [&](const char* what) { return waitForFileContaining(sim.logPath(), what, 3000); };
    EXPECT_TRUE(saw("REQ F6")) << sim.log();
    EXPECT_TRUE(saw("REQ FD")) << sim.log();
    EXPECT_TRUE(saw("FB0107244142")) << sim.log();
}

TEST_F(DeviceCommands, FreeingThePortHoldsUntilTheNextRequest)
{
    Sim sim;
    ASSERT_TRUE(sim.start("device-commands.scn"));
    Agent agent;
    ASSERT_EQ(agent.run("REQ=RC"), msg("00", "Reader Connect !"));
    EXPECT_TRUE(agent.io.PexaPosV().Connected());

    EXPECT_EQ(agent.run("REQ=FR"), msg("00", "Port Close !"));
    // The clean-up's reset left it closed; the flag is cleared for the next request.
    EXPECT_FALSE(agent.io.PexaPosV().Connected());
    EXPECT_FALSE(agent.proc.PortReleased());

    EXPECT_EQ(agent.run("REQ=CK"), msg("00", "SIMTRM01 READY"));
    EXPECT_TRUE(agent.io.PexaPosV().Connected());
}

TEST_F(DeviceCommands, LineFaultsGiveTheirRepliesAndNeverHang)
{
    Sim sim;
    ASSERT_TRUE(sim.start("device-faults.scn"));
    Agent agent;
    const struct
    {
        const char* what;
        const char* request;
        std::string reply;
    } cases[] = {
        {"bad CRC, sent again after the NAK", "REQ=CK", msg("00", "SIMTRM01 READY")},
        {"lost ACK", "REQ=CM^^FD^00^00^CD", msg("00", "CMD Send Fail !")},
        {"NAK", "REQ=CM^^F8^00^00^", msg("00", "CMD Send Fail !")},
        {"frame cut in the middle", "REQ=RC", msg("01", "Reader Not Connect ! ")},
        {"reader check never answered", "REQ=CK", msg("01", "Reader Not Connect !")},
        {"slot status never answered", "REQ=CS", msg("01", "Card is not Pluged in !")},
        {"raw command never answered", "REQ=CR^^E2^00^00^^1", msg("01", "Data Not Recieved From Device !")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(agent.run(c.request), c.reply);
        EXPECT_LT(t.elapsed(), 10000); // bounded by the command's own wait, never a hang
        // A cut frame is dropped by the frame timer before the next request.
        // Its timer's expiry is a timer event, the rest of a frame a socket
        // event of the serial port.
        device::TPexaPosV& pos = agent.io.PexaPosV();
        ASSERT_TRUE(EventWait()
                        .onEvent(QCoreApplication::instance(), QEvent::Timer)
                        .onEvent(QCoreApplication::instance(), QEvent::SockAct)
                        .until(
                            [&] {
                                return !pos.frameTimerActive() &&
                                       pos.receiver().state() == device::RxState::Idle;
                            },
                            3000));
    }
    EXPECT_TRUE(agent.io.PexaPosV().Connected());

    // The terminal is gone altogether.
    sim.stop();
    EXPECT_EQ(agent.run("REQ=RC"), msg("01", "Reader Not Connect ! "));
    EXPECT_EQ(agent.run("REQ=CM^^C3^00^00^"), msg("00", "CMD Send Fail !"));
    EXPECT_EQ(agent.run("REQ=CR^^C3^00^00^^1"), msg("01", "Data Not Recieved From Device !"));
}

TEST_F(DeviceCommands, ATerminalUnpluggedAndPluggedInAgainIsFoundAgain)
{
    Agent agent;
    {
        Sim first;
        ASSERT_TRUE(first.start("device-commands.scn"));
        ASSERT_EQ(agent.run("REQ=CK"), msg("00", "SIMTRM01 READY"));
    } // unplugged: the device behind COM7 is gone
    EXPECT_EQ(agent.run("REQ=CK"), msg("01", "Reader Not Connect !"));
    Sim second;
    ASSERT_TRUE(second.start("device-commands.scn"));
    EXPECT_EQ(agent.run("REQ=CK"), msg("00", "SIMTRM01 READY"));
    EXPECT_EQ(agent.run("REQ=RC"), msg("00", "Reader Connect !"));
    EXPECT_NE(readFile(agent.io.PexaPosV().mainLogPath()).find("[Port Lost]"), std::string::npos);
}

TEST_F(DeviceCommands, ATerminalTakenOffItsComLinkIsNotTalkedToAnyMore)
{
    // Another device behind COM7 answers the reader check in its own words.
    const std::string other = root() + "/other-terminal.scn";
    {
        QFile f(QString::fromStdString(other));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("on cmd=FB gcd=11 jcd=32\n  reply cmd=FB gcd=11 jcd=32 rcd=00 data=\"OTHER READY\"\nend\n"
                "on cmd=F6\nend\n");
    }
    Agent agent;
    Sim first;
    ASSERT_TRUE(first.start("device-commands.scn"));
    ASSERT_EQ(agent.run("REQ=CK"), msg("00", "SIMTRM01 READY"));
    // The link goes while the first device stays alive on its own.
    const std::string link = platform::com::linkPath(kPort);
    ASSERT_TRUE(QFile::remove(QString::fromStdString(link)));
    EXPECT_EQ(agent.run("REQ=CK"), msg("01", "Reader Not Connect !"));
    EXPECT_FALSE(agent.io.PexaPosV().Connected());
    // A device linked as COM7 again is the one the next request talks to.
    Sim second;
    ASSERT_TRUE(second.start(other));
    EXPECT_EQ(agent.run("REQ=CK"), msg("00", "OTHER READY"));
}

TEST_F(DeviceCommands, AReplyThatComesAfterItsWaitNeverAnswersTheNextCommand)
{
    Sim sim;
    ASSERT_TRUE(sim.start("late-reply.scn"));
    Agent agent;
    // The reader check gives up after 1.5 s; its answer comes 0.5 s later,
    // while the next command (without the device-command tag, so any reply
    // would do) is on its way.
    EXPECT_EQ(agent.run("REQ=CK"), msg("01", "Reader Not Connect !"));
    EXPECT_EQ(agent.run("REQ=CR^^FB^11^40^^3"),
              "({'SUC':'00','CMD':'FB','GCD':'11','JCD':'40','RCD':'00','RDATA':'FORTY',"
              "'RHEXDATA':'$464F525459'})");
    EXPECT_NE(readFile(agent.io.PexaPosV().mainLogPath()).find("[Late Reply Dropped]"), std::string::npos);
}

TEST_F(DeviceCommands, PrintRequestsGoToThePrintQueue)
{
    Agent agent;
    EventWait printed;
    agent.jobs.wakeOnJob(printed.waker());
    EXPECT_EQ(agent.run("REQ=EPreceipt line\r\n(SIGN)\r\nend&IGNORED"), msg("00", "Print OK !"));
    ASSERT_TRUE(printed.until([&] { return agent.jobs.count() == 1; }, 3000));
    EXPECT_EQ(agent.jobs.jobs[0], "receipt line\r\n(SIGN)\r\nend");

    // With a signature key: the stored signature is decrypted, written as a
    // bitmap, turned into printer rows and put where "(SIGN)" stands.
    const std::string key = "SIMTID01261213000001261213000001";
    config::GV().insertDB_Sign(key, common::BytesToHex("SIGNATURE-DATA-0123456789"));
    std::string bmpSeen;
    std::string keySeen;
    device::PexaApi api;
    api.DecryptDSC = [&](std::string_view k, std::string_view data, std::string& out, const std::string&) {
        keySeen = k;
        out = "BM" + std::string(60, 'h') + std::string(1024, '\x0F');
        return data == "SIGNATURE-DATA-0123456789" ? 1086 : -1;
    };
    api.Bmp2RowData = [&](const std::string& file, std::string& raster, const std::string& folder) {
        bmpSeen = readFile(folder + "/" + file);
        raster = "$";
        for (int i = 0; i < 1024; ++i)
            raster += i % 2 ? "FF" : "00";
        return static_cast<int>(raster.size());
    };
    agent.io.PexaPosV().setPexaApi(api);
    EXPECT_EQ(agent.run("REQ=EPtop\r\n(SIGN)\r\nbottom&SEED=" + key), msg("00", "Sign Print OK !"));
    ASSERT_TRUE(printed.until([&] { return agent.jobs.count() == 2; }, 3000));
    EXPECT_EQ(keySeen, key);
    EXPECT_EQ(bmpSeen.size(), 1086u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(root() + "/home/sign.bmp")));
    std::string image = std::string("\x1D\x76\x30\x33\x10\x00\x40\x00", 8);
    for (int i = 0; i < 1024; ++i)
        image += i % 2 ? '\xFF' : '\0';
    EXPECT_EQ(agent.jobs.jobs[1], "top\r\n" + image + "\r\nbottom");
}

TEST_F(DeviceCommands, ThePosCancelEndsAWaitingCommand)
{
    Sim sim;
    ASSERT_TRUE(sim.start("device-faults.scn"));
    Agent agent;
    // A raw command the terminal never answers, with a 30-second wait: the
    // POS's cancel request (from a socket worker) ends it.
    std::thread pos([&agent] {
        while (!agent.proc.Busy())
            std::this_thread::yield();
        agent.proc.RequestCancel();
    });
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(agent.run("REQ=CR^^E2^00^00^^30"), msg("01", "Data Not Recieved From Device !"));
    pos.join();
    EXPECT_LT(t.elapsed(), 10000);
}

TEST_F(DeviceCommands, ReceiptsPrintThroughTheTerminalsPassThrough)
{
    // The printing thread on the pass-through channel of the device I/O
    // module, the terminal behind the reader gateway.
    Sim sim;
    ASSERT_TRUE(sim.start("device-commands.scn", {QStringLiteral("--gateway")}, false));
    config::GV().Setup().Write()->PAD_YN = "N";
    device::TIODM io(nullptr, true, false);
    io.PexaPosV().setUseDevice(device::TPexaPosV::kRouteGateway);
    print::TPRTDM printer(&io);
    printer.setLog([](const std::string&) {});
    printer.Start(print::PrintSettings{"N", "N", "0", "", "0", ""});
    transaction::DeviceContext ctx;
    ctx.io = &io;
    ctx.printer = &printer;
    const std::string job = "$1,000 won\r\n\x1DV\x01";
    EXPECT_EQ(transaction::HandleEP(transaction::DeviceRequest::FromBody("EP" + job), ctx),
              msg("00", "Print OK !"));
    ASSERT_TRUE(platform::testutil::waitForFiles(
        {sim.capturePath("print-001.bin")}, [&] { return sim.capture("print-001.bin") == job; }, 5000))
        << sim.log();
    printer.Stop();
}

#if defined(HAVE_LIBPEXA) && defined(PEXAHOST_BIN)
TEST_F(DeviceCommands, KeyDownloadThroughTheLibraryAndThePexaHost)
{
    // The host, its CA handed to the library's folder.
    const std::string libDir = root() + "/home/VAN/PEXA";
    QDir().mkpath(QString::fromStdString(libDir));
    QProcess host;
    host.start(QStringLiteral(PEXAHOST_BIN),
               {QStringLiteral("--dir"), QString::fromStdString(root() + "/pexahost"),
                QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--download-port"),
                QStringLiteral("0"), QStringLiteral("--export-ca"),
                QString::fromStdString(libDir + "/ca.pem"), QStringLiteral("--exit-after"),
                QStringLiteral("60")});
    ASSERT_TRUE(host.waitForStarted(5000));
    std::string out;
    ASSERT_TRUE(EventWait()
                    .on(&host, &QProcess::readyReadStandardOutput)
                    .on(&host, &QProcess::finished)
                    .until(
                        [&] {
                            out += host.readAllStandardOutput().toStdString();
                            return out.find("listening download") != std::string::npos;
                        },
                        10000))
        << out;
    const size_t at = out.find("listening approval 127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    const std::string port = out.substr(at + 29, out.find('\n', at) - at - 29);

    Sim sim;
    ASSERT_TRUE(sim.start("key-download.scn"));
    {
        auto s = config::GV().Setup().Write();
        s->PAD_YN = "Y";
        s->PAD_PORT = std::to_string(kPort);
        s->PAD_SPEED = "115200";
    }
    {
        auto shop = config::GV().Vans().Write();
        (*shop)[1].TID = "1000000001";
        (*shop)[1].VAN_IP = "127.0.0.1";
        (*shop)[1].VAN_PORT = port;
        (*shop)[1].TCP_YN = "Y";
    }
    device::TIODM io(nullptr, false, true);
    ASSERT_TRUE(io.PexaPosV().pexaApi().Approval);
    io.PexaPosV().setEventSpacingMs(0);
    std::vector<std::string> shown;
    EventWait download;
    io.ShowMessage = [&shown, wake = download.waker()](const std::string& text) {
        shown.push_back(text);
        wake();
    };
    io.Reset();
    ASSERT_TRUE(io.PexaPosV().Connected());

    std::string error;
    ASSERT_EQ(io.ReqCmd(0xD3, 0, error, {}, 0), 0) << error;
    ASSERT_TRUE(download.until([&] { return !shown.empty(); }, 20000));
    EXPECT_EQ(shown.back(), cp("다운로드 되었습니다.")) << io.PexaPosV().ErrMsg();
    EXPECT_TRUE(waitForFileContaining(sim.logPath(), "REQ F1", 3000)) << sim.log();
    const std::string answer = io.PexaPosV().ResMSg();
    EXPECT_NE(answer.find("R07=0000"), std::string::npos);
    // The key data never reaches the component's log.
    const size_t r13 = answer.find("R13=");
    ASSERT_NE(r13, std::string::npos);
    const std::string key = answer.substr(r13 + 4, answer.find(';', r13) - r13 - 4);
    ASSERT_GE(key.size(), 16u);
    EXPECT_EQ(readFile(io.PexaPosV().mainLogPath()).find(key), std::string::npos);
    host.terminate();
    host.waitForFinished(5000);
}
#endif

#ifdef HAVE_LIBPEXA
TEST_F(DeviceCommands, SignedReceiptWithTheLibrarysConversions)
{
    // A pad signature as the library protects it: one black line across row 20
    // of the 128 x 64 bitmap (rows stored bottom-up, 0 = black).
    std::string bmp = "BM";
    const auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            bmp.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le(1086, 4), le(0, 4), le(62, 4), le(40, 4), le(128, 4), le(64, 4), le(1, 2), le(1, 2), le(0, 4);
    le(1024, 4), le(2835, 4), le(2835, 4), le(2, 4), le(0, 4), le(0, 4), le(0x00FFFFFF, 4);
    for (int row = 0; row < 64; ++row)
        bmp.append(16, row == 63 - 20 ? '\0' : '\xFF');
    ASSERT_EQ(bmp.size(), 1086u);

    Agent agent;
    device::TPexaPosV& pos = agent.io.PexaPosV();
    ASSERT_TRUE(pos.LoadDll("./Pexa.Dll"));
    const std::string key = "SIMTID01261213000003261213000003";
    std::string signData;
    ASSERT_GT(pos.pexaApi().EncryptDSC("DJ", key, bmp, signData, pos.baseFolder()), 22);
    config::GV().insertDB_Sign(key, common::BytesToHex(signData));

    EventWait printed;
    agent.jobs.wakeOnJob(printed.waker());
    EXPECT_EQ(agent.run("REQ=EP(SIGN)\r\nthank you&SEED=" + key), msg("00", "Sign Print OK !"));
    ASSERT_TRUE(printed.until([&] { return agent.jobs.count() == 1; }, 3000));
    const std::string job = agent.jobs.jobs[0];
    ASSERT_EQ(job.size(), 8u + 1024u + 11u);
    EXPECT_EQ(job.substr(0, 8), std::string("\x1D\x76\x30\x33\x10\x00\x40\x00", 8));
    EXPECT_EQ(job.substr(8 + 20 * 16, 16), std::string(16, '\xFF')); // the line, top row 20
    EXPECT_EQ(std::count(job.begin() + 8, job.begin() + 8 + 1024, '\0'), 1024 - 16);
    EXPECT_EQ(job.substr(8 + 1024), "\r\nthank you");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(root() + "/home/sign.bmp")));
}
#endif

TEST_F(DeviceCommands, PadSignatureIsStoredWhenItArrives)
{
    // The signature pad session of the terminal simulator: the request, pen
    // packets, the signature record; the device I/O module stores it.
    devicetest::TerminalSim sim;
    ASSERT_TRUE(sim.start(SIM_SCENARIO_DIR "/signature.scn"));
    Agent agent;
    device::PexaApi api;
    api.DecryptDSC = [](std::string_view, std::string_view data, std::string& out, const std::string&) {
        out = "BM" + std::string(1084, '\0');
        return data.size() >= 20 ? 1086 : -1;
    };
    agent.io.PexaPosV().setPexaApi(api);
    agent.io.Reset();
    EventWait replies; // woken by each reply the module stores
    agent.io.SetStoredListener(replies.waker());
    std::string error;
    ASSERT_EQ(agent.io.ReqSignA(2, "SIMTID01", error, cp("서명해 주세요"), "#01", 1000), 0) << error;
    ASSERT_TRUE(replies.until([&] { return agent.io.StoredReply().cmd == 0xA7; }, 5000)) << sim.log();
    agent.io.SetStoredListener({});
    EXPECT_EQ(agent.io.StoredReply().rcd, 0);
    const std::string key = "SIMTID01261213000000261213000000";
    EXPECT_EQ(agent.io.LastSignKey(), key);
    const auto stored = config::GV().SelectDB_Sign(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "0102030405060708090A0B0C0D0E0F101112131415161718");
    // The request: pad type 2, "1", the size, ..., screen code "#01" and the message
    // (the simulator's log masks digit runs).
    const std::string log = sim.log();
    EXPECT_NE(log.find("RX frame 02004704AA3231303330"), std::string::npos) << log;
    EXPECT_NE(log.find(common::BytesToHex("#01" + cp("서명해 주세요"))), std::string::npos) << log;
}
