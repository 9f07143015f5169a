// The firmware upgrade end to end: the download from fwserver (with its
// faults) and the writing to terminal-sim's loader.

#include "TestSupport.h"

#include "readergate/Firmware.h"
#include "readergate/Upgrader.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace readergate;

namespace {

// A firmware image that is no multiple of the block or packet size.
std::string testImage(size_t size)
{
    // Builds the bytes from a fixed seed with a linear congruential step, so every call with the
    // same size returns the same image; each byte is bits 16 to 23 of the running value.
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// Runs one fwserver child for a test. It passes the image path and a 60 second lifetime, and it
// gives no --port, so fwserver listens on a port the system picks.
struct Server
{
    rgtest::Child child;
    int port = 0;
    bool start(const std::string& image, QStringList extra)
    {
        QStringList args = {QStringLiteral("--image"), QString::fromStdString(image),
                            QStringLiteral("--max-seconds"), QStringLiteral("60")};
        args << extra;
        if (!child.start(QStringLiteral(FWSERVER), args))
            return false;
        // The READY word is the port fwserver read back with getsockname. std::stoi throws if that
        // word is not a number.
        port = std::stoi(child.readyWord());
        return port > 0;
    }
};

// Describes the same reader identity for every download, toward the loopback server. The timeouts
// are short so each fault case fails within a few seconds; the slow case below relies on its 2500
// ms delay exceeding the 2000 ms answer timeout.
DownloadRequest requestFor(int port, const std::string& target)
{
    DownloadRequest rq;
    rq.host = "127.0.0.1";
    rq.port = port;
    rq.serial = "SIM000000001";
    rq.model = "417R0006";
    rq.tid = "A1B2C3D4";
    rq.target = target;
    rq.greetingTimeoutMs = 2000;
    rq.answerTimeoutMs = 2000;
    rq.blockTimeoutMs = 1500;
    return rq;
}

} // namespace

TEST(Download, CompleteImageReplacesTheFile)
{
    const std::string home = rgtest::freshHome("dl-ok");
    // With 1024-byte blocks, 2600 bytes become ceil(2600/1024) = 3 blocks (1024, 1024 and 552),
    // which is why total, blocks and the progress count are all 3.
    const std::string image = testImage(2600);
    rgtest::writeFile(home + "/image.bin", image);
    // An existing file with other content shows that the download really replaces it.
    rgtest::writeFile(home + "/UPGRADE.BIN", "OLD");
    Server server;
    ASSERT_TRUE(server.start(home + "/image.bin", {QStringLiteral("--block-size"), QStringLiteral("1024")}));
    int progressCalls = 0;
    DownloadRequest rq = requestFor(server.port, home + "/UPGRADE.BIN");
    rq.progress = [&](int done, int total) {
        ++progressCalls;
        EXPECT_EQ(total, 3);
        EXPECT_LE(done, total);
    };
    const DownloadResult r = DownloadFirmware(rq);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.blocks, 3);
    EXPECT_EQ(progressCalls, 3);
    EXPECT_EQ(rgtest::readFile(home + "/UPGRADE.BIN"), image);
    // A successful download must not leave its .part file behind.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(home + "/UPGRADE.BIN.part")));
}

// Every case starts its own server with 512-byte blocks, so 2600 bytes give 6 blocks (5 x 512 +
// 40). fwserver strikes the middle block, index 6 / 2 = 3, for early-close, short-block and
// bad-block-lrc.
TEST(Download, EveryServerFaultKeepsTheOldFileAndFails)
{
    struct Case
    {
        const char* name;
        QStringList args;
        const char* message; // expected status text, or nullptr for any
        bool answered;
    };
    // answered is expected false only where no count answer can arrive in time. nak-greeting never
    // gets that far. In slow, the 2500 ms pause comes before the answer and exceeds the 2000 ms
    // answer timeout. no-firmware does answer, with "0000" and the given text.
    const Case cases[] = {
        {"early-close", {QStringLiteral("--fault"), QStringLiteral("early-close")}, nullptr, true},
        {"short-block", {QStringLiteral("--fault"), QStringLiteral("short-block")}, nullptr, true},
        {"wrong-count", {QStringLiteral("--fault"), QStringLiteral("wrong-count")}, nullptr, true},
        {"bad-block-lrc", {QStringLiteral("--fault"), QStringLiteral("bad-block-lrc")}, nullptr, true},
        {"slow",
         {QStringLiteral("--fault"), QStringLiteral("slow"), QStringLiteral("--delay-ms"),
          QStringLiteral("2500")},
         nullptr,
         false},
        {"nak-greeting",
         {QStringLiteral("--fault"), QStringLiteral("nak-greeting")},
         "업그레이드 서버 NAK 수신 !",
         false},
        {"no-firmware",
         {QStringLiteral("--fault"), QStringLiteral("no-firmware"), QStringLiteral("--no-firmware-text"),
          QStringLiteral("NO UPDATE")},
         "NO UPDATE",
         true},
    };
    const std::string image = testImage(2600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate folder per case keeps one case's files from affecting the next.
        const std::string home = rgtest::freshHome(std::string("dl-") + c.name);
        rgtest::writeFile(home + "/image.bin", image);
        rgtest::writeFile(home + "/UPGRADE.BIN", "OLD");
        Server server;
        QStringList args = c.args;
        args << QStringLiteral("--block-size") << QStringLiteral("512");
        ASSERT_TRUE(server.start(home + "/image.bin", args));
        const DownloadResult r = DownloadFirmware(requestFor(server.port, home + "/UPGRADE.BIN"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.answered, c.answered);
        if (c.message) {
            EXPECT_EQ(r.message, c.message);
        }
        // When a case accepts any text, the text must still be non-empty.
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(rgtest::readFile(home + "/UPGRADE.BIN"), "OLD");
        EXPECT_FALSE(QFile::exists(QString::fromStdString(home + "/UPGRADE.BIN.part")));
    }
}

TEST(Download, NoServerAddressFailsWithTheConnectionMessage)
{
    // No server is started. The host is cleared, and the result must carry the connection error
    // text.
    DownloadRequest rq = requestFor(6884, rgtest::tempRoot() + "/none.bin");
    rq.host.clear();
    const DownloadResult r = DownloadFirmware(rq);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, " 서버 접속 에러");
}

// Each test takes its own COM number from a static counter starting at 60, so simulator ports and
// folders stay distinct within one test process.
class Loader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static int next = 60;
        m_com = next++;
        m_home = rgtest::freshHome("loader" + std::to_string(m_com));
    }
    bool startReader(QStringList extra = {})
    {
        // --loader makes terminal-sim keep what its loader receives in saved.bin, which the tests
        // read back.
        QStringList args = {QStringLiteral("--loader"), QString::fromStdString(m_home + "/saved.bin")};
        args << extra;
        return rgtest::startTerminal(m_sim, m_com, "reader.scn", m_home + "/sim.log", args);
    }
    // Runs the upgrader to its end; returns its final text.
    std::pair<bool, QString> upgrade(const std::string& image)
    {
        Upgrader::Options o;
        o.answerTimeoutMs = 2000;
        o.finalTimeoutMs = 3000;
        // Upgrader takes the image bytes, the COM number, the baud rate and the options.
        Upgrader up(image, m_com, 57600, o);
        QSignalSpy done(&up, &Upgrader::finished);
        QSignalSpy progress(&up, &Upgrader::progress);
        up.start();
        // The finished signal is expected exactly once. Its first argument is success and its
        // second is the final text.
        EXPECT_TRUE(rgtest::waitFor([&] { return done.count() == 1; }, 20000));
        if (done.isEmpty())
            return {false, QString()};
        if (done[0][0].toBool()) {
            // On success, the last progress value equals the image length, so progress counts
            // bytes.
            EXPECT_EQ(progress.last()[0].toInt(), static_cast<int>(image.size()));
        }
        return {done[0][0].toBool(), done[0][1].toString()};
    }
    int m_com = 0;
    std::string m_home;
    rgtest::Child m_sim;
};

TEST_F(Loader, FullImageArrivesInTheReaderByteForByte)
{
    ASSERT_TRUE(startReader());
    const std::string image = testImage(2600);
    const auto [ok, text] = upgrade(image);
    EXPECT_TRUE(ok) << text.toStdString();
    EXPECT_EQ(text, QStringLiteral("FIRMWARE UPGRADE SUCCESS"));
    // The loader keeps whole packets: the image, then 0xFF up to the next 256 bytes.
    const std::string saved = rgtest::readFile(m_home + "/saved.bin");
    // 2600 bytes round up to whole 256-byte packets: 11 x 256 = 2816.
    ASSERT_EQ(saved.size(), 2816u);
    EXPECT_EQ(saved.substr(0, image.size()), image);
    // The last 2816 - 2600 = 216 bytes are the 0xFF fill.
    EXPECT_EQ(saved.substr(image.size()), std::string(2816 - image.size(), '\xFF'));
}

TEST_F(Loader, ImageOfWholePacketsIsIdentical)
{
    ASSERT_TRUE(startReader());
    // 512 bytes are exactly two 256-byte packets, so saved.bin has no fill. The simulator's log is
    // expected to report 2 blocks.
    const std::string image = testImage(512);
    EXPECT_TRUE(upgrade(image).first);
    EXPECT_EQ(rgtest::readFile(m_home + "/saved.bin"), image);
    EXPECT_NE(rgtest::readFile(m_home + "/sim.log").find("loader end 2 blocks"), std::string::npos);
}

TEST_F(Loader, VerifyErrorOfTheLoaderFailsTheUpgrade)
{
    ASSERT_TRUE(startReader({QStringLiteral("--loader-verify-error"), QStringLiteral("1")}));
    const auto [ok, text] = upgrade(testImage(1024));
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, QStringLiteral("VerifyErr"));
    // After a verify error, the loader leaves no saved.bin behind.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_home + "/saved.bin")));
}

TEST_F(Loader, NoPortNoUpgrade)
{
    // No simulator listens on COM 250, so opening fails. finished is checked right after start()
    // without waiting, which means this failure is reported synchronously.
    Upgrader up(testImage(256), 250, 57600, {});
    QSignalSpy done(&up, &Upgrader::finished);
    up.start();
    ASSERT_EQ(done.count(), 1);
    EXPECT_EQ(done[0][1].toString(), QStringLiteral("PORT OPEN ERR !"));
}
