#pragma once
// `TPRTDM`: the print queue and the printing thread. Any thread queues a job
// (a CP949 text with embedded ESC/POS commands) with PrtPush; the printing
// thread takes the jobs one after another and sends each to the output
// channel chosen once when the thread starts:
//
//   PRT_YN "Y" and PRT_PORT not 0  -> the printer's own port PRT_PORT at PRT_SPEED
//   PAD_YN "Y" and PAD_PORT not 0  -> the terminal's port PAD_PORT at PAD_SPEED
//   otherwise                      -> the terminal's pass-through (device I/O module)
//
// On a computer port the job goes out in blocks of up to 20 lines, each
// block written and drained before the next. Before a job that goes through
// the terminal (its port or its pass-through) the terminal's port is closed
// so the printer side may use it; the next request's reset reopens it. A job
// on the printer's own port leaves the terminal alone.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QSerialPort;
class QThread;

namespace print {

// The card terminal as the printing thread sees it. The device I/O module
// implements it; the printing thread calls it from its own thread, so the
// implementation hands each call to the thread that owns the terminal's
// component and blocks until it has run there. A call runs only when no
// command is waiting for the terminal's reply (a receipt never cuts into a
// card read), so it may wait as long as the command does, up to a bound.
class TerminalPrinterChannel
{
public:
    virtual ~TerminalPrinterChannel() = default;
    // True while the terminal's serial port is open.
    virtual bool TerminalPortOpen() = 0;
    // Closes the terminal's serial port.
    virtual void CloseTerminalPort() = 0;
    // Sends the whole job through the terminal's pass-through (ReqSendRS232);
    // 0 when sent, -1 otherwise.
    virtual int PassThrough(const std::string& job) = 0;
};

// The settings the printing thread reads once at start (texts as in OPTION.ini).
struct PrintSettings
{
    std::string PRT_YN, PAD_YN, PRT_PORT, PRT_SPEED, PAD_PORT, PAD_SPEED;
    // From the running agent's settings (config::GV()).
    static PrintSettings FromGV();
};

enum class Channel { TerminalPassThrough, TerminalPort, PrinterPort };

struct ChannelChoice
{
    Channel channel = Channel::TerminalPassThrough;
    int port = 0;
    int speed = 0;
};

ChannelChoice ChooseChannel(const PrintSettings& settings);

// Splits a job into blocks of up to `maxLines` lines: the text is cut at each
// CR LF and every taken line ends with CR LF (a last line without one gets it).
std::vector<std::string> SplitBlocks(const std::string& job, int maxLines = 20);

class TPRTDM final
{
public:
    // Pauses of the printing thread in milliseconds; tests shorten them.
    struct Timing
    {
        int afterTerminalClose = 200;
        int betweenBlocks = 200;
        int afterJob = 300;
        int loop = 50;
        int drainStep = 20;
    };

    explicit TPRTDM(TerminalPrinterChannel* terminal = nullptr);
    ~TPRTDM(); // stops the thread
    TPRTDM(const TPRTDM&) = delete;
    TPRTDM& operator=(const TPRTDM&) = delete;

    // Starts the printing thread with the channel of `settings`.
    void Start(const PrintSettings& settings);
    // Ends the thread after the block it is writing.
    void Stop();

    // Queues a job: 0 when queued, -1 when queuing failed.
    int PrtPush(std::string job);
    size_t Pending() const;
    bool Idle() const; // nothing queued and no job in hand
    ChannelChoice channel() const { return m_choice; }

    void setTiming(Timing timing) { m_timing = timing; }
    // Where the log lines go (default: the agent's daily log).
    void setLog(std::function<void(const std::string&)> sink) { m_log = std::move(sink); }
    // Called on the printing thread after each job (0 printed, -1 failed).
    std::function<void(const std::string& job, int result)> OnJobDone;

private:
    void run();
    int printJob(const std::string& job, QSerialPort*& port);
    void log(const std::string& line);
    bool pause(int ms); // false when stopping

    TerminalPrinterChannel* m_terminal;
    ChannelChoice m_choice;
    Timing m_timing;
    std::function<void(const std::string&)> m_log;

    mutable std::mutex m_lock; // the queue
    std::deque<std::string> m_queue;
    std::atomic<bool> m_busy{false};
    std::mutex m_waitLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<QThread> m_thread;
};

} // namespace print
