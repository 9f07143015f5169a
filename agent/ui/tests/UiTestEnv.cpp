// The test process of the windows: a widget application (offscreen), a fresh
// folder for the program, the documents, the registry and the COM links.
// Waits here are EventWait's (TestEnv.h).
#include "UiTestEnv.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devicetest {

namespace {
// Null before SetUp and after TearDown. tempRoot returns an empty string then.
QTemporaryDir* g_dir = nullptr;

class UiEnv final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // These are static because QApplication keeps argc by reference and uses argv for its
        // whole lifetime.
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        g_dir = new QTemporaryDir();
        const std::string root = g_dir->path().toStdString();
        for (const char* sub : {"/docs", "/winmsg", "/com", "/home", "/xdg"})
            QDir().mkpath(QString::fromStdString(root + sub));
        // Owner-only permissions, since XDG_RUNTIME_DIR must not be accessible to other users.
        QFile::setPermissions(QString::fromStdString(root + "/xdg"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // All variables are set before QApplication is constructed, so everything created from
        // then on sees the temporary folders.
        setenv("PEXA_DOCUMENTS", (root + "/docs").c_str(), 1);
        setenv("PEXA_REGISTRY", (root + "/registry.db").c_str(), 1);
        setenv("PEXA_WINMSG_DIR", (root + "/winmsg").c_str(), 1);
        setenv("PEXA_COMDIR", (root + "/com").c_str(), 1);
        setenv("ORVANTIS_HOME", (root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/xdg").c_str(), 1);
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override
    {
        // The application is destroyed before the folder it was pointed at.
        m_app.reset();
        delete g_dir;
        g_dir = nullptr;
    }

private:
    std::unique_ptr<QApplication> m_app;
};

// Registers the environment during static initialisation. gtest takes ownership and calls SetUp
// before the first test.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new UiEnv);
} // namespace

std::string tempRoot()
{
    return g_dir ? g_dir->path().toStdString() : std::string();
}

std::string readFile(const std::string& path)
{
    // A missing or unreadable file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace devicetest

namespace uitest {

ShowWatch::ShowWatch(std::function<bool()> look) : m_look(std::move(look))
{
    // Watching the whole application catches a Show event of any widget. The first look is queued,
    // so it runs only once the event loop turns.
    QCoreApplication::instance()->installEventFilter(this);
    lookSoon();
}

bool ShowWatch::eventFilter(QObject*, QEvent* e)
{
    if (e->type() == QEvent::Show)
        lookSoon();
    // Returning false lets every event continue to its target.
    return false;
}

void ShowWatch::lookSoon()
{
    // At most one look is queued at a time, and none after `m_look` has returned true.
    if (m_done || m_queued)
        return;
    m_queued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_queued = false;
            lookNow();
        },
        Qt::QueuedConnection);
}

// Calls `m_look` until it returns true, then removes the filter. A Show event during a look only
// sets m_again, and one more look is queued after the current one ends.
void ShowWatch::lookNow()
{
    if (m_done)
        return;
    if (m_looking) { // a show inside the look (a nested event loop): look again after it
        m_again = true;
        return;
    }
    m_looking = true;
    m_again = false;
    const bool done = m_look();
    m_looking = false;
    if (done) {
        m_done = true;
        QCoreApplication::instance()->removeEventFilter(this);
    } else if (m_again) {
        lookSoon();
    }
}

} // namespace uitest
