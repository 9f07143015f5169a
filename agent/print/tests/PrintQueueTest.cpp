/*
 * Checks ChooseChannel and SplitBlocks directly, then runs TPRTDM end to end against a
 * FakeTerminal and pseudo-terminal printers. The fixture sets PEXA_COMDIR to a temporary
 * directory, where PtyPrinter places its COM<n> links. It also sets short timings, captures log
 * lines, and records each OnJobDone result under m_logLock so tests can wait for a bounded time.
 * Each test Starts the printer, pushes jobs, waits for results and received bytes, and calls Stop
 * before reading the fake's job list, so the joined printing thread no longer writes to it.
 */
#include "print/TPRTDM.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using print::Channel;
using print::PrintSettings;
using print::TPRTDM;

namespace {

// The terminal as the printing thread sees it, recording what it is asked.
class FakeTerminal final : public print::TerminalPrinterChannel
{
public:
    // open starts true and nothing sets it back, so at most one close is counted per fixture.
    bool TerminalPortOpen() override { return open; }
    void CloseTerminalPort() override
    {
        open = false;
        ++closes;
    }
    int PassThrough(const std::string& job) override
    {
        // Written on the printing thread, so the list is guarded.
        std::lock_guard<std::mutex> g(lock);
        jobs.push_back(job);
        return 0;
    }
    std::atomic<bool> open{true};
    std::atomic<int> closes{0};
    std::mutex lock;
    std::vector<std::string> jobs;
};

// A pseudo-terminal linked as COM<n>; the test reads what the printer would get.
class PtyPrinter final
{
public:
    PtyPrinter(const std::string& comDir, int n)
    {
        // On failure ok stays false and no reader thread starts.
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            return;
        termios tio{};
        tcgetattr(m_slave, &tio);
        // Raw mode on the slave keeps the bytes, "\r\n" included, exactly as the printer thread
        // writes them.
        cfmakeraw(&tio);
        tcsetattr(m_slave, TCSANOW, &tio);
        // Non-blocking, so a read after poll never stalls the loop that checks m_stop.
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_link = comDir + "/COM" + std::to_string(n);
        // The link is named COM<n> inside comDir and points at the slave device.
        ok = symlink(ttyname(m_slave), m_link.c_str()) == 0;
        m_reader = std::thread([this] { readLoop(); });
    }
    ~PtyPrinter()
    {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        ::unlink(m_link.c_str());
        ::close(m_master);
        ::close(m_slave);
    }
    std::string received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_data;
    }
    // Waits (bounded) until at least `n` bytes arrived; what arrived.
    std::string waitFor(size_t n)
    {
        std::unique_lock<std::mutex> g(m_lock);
        // After 5 seconds this returns whatever has arrived, even if it is fewer than n bytes.
        m_arrived.wait_for(g, std::chrono::seconds(5), [&] { return m_data.size() >= n; });
        return m_data;
    }
    bool ok = false;

private:
    void readLoop()
    {
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            // The 20 ms poll bounds how long the destructor waits for the reader to notice m_stop.
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_data.append(buf, static_cast<size_t>(n));
                    m_arrived.notify_all();
                }
            }
        }
    }
    int m_master = -1, m_slave = -1;
    std::string m_link;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::string m_data;
};

class PrintQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("PEXA_COMDIR", m_dir.path().toUtf8().constData(), 1);
        m_printer.setTiming({5, 5, 5, 5, 20});
        m_printer.setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_logLock);
            m_log.push_back(line);
        });
        m_printer.OnJobDone = [this](const std::string&, int result) {
            std::lock_guard<std::mutex> g(m_logLock);
            m_results.push_back(result);
            m_jobDone.notify_all();
        };
    }

    // Waits (bounded) until the printer has finished `n` jobs.
    bool waitJobs(size_t n)
    {
        std::unique_lock<std::mutex> g(m_logLock);
        return m_jobDone.wait_for(g, std::chrono::seconds(5), [&] { return m_results.size() >= n; });
    }
    int countLog(const std::string& part)
    {
        std::lock_guard<std::mutex> g(m_logLock);
        int n = 0;
        for (const auto& l : m_log)
            n += l.find(part) != std::string::npos;
        return n;
    }

    QTemporaryDir m_dir;
    FakeTerminal m_terminal;
    TPRTDM m_printer{&m_terminal};
    std::mutex m_logLock;
    std::condition_variable m_jobDone; // under m_logLock
    std::vector<std::string> m_log;
    std::vector<int> m_results;
};

std::string lines(int n)
{
    std::string job;
    for (int i = 1; i <= n; ++i)
        job += "line " + std::to_string(i) + "\r\n";
    return job;
}

} // namespace

TEST(PrintChannel, ChosenFromTheSettings)
{
    struct Row
    {
        PrintSettings s;
        Channel channel;
        int port, speed;
    };
    // Settings fields in the order PRT_YN, PAD_YN, PRT_PORT, PRT_SPEED, PAD_PORT, PAD_SPEED. Rows
    // with a zero or unparsable enabled port expect the default pass-through choice, not the other
    // port.
    const Row rows[] = {
        {{"N", "N", "3", "38400", "4", "57600"}, Channel::TerminalPassThrough, 0, 0},
        {{"N", "Y", "3", "38400", "4", "57600"}, Channel::TerminalPort, 4, 57600},
        {{"N", "Y", "3", "38400", "4", "fast"}, Channel::TerminalPort, 4, 9600},
        {{"Y", "N", "3", "38400", "4", "57600"}, Channel::PrinterPort, 3, 38400},
        {{"Y", "Y", "3", "", "4", "57600"}, Channel::PrinterPort, 3, 57600},
        {{"Y", "Y", "0", "38400", "4", "57600"}, Channel::TerminalPassThrough, 0, 0},
        {{"N", "Y", "x", "38400", "0", "57600"}, Channel::TerminalPassThrough, 0, 0},
    };
    for (const auto& r : rows) {
        const auto c = print::ChooseChannel(r.s);
        EXPECT_EQ(c.channel, r.channel) << r.s.PRT_YN << r.s.PAD_YN << r.s.PRT_PORT << r.s.PAD_PORT;
        EXPECT_EQ(c.port, r.port);
        EXPECT_EQ(c.speed, r.speed);
    }
}

TEST(PrintChannel, BlocksOfTwentyLinesKeepEveryByte)
{
    // 45 lines make blocks of 20, 20 and 5 lines.
    const auto blocks = print::SplitBlocks(lines(45), 20);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0], lines(20));
    EXPECT_EQ(blocks[2], "line 41\r\nline 42\r\nline 43\r\nline 44\r\nline 45\r\n");
    EXPECT_EQ(blocks[0] + blocks[1] + blocks[2], lines(45));
    // A last line without its line end gets one; a bare LF stays inside its line.
    EXPECT_EQ(print::SplitBlocks("a\nb\r\nc", 20), std::vector<std::string>{"a\nb\r\nc\r\n"});
    EXPECT_TRUE(print::SplitBlocks("", 20).empty());
}

TEST_F(PrintQueueTest, PassThroughSkipsAnEmptyJobAndPrintsTheNext)
{
    m_printer.Start({"N", "N", "0", "", "0", ""});
    EXPECT_EQ(m_printer.channel().channel, Channel::TerminalPassThrough);
    EXPECT_EQ(m_printer.PrtPush(""), 0); // "PR" right after start: nothing stored yet
    EXPECT_EQ(m_printer.PrtPush("receipt\r\n"), 0);
    // The empty job is dropped without a callback, so the first result belongs to the receipt.
    ASSERT_TRUE(waitJobs(1));
    m_printer.Stop();
    EXPECT_EQ(m_terminal.jobs, std::vector<std::string>{"receipt\r\n"});
    EXPECT_EQ(m_terminal.closes, 1); // the job goes through the terminal: its port is released
    EXPECT_EQ(countLog("][PRTDM OUT1]"), 1);
    EXPECT_EQ(countLog("][sPrtYN:N][sPadYN:N][PAD_PORT:0][PRT_PORT:0]"), 1);
}

TEST_F(PrintQueueTest, PrinterPortWritesBlocksAndNeverClosesTheTerminal)
{
    PtyPrinter pty(m_dir.path().toStdString(), 5);
    ASSERT_TRUE(pty.ok);
    // PRT_YN "Y" with port 5 selects the printer port, so the terminal port must stay open.
    m_printer.Start({"Y", "Y", "5", "57600", "4", "57600"});
    const std::string job = lines(45);
    ASSERT_EQ(m_printer.PrtPush(job), 0);
    ASSERT_TRUE(waitJobs(1));
    const std::string received = pty.waitFor(job.size());
    m_printer.Stop();
    EXPECT_EQ(received, job);
    // One log line per block: 45 lines give 3 blocks.
    EXPECT_EQ(countLog("][PRTDM OUT2]"), 3);
    EXPECT_EQ(m_terminal.closes, 0);
    EXPECT_TRUE(m_terminal.open);
    EXPECT_EQ(m_results, std::vector<int>{0});
}

TEST_F(PrintQueueTest, TerminalPortIsReleasedBeforeTheJob)
{
    PtyPrinter pty(m_dir.path().toStdString(), 6);
    ASSERT_TRUE(pty.ok);
    m_printer.Start({"N", "Y", "0", "", "6", "115200"});
    ASSERT_EQ(m_printer.PrtPush("A\r\nB"), 0);
    ASSERT_TRUE(waitJobs(1));
    // "A\r\nB" arrives as 6 bytes, because the unterminated last line gets its CRLF.
    const std::string received = pty.waitFor(6);
    m_printer.Stop();
    EXPECT_EQ(m_terminal.closes, 1);
    EXPECT_EQ(received, "A\r\nB\r\n");
}

TEST_F(PrintQueueTest, MissingPrinterFailsTheJobAndLaterJobsStillPrint)
{
    // COM9 has no link yet, so opening fails and the first result is -1.
    m_printer.Start({"Y", "N", "9", "9600", "0", ""});
    ASSERT_EQ(m_printer.PrtPush("lost\r\n"), 0);
    ASSERT_TRUE(waitJobs(1));
    EXPECT_EQ(countLog("][Except PRTDM.02][COM9 not found]"), 1);
    PtyPrinter pty(m_dir.path().toStdString(), 9);
    ASSERT_TRUE(pty.ok);
    // The port was never opened, so this job opens it again and now finds the link.
    ASSERT_EQ(m_printer.PrtPush("next\r\n"), 0);
    ASSERT_TRUE(waitJobs(2));
    const std::string received = pty.waitFor(6);
    m_printer.Stop();
    EXPECT_EQ(received, "next\r\n");
    EXPECT_EQ(m_results, (std::vector<int>{-1, 0}));
}
