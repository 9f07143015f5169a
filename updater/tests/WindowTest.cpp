// The updater's window, offscreen: its texts, the close button and the
// progress bar fed by a real download and unpacking (Python's http.server).

#include <filesystem>
#include <memory>

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "UpdaterWindow.h"
#include "platform_testutil.h"
#include "support/UpdaterTestSupport.h"
#include "updater/Updater.h"

namespace {

namespace fs = std::filesystem;
using updater::testing::readFile;
using updater::testing::writeFile;

// Each test gets a fresh temporary environment. The updater works in an "updater" folder inside
// it, where update.ini is read and the archive is unpacked.
class UpdaterWindowTest : public ::testing::Test
{
protected:
    // A widget test needs exactly one QApplication per process, so it is created once and reused
    // across the suite. argc and argv are static because QApplication keeps referring to them for
    // its whole life.
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "updater_window_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance())
            new QApplication(argc, argv);
    }

    void SetUp() override { m_folder = m_env.path("updater"); }

    // Writes update.ini with CRLF line endings. extra goes right after the section header, so a
    // caller can add keys such as IMGFILE=. EXENAME is a shell command that creates the "started"
    // file, which lets a test see that the application was launched again.
    void writeIni(const std::string& host, const std::string& extra = {})
    {
        writeFile(m_folder + "/update.ini",
                  "[UPDATE]\r\n" + extra + "APPNAME=Shop\r\nEXENAME=/bin/sh -c \"echo started > " +
                      m_env.path("started") + "\"\r\nVER=1.0\r\nDEF=1.0\r\nFtpHost=" + host +
                      "\r\nFtpDir=//shop\r\n");
    }

    // waitMs is the pause between internet checks. A large value such as 60000 keeps a second
    // check from happening during a test.
    std::unique_ptr<updater::Updater> makeUpdater(int waitMs)
    {
        updater::UpdaterOptions options;
        options.folder = QString::fromStdString(m_folder);
        options.waitIntervalMs = waitMs;
        return std::make_unique<updater::Updater>(options);
    }

    platform::testutil::TempEnv m_env;
    std::string m_folder;
};

TEST_F(UpdaterWindowTest, WaitsForTheInternetAndTheCloseButtonEndsTheRun)
{
    // Nothing listens on port 1 of the loopback address, so each check fails without waiting for a
    // timeout.
    writeIni("127.0.0.1:1"); // refused at once
    auto updater = makeUpdater(200);
    updater::UpdaterWindow window(updater.get());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Shop Upgrade"));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window.titleLabel()->text(), QStringLiteral("Tarnel UPGRADE"));
    EXPECT_EQ(window.closeButton()->text(), QStringLiteral("닫 기"));
    window.show();
    // The bar stays hidden until a download begins.
    EXPECT_FALSE(window.progressBar()->isVisible());

    QSignalSpy done(&window, &updater::UpdaterWindow::done);
    QSignalSpy titles(updater.get(), &updater::Updater::titleChanged);
    updater->start();
    EXPECT_EQ(window.titleLabel()->text(), QStringLiteral("실행중인 프로그램을 종료 합니다."));
    // The first check failed; the wait runs on a timer and the window keeps answering.
    const QString waiting = QStringLiteral("인터넷 접속을 기다립니다 - 120 초");
    // Each titleChanged wait spins the event loop, and that is what drives the updater's timer.
    // The loop stops when the waiting text appears, or when 5 s pass without a new title.
    while (window.titleLabel()->text() != waiting && titles.wait(5000)) {
    }
    ASSERT_EQ(window.titleLabel()->text(), waiting) << window.titleLabel()->text().toStdString();
    EXPECT_TRUE(done.isEmpty());

    QTest::mouseClick(window.closeButton(), Qt::LeftButton);
    // The click may already have emitted done synchronously, so the spy is checked before waiting.
    ASSERT_TRUE(!done.isEmpty() || done.wait(5000));
    EXPECT_EQ(done.first().first().toInt(), static_cast<int>(updater::Outcome::Closed));
    // The application is started again.
    const std::string started = m_env.path("started");
    // Closing from the wait still ends with the EXENAME command, so the file appears.
    EXPECT_TRUE(platform::testutil::waitForFiles(
        {started}, [&] { return fs::exists(started); }, 5000));
}

// An existing image becomes the window's palette texture, scaled to the window size. A missing
// file leaves autoFillBackground off. start() is not called here.
TEST_F(UpdaterWindowTest, ThePictureIsTheBackgroundWhenItExists)
{
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(QColor(10, 200, 30));
    fs::create_directories(m_folder);
    ASSERT_TRUE(picture.save(QString::fromStdString(m_folder + "/back.png")));
    for (const char* file : {"back.png", "missing.png"}) {
        SCOPED_TRACE(file);
        writeIni("127.0.0.1:1", std::string("IMGFILE=") + file + "\r\n");
        auto updater = makeUpdater(60000);
        updater::UpdaterWindow window(updater.get());
        const bool exists = std::string(file) == "back.png";
        EXPECT_EQ(window.autoFillBackground(), exists);
        if (exists) {
            const QImage shown = window.palette().brush(QPalette::Window).textureImage();
            ASSERT_FALSE(shown.isNull());
            EXPECT_EQ(shown.size(), window.size());
            EXPECT_EQ(QColor(shown.pixel(5, 5)), QColor(10, 200, 30));
        }
    }
}

// With waitCount 3 and 5 ms pauses the run gives up quickly. The countdown starts at waitCount ×
// 10 seconds and drops by ten per check: 30, 20, 10.
TEST_F(UpdaterWindowTest, TheWaitCountsDownInTens)
{
    writeIni("127.0.0.1:1");
    updater::UpdaterOptions options;
    options.folder = QString::fromStdString(m_folder);
    options.waitIntervalMs = 5;
    options.waitCount = 3;
    updater::Updater updater(options);
    updater::UpdaterWindow window(&updater);
    QSignalSpy titles(&updater, &updater::Updater::titleChanged);
    QSignalSpy done(&window, &updater::UpdaterWindow::done);
    QSignalSpy finished(&updater, &updater::Updater::finished);
    updater.start();
    // isFinished() covers a run that ended before the spy could wait.
    ASSERT_TRUE(updater.isFinished() || finished.wait(5000));
    QStringList shown;
    for (const auto& t : titles)
        shown << t.first().toString();
    EXPECT_EQ(shown, (QStringList{QStringLiteral("실행중인 프로그램을 종료 합니다."),
                                  QStringLiteral("인터넷 접속을 기다립니다 - 30 초"),
                                  QStringLiteral("인터넷 접속을 기다립니다 - 20 초"),
                                  QStringLiteral("인터넷 접속을 기다립니다 - 10 초")}));
    // A failed run leaves its reason on screen until closed.
    EXPECT_TRUE(window.reasonLabel()->text().contains(QStringLiteral("after 3 checks")));
    EXPECT_TRUE(done.isEmpty());
    QTest::mouseClick(window.closeButton(), Qt::LeftButton);
    // A failed run does not emit done by itself. done comes only from the close click, once.
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done.first().first().toInt(), static_cast<int>(updater::Outcome::NoInternet));
}

TEST_F(UpdaterWindowTest, TheProgressBarFollowsTheDownloadAndTheUnpacking)
{
    const std::string shop = m_env.path("www/PCUPGRADE/shop");
    // 3 << 20 = 3,145,728 pseudo-random bytes from a linear congruential generator, keeping the
    // top byte of each state. Such data barely compresses, so the archive stays large and the
    // download reports progress in several steps.
    std::string noise(3 << 20, '\0');
    uint32_t x = 7;
    for (char& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    fs::create_directories(shop);
    updater::testing::makeZip(shop + "/v1.1.zip", {{"app.txt", "1.1"}, {"data.bin", noise}});
    const std::string zipBytes = readFile(shop + "/v1.1.zip");
    // Version.ini sends version 1.0 to 1.1 in v1.1.zip, at the FtpDir path under the served www
    // folder.
    writeFile(shop + "/Version.ini", "[1.0]\r\nVER=1.1\r\nDEF=1.0\r\nZIP=v1.1.zip\r\n");

    // Port 0 lets the server pick a free port. -u unbuffers its output, so the startup line naming
    // the port can be read at once.
    platform::testutil::Child server({PYTHON3_BIN, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                      "--directory", m_env.path("www")});
    const std::string line = server.readLine(20000);
    const auto at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << line;
    // The port follows the six characters of " port ". stoi stops at the first non-digit after it.
    writeIni("127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 6))));

    auto updater = makeUpdater(60000);
    updater::UpdaterWindow window(updater.get());
    window.show();
    QSignalSpy progress(updater.get(), &updater::Updater::progressChanged);
    QSignalSpy titles(updater.get(), &updater::Updater::titleChanged);
    QList<int> bar;
    // Collects every value the bar takes, so the test can check that 1000 was reached at some
    // point.
    QObject::connect(window.progressBar(), &QProgressBar::valueChanged, [&](int v) { bar << v; });
    QSignalSpy done(&window, &updater::UpdaterWindow::done);
    updater->start();
    ASSERT_TRUE(!done.isEmpty() || done.wait(30000));
    EXPECT_EQ(done.first().first().toInt(), static_cast<int>(updater::Outcome::Done));
    EXPECT_TRUE(window.progressBar()->isVisible());
    EXPECT_EQ(window.progressBar()->value(), window.progressBar()->maximum());
    EXPECT_EQ(readFile(m_folder + "/data.bin").size(), noise.size());

    // Two stages, each from its start to its whole: the archive's bytes, then the unpacked bytes.
    QList<qint64> maxima;
    // Consecutive signals with the same total collapse into one entry, giving one total per stage.
    for (const auto& p : progress)
        if (maxima.isEmpty() || maxima.last() != p.at(1).toLongLong())
            maxima << p.at(1).toLongLong();
    // The unpacked total is the two entries' sizes: the noise plus the 3 bytes of "1.1" in
    // app.txt.
    EXPECT_EQ(maxima, (QList<qint64>{qint64(zipBytes.size()), qint64(noise.size() + 3)}));
    EXPECT_GT(progress.size(), 4);
    EXPECT_TRUE(bar.contains(1000));
    QStringList shown;
    for (const auto& t : titles)
        shown << t.first().toString();
    EXPECT_TRUE(shown.contains(QStringLiteral("신규 프로그램 수신 중 ..")));
    EXPECT_TRUE(shown.contains(QStringLiteral("수신자료 압축해제 ..")));
    EXPECT_TRUE(shown.contains(QStringLiteral("프로그램 Update 완료 !!.")));
}

} // namespace
