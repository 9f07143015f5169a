/*
 * Helpers shared by the gateway tests. A global gtest environment creates one temporary root,
 * points the registry, message-bus, COM-link, document and XDG paths at it, and creates the single
 * QApplication that every test runs under. freshHome and scenarioFile put per-test files under
 * that root. waitFor drives the Qt event loop until a condition holds or a deadline passes. Child
 * starts a helper process and waits for its READY line, startTerminal launches the reader
 * simulator through it, and PosWindow records messages that arrive on the bus thread and wakes the
 * main thread so its waits notice them.
 */
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rgtest {

namespace {

QTemporaryDir* g_dir = nullptr;

class Env final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // These are static because QApplication needs argc and argv to stay valid for its whole
        // lifetime.
        static int argc = 1;
        static char name[] = "readergate_tests";
        static char* argv[] = {name, nullptr};
        g_dir = new QTemporaryDir();
        const std::string root = g_dir->path().toStdString();
        for (const char* sub : {"/winmsg", "/com", "/xdg", "/docs"}) {
            QDir().mkpath(QString::fromStdString(root + sub));
            QFile::setPermissions(QString::fromStdString(root + sub),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The variables are set before QApplication exists, so the platform layer and Qt both see
        // these paths. Child processes started later inherit them.
        setenv("PEXA_REGISTRY", (root + "/registry.db").c_str(), 1);
        setenv("PEXA_WINMSG_DIR", (root + "/winmsg").c_str(), 1);
        setenv("PEXA_COMDIR", (root + "/com").c_str(), 1);
        setenv("PEXA_DOCUMENTS", (root + "/docs").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/xdg").c_str(), 1);
        unsetenv("DISPLAY");
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        // The application is destroyed before the temporary root and everything under it is
        // deleted.
        m_app.reset();
        delete g_dir;
        g_dir = nullptr;
    }

private:
    std::unique_ptr<QApplication> m_app;
};

// Registering at static initialisation makes gtest run SetUp before the first test and TearDown
// after the last; gtest owns the pointer.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

} // namespace

std::string tempRoot()
{
    // Empty until the environment's SetUp has run.
    return g_dir ? g_dir->path().toStdString() : std::string();
}

std::string freshHome(const std::string& name)
{
    const std::string home = tempRoot() + "/" + name;
    // Leftovers from an earlier use of the same name are removed, so each home starts empty.
    QDir(QString::fromStdString(home)).removeRecursively();
    QDir().mkpath(QString::fromStdString(home));
    return home;
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    // The timer also ends the wait for the next event at the deadline.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(ms);
    while (!done()) {
        // The deadline is checked only after done fails, so a condition that is already true
        // succeeds even with a zero timeout.
        if (!deadline.isActive())
            return false;
        // Sleeps until the next event (a signal, a socket, a process, a timer
        // or the wake-up of a POS window that got a message), then handles
        // what that set going before `done` is looked at again.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

std::string readFile(const std::string& path)
{
    // A missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string hex(const std::string& bytes)
{
    // Upper-case hex, two digits per byte, so "\xFB" becomes "FB", the form the simulator's log
    // and the UDP tool print.
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

bool Child::start(const QString& program, const QStringList& args)
{
    m_proc.setProcessChannelMode(QProcess::SeparateChannels);
    m_proc.start(program, args);
    if (!m_proc.waitForStarted(5000))
        return false;
    // Waits for a full line or for the child to exit. A child that exits early leaves no READY
    // line, so start fails.
    const bool ready =
        waitFor([this] { return m_proc.canReadLine() || m_proc.state() != QProcess::Running; }, 10000);
    if (!ready)
        return false;
    const QByteArray line = m_proc.readLine().trimmed();
    if (!line.startsWith("READY"))
        return false;
    // The word after "READY " is kept for readyWord; the program test reads a window handle from
    // it.
    m_ready = line.mid(6).toStdString();
    return true;
}

void Child::stop()
{
    // A child that is not running is left alone, so calling stop twice is harmless. Otherwise it
    // is asked to terminate and killed if it has not finished within 5 s.
    if (m_proc.state() == QProcess::Running) {
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000))
            m_proc.kill();
        m_proc.waitForFinished(2000);
    }
}

bool startTerminal(Child& child, int port, const std::string& scenario, const std::string& log,
                   QStringList extra)
{
    // A scenario containing a slash is used as a path as given; a bare name is looked up in
    // SCENARIO_DIR.
    const bool path = scenario.find('/') != std::string::npos;
    QStringList args = {QStringLiteral("--com"),
                        QString::number(port),
                        QStringLiteral("--scenario"),
                        QString::fromStdString(path ? scenario : std::string(SCENARIO_DIR "/") + scenario),
                        QStringLiteral("--log"),
                        QString::fromStdString(log),
                        QStringLiteral("--max-seconds"),
                        QStringLiteral("120")};
    args << extra;
    return child.start(QStringLiteral(TERMINAL_SIM), args);
}

std::string scenarioFile(const std::string& name, const std::string& text)
{
    const std::string path = tempRoot() + "/" + name;
    writeFile(path, text);
    return path;
}

PosWindow::PosWindow(const std::string& title)
{
    m_window = platform::winmsg::Window::create(title, [this](const platform::winmsg::Message& m) {
        {
            // m_messages is also read by received on the main thread, hence the lock.
            std::lock_guard lock(m_lock);
            m_messages.push_back(m);
        }
        // The message arrives on the bus's own thread: wake the main thread's waits.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        return 1;
    });
}

std::vector<platform::winmsg::Message> PosWindow::received(uint32_t dwData)
{
    std::lock_guard lock(m_lock);
    std::vector<platform::winmsg::Message> out;
    // Only CopyData messages are counted; messages of other kinds are stored but never returned.
    for (const auto& m : m_messages)
        if (m.kind == platform::winmsg::Message::Kind::CopyData && m.dwData == dwData)
            out.push_back(m);
    return out;
}

bool PosWindow::waitFor(uint32_t dwData, size_t count, int ms)
{
    // The wait succeeds once at least count messages are there, so extra messages with the same
    // dwData do not make it fail.
    return rgtest::waitFor([&] { return received(dwData).size() >= count; }, ms);
}

} // namespace rgtest
