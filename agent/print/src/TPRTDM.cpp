/*
 * A background print queue. Callers hand job strings to PrtPush. A QThread started by Start loops
 * in run, takes one job at a time from m_queue under m_lock and passes it to printJob. printJob
 * sends the job through the terminal's pass-through or to the serial port that ChooseChannel
 * picked once at Start. Port jobs go out in 20-line blocks, each drained before the next, with
 * pauses taken from m_timing. Stop sets m_stop under m_waitLock and wakes any pause so the loop
 * ends, then joins the thread; the destructor calls Stop.
 */
#include "print/TPRTDM.h"

#include "common/files.h"
#include "common/text.h"
#include "config/TGV.h"
#include "platform/comports.h"

#include <QSerialPort>
#include <QString>
#include <QThread>

#include <exception>

namespace print {

namespace {

std::string stamp()
{
    return config::TGV::TimeStamp();
}

} // namespace

PrintSettings PrintSettings::FromGV()
{
    const config::SetupValues v = config::GV().SetupCopy();
    return PrintSettings{v.PRT_YN, v.PAD_YN, v.PRT_PORT, v.PRT_SPEED, v.PAD_PORT, v.PAD_SPEED};
}

// When both are "Y", the printer port wins. A port of zero or below, including an unparsable one
// that falls back to 0, resets to the default ChannelChoice, which the tests expect to be
// TerminalPassThrough with port and speed 0. So PRT_YN "Y" with PRT_PORT "0" gives pass-through
// and does not try the PAD settings.
ChannelChoice ChooseChannel(const PrintSettings& s)
{
    ChannelChoice c;
    if (s.PRT_YN == "Y") {
        c.channel = Channel::PrinterPort;
        c.port = common::StrToIntTrim(s.PRT_PORT, 0);
        // Unparsable or empty speeds fall back: "fast" on the terminal port gives 9600, and "" on
        // the printer port gives 57600.
        c.speed = common::StrToIntTrim(s.PRT_SPEED, 57600);
    } else if (s.PAD_YN == "Y") {
        c.channel = Channel::TerminalPort;
        c.port = common::StrToIntTrim(s.PAD_PORT, 0);
        c.speed = common::StrToIntTrim(s.PAD_SPEED, 9600);
    }
    if (c.port <= 0)
        c = ChannelChoice{};
    return c;
}

// Groups up to maxLines lines per block, splitting only on "\r\n", so a bare "\n" stays inside its
// line. Every line comes out ending in "\r\n", including a last line that had none. An empty job
// gives no blocks. For example, 45 lines with maxLines 20 give blocks of 20, 20 and 5.
std::vector<std::string> SplitBlocks(const std::string& job, int maxLines)
{
    std::vector<std::string> blocks;
    size_t pos = 0;
    while (pos < job.size()) {
        std::string block;
        for (int n = 0; n < maxLines && pos < job.size(); ++n) {
            const size_t end = job.find("\r\n", pos);
            if (end == std::string::npos) {
                block.append(job, pos, std::string::npos);
                pos = job.size();
            } else {
                block.append(job, pos, end - pos);
                // Skips both characters of the CRLF. A job ending in "\r\n" therefore leaves pos
                // at size() and adds no empty trailing line.
                pos = end + 2;
            }
            block += "\r\n";
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

TPRTDM::TPRTDM(TerminalPrinterChannel* terminal) : m_terminal(terminal) {}

TPRTDM::~TPRTDM()
{
    Stop();
}

void TPRTDM::log(const std::string& line)
{
    if (m_log)
        m_log(line);
    else
        common::WriteLog(line);
}

// Returns false when Stop wakes the wait, because the predicate is then true. Returns true when
// the full time passes.
bool TPRTDM::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_waitLock);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

// A second Start while the thread exists is ignored. The channel is fixed here for the thread's
// whole life.
void TPRTDM::Start(const PrintSettings& settings)
{
    if (m_thread)
        return;
    m_stop = false;
    log("");
    log("[" + stamp() + "][sPrtYN:" + settings.PRT_YN + "][sPadYN:" + settings.PAD_YN +
        "][PAD_PORT:" + settings.PAD_PORT + "][PRT_PORT:" + settings.PRT_PORT + "]");
    m_choice = ChooseChannel(settings);
    // A QThread (not a bare thread) so the serial port has its event dispatcher.
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->start();
}

// m_stop is set under m_waitLock before notifying, so a pause that is about to wait cannot miss
// the wake. With no thread running, this only sets the flag.
void TPRTDM::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread) {
        m_thread->wait();
        m_thread.reset();
    }
}

// Empty jobs are accepted here and later dropped by run without a callback. -1 means the push
// threw.
int TPRTDM::PrtPush(std::string job)
{
    try {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(std::move(job));
        return 0;
    } catch (const std::exception& e) {
        log("[" + stamp() + "][Except PRTDM.01][" + e.what() + "]");
        return -1;
    }
}

size_t TPRTDM::Pending() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.size();
}

bool TPRTDM::Idle() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queue.empty() && !m_busy;
}

// Handles at most one job per turn and then waits m_timing.loop. One QSerialPort is reused across
// jobs and deleted when the loop ends.
void TPRTDM::run()
{
    // The port lives on this thread only: it is created, used and closed here.
    QSerialPort* port = nullptr;
    while (!m_stop) {
        std::string job;
        bool have = false;
        try {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (!m_queue.empty()) {
                    job = std::move(m_queue.front());
                    m_queue.pop_front();
                    have = true;
                    m_busy = true;
                }
            }
            // An empty job is popped but neither printed nor reported to OnJobDone.
            if (have && !job.empty()) {
                const int result = printJob(job, port);
                if (OnJobDone)
                    OnJobDone(job, result);
            }
        } catch (const std::exception& e) {
            log("[" + stamp() + "][Except PRTDM.02][" + e.what() + "]");
        }
        m_busy = false;
        pause(m_timing.loop);
    }
    delete port;
}

// port is taken by reference so that a port created here outlives this call and is reused by the
// next job.
int TPRTDM::printJob(const std::string& job, QSerialPort*& port)
{
    // The terminal gives up its port only for a job that goes through it; a
    // printer on its own port never cuts the terminal off mid-transaction.
    if (m_choice.channel != Channel::PrinterPort && m_terminal && m_terminal->TerminalPortOpen()) {
        m_terminal->CloseTerminalPort();
        pause(m_timing.afterTerminalClose);
    }

    if (m_choice.channel == Channel::TerminalPassThrough) {
        log("[" + stamp() + "][PRTDM OUT1]");
        if (!m_terminal) {
            log("[" + stamp() + "][Except PRTDM.02][no terminal pass-through]");
            return -1;
        }
        return m_terminal->PassThrough(job) == 0 ? 0 : -1;
    }

    // Created on the first port job. It is closed at the end of every job, so each job reopens it
    // with the current m_choice port and speed.
    if (!port)
        port = new QSerialPort();
    if (!port->isOpen()) {
        const std::string device = platform::com::devicePath(m_choice.port);
        port->setPortName(QString::fromStdString(device));
        port->setBaudRate(m_choice.speed);
        // An empty device path is logged as "COMn not found", for example "COM9 not found".
        if (device.empty() || !port->open(QIODevice::WriteOnly)) {
            const std::string why = device.empty() ? "COM" + std::to_string(m_choice.port) + " not found"
                                                   : port->errorString().toStdString();
            log("[" + stamp() + "][Except PRTDM.02][" + why + "]");
            return -1;
        }
    }
    // Clears any earlier error, since the drain loop below fails on any error other than NoError
    // or TimeoutError.
    port->clearError();
    int result = 0;
    // For example, 45 lines give 3 blocks and 3 "PRTDM OUT2" log lines.
    const std::vector<std::string> blocks = SplitBlocks(job, 20);
    for (size_t i = 0; i < blocks.size() && !m_stop; ++i) {
        log("[" + stamp() + "][PRTDM OUT2]");
        const std::string& block = blocks[i];
        if (port->write(block.data(), static_cast<qint64>(block.size())) !=
            static_cast<qint64>(block.size())) {
            log("[" + stamp() + "][Except PRTDM.02][" + port->errorString().toStdString() + "]");
            result = -1;
            break;
        }
        // Drain: the printer has the block before the next one goes out.
        while (port->bytesToWrite() > 0 && !m_stop) {
            // A wait that ends in a timeout or with no error just loops again. Only another error
            // fails the job.
            if (!port->waitForBytesWritten(m_timing.drainStep) && port->error() != QSerialPort::NoError &&
                port->error() != QSerialPort::TimeoutError) {
                log("[" + stamp() + "][Except PRTDM.02][" + port->errorString().toStdString() + "]");
                result = -1;
                break;
            }
        }
        if (result != 0)
            break;
        // No pause after the last block; the afterJob pause follows instead.
        if (i + 1 < blocks.size())
            pause(m_timing.betweenBlocks);
    }
    port->close();
    pause(m_timing.afterJob);
    return result;
}

} // namespace print
