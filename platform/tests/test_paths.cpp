/*
 * Tests the path helpers. Each folder getter returns its environment override when one is set;
 * otherwise it falls back to a default under the folders that TempEnv sets up, which is why every
 * test constructs TempEnv first. resolvePath joins Windows-style relative names onto a base
 * folder. forceDirectories and createFileIfMissing create owner-only entries whatever the umask
 * is.
 */
#include "platform/paths.h"

#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using platform::testutil::TempEnv;

TEST(Paths, OverridesWin)
{
    TempEnv env;
    struct Case
    {
        const char* var;
        std::function<std::string()> get;
    };
    // Each override variable is paired with the getter that must honour it.
    const Case cases[] = {
        {"PEXA_DOCUMENTS", platform::documentsFolder}, {"QUENTOR_LOG_DIR", platform::quentorLogFolder},
        {"PEXA_CRASH_DIR", platform::crashFolder},     {"PEXA_COMDIR", platform::comFolder},
        {"PEXA_WINMSG_DIR", platform::winmsgFolder},   {"PEXA_REGISTRY", platform::registryPath},
    };
    for (const auto& c : cases) {
        std::string where = env.path(std::string("over/") + c.var);
        setenv(c.var, (where + "/").c_str(), 1); // a trailing slash is dropped
        EXPECT_EQ(c.get(), where) << c.var;
    }
    // programFolder is given the name of the variable it consults.
    setenv("ORVANTIS_HOME", env.path("agent").c_str(), 1);
    EXPECT_EQ(platform::programFolder("ORVANTIS_HOME"), env.path("agent"));
}

TEST(Paths, DefaultsFollowXdgFolders)
{
    TempEnv env;
    // With every override cleared, each getter falls back to its default.
    for (const char* var : {"PEXA_DOCUMENTS", "QUENTOR_LOG_DIR", "PEXA_CRASH_DIR", "PEXA_COMDIR",
                            "PEXA_WINMSG_DIR", "PEXA_REGISTRY", "ORVANTIS_HOME"})
        unsetenv(var);
    EXPECT_EQ(platform::registryPath(), env.path("config/pexa/registry.db"));
    EXPECT_EQ(platform::comFolder(), env.path("config/pexa/com"));
    EXPECT_EQ(platform::quentorLogFolder(), env.path("state/Quentor_log"));
    EXPECT_EQ(platform::winmsgFolder(), env.path("run/pexa-winmsg"));
    EXPECT_EQ(platform::crashFolder(), env.path("state/pexa/crash"));
    EXPECT_FALSE(platform::documentsFolder().empty());
    struct stat st = {};
    // The crash folder exists after crashFolder() is called, with mode 0700.
    ASSERT_EQ(stat(env.path("state/pexa/crash").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty XDG_RUNTIME_DIR counts as unset, so for uid 1000 the folder is
    // /tmp/pexa-winmsg-1000.
    EXPECT_EQ(platform::winmsgFolder(), "/tmp/pexa-winmsg-" + std::to_string(getuid()));

    // Without an override the program folder is the executable's.
    setenv("ORVANTIS_HOME", "", 1);
    std::string exe(4096, '\0');
    // readlink adds no terminating NUL, so the buffer is cut to the byte count it returns.
    exe.resize(static_cast<size_t>(readlink("/proc/self/exe", exe.data(), exe.size())));
    // The folder is everything before the last slash, e.g. /opt/a/bin/x gives /opt/a/bin.
    EXPECT_EQ(platform::programFolder("ORVANTIS_HOME"), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(platform::executableFolder(), exe.substr(0, exe.rfind('/')));
}

TEST(Paths, ResolvePathJoinsWindowsNames)
{
    struct Case
    {
        const char* base;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/opt/agent", ".\\VEL_TR.ini", "/opt/agent/VEL_TR.ini"},
        {"/opt/agent/", "SETUP\\OPTION.ini", "/opt/agent/SETUP/OPTION.ini"},
        {"/opt/agent", "./sign.bmp", "/opt/agent/sign.bmp"},
        {"/opt/agent", "/var/log/x.txt", "/var/log/x.txt"},
        {"/opt/agent", "", "/opt/agent"},
        {"", "a\\b", "a/b"},
        {"/", "Pexa.Dll", "/Pexa.Dll"},
    };
    // Backslashes become slashes, a leading ".\" or "./" is dropped, an absolute name ignores the
    // base, an empty name gives the base, an empty base gives the name alone, and case is kept.
    for (const auto& c : cases)
        EXPECT_EQ(platform::resolvePath(c.base, c.name), c.expected) << c.base << " + " << c.name;
}

TEST(Paths, ForceDirectoriesCreatesNestedFolders)
{
    TempEnv env;
    std::string deep = env.path("a/b/c");
    EXPECT_FALSE(platform::directoryExists(deep));
    // Every missing level is created with the given mode, as the check on the middle folder a/b
    // shows.
    EXPECT_TRUE(platform::forceDirectories(deep, 0700));
    EXPECT_TRUE(platform::directoryExists(deep));
    struct stat st = {};
    ASSERT_EQ(stat(env.path("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Calling it again on an existing path still succeeds.
    EXPECT_TRUE(platform::forceDirectories(deep)); // already there

    // A file in the way is not a folder.
    FILE* f = fopen(env.path("file").c_str(), "w");
    fclose(f);
    // A regular file in the path makes the call fail.
    EXPECT_FALSE(platform::forceDirectories(env.path("file/sub")));
    EXPECT_FALSE(platform::directoryExists(env.path("file")));
}

TEST(Paths, NewFilesAndFoldersAreTheOwnersWhateverTheUmask)
{
    TempEnv env;
    // With umask 0 nothing is masked, so the 0700 and 0600 seen below are exactly the modes the
    // helpers ask for.
    const mode_t old = ::umask(0);
    struct stat st = {};
    EXPECT_TRUE(platform::forceDirectories(env.path("open/er")));
    ASSERT_EQ(stat(env.path("open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::createFileIfMissing(env.path("open/er/new.txt")));
    ASSERT_EQ(stat(env.path("open/er/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing file keeps its mode and content.
    ASSERT_EQ(chmod(env.path("open/er/new.txt").c_str(), 0640), 0);
    EXPECT_TRUE(platform::createFileIfMissing(env.path("open/er/new.txt")));
    ASSERT_EQ(stat(env.path("open/er/new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The parent folder is missing, and createFileIfMissing does not create folders.
    EXPECT_FALSE(platform::createFileIfMissing(env.path("missing/new.txt")));
    ::umask(old);
}

} // namespace
