/*
 * Once per test process, creates a Qt application and a temporary folder with subfolders, and
 * points the documents, registry, message-bus, COM, home and XDG environment variables into it;
 * tempRoot returns that folder, or empty outside SetUp and TearDown.
 */
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace devicetest {

namespace {
QTemporaryDir* g_dir = nullptr;

class Env final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Static because QCoreApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "device_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        g_dir = new QTemporaryDir();
        const std::string root = g_dir->path().toStdString();
        for (const char* sub : {"/docs", "/winmsg", "/com", "/home", "/xdg"})
            QDir().mkpath(QString::fromStdString(root + sub));
        setenv("PEXA_DOCUMENTS", (root + "/docs").c_str(), 1);
        setenv("PEXA_REGISTRY", (root + "/registry.db").c_str(), 1);
        setenv("PEXA_WINMSG_DIR", (root + "/winmsg").c_str(), 1);
        setenv("PEXA_COMDIR", (root + "/com").c_str(), 1);
        setenv("ORVANTIS_HOME", (root + "/home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/xdg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/xdg").c_str(), 1);
    }
    void TearDown() override
    {
        // The temporary folder and its contents are removed before the application goes.
        delete g_dir;
        g_dir = nullptr;
        m_app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> m_app;
};

// Registered during static initialization, so gtest runs SetUp before the first test and TearDown
// after the last.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);
} // namespace

std::string tempRoot()
{
    return g_dir ? g_dir->path().toStdString() : std::string();
}

std::string readFile(const std::string& path)
{
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace devicetest
