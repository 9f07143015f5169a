#include "platform/single_instance.h"

#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::SingleInstance;
using platform::testutil::TempEnv;

// Exit code of a forked process that tries the lock: 0 acquired, 1 refused.
int tryInOtherProcess(const std::string& name)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(SingleInstance::acquire(name) ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondProcessIsRefusedUntilRelease)
{
    TempEnv env;
    auto first = SingleInstance::acquire("orvantis");
    ASSERT_TRUE(first);
    EXPECT_EQ(tryInOtherProcess("orvantis"), 1);
    EXPECT_FALSE(SingleInstance::acquire("orvantis")); // a second start in the same process too
    EXPECT_EQ(tryInOtherProcess("readergate"), 0);     // other names are other locks
    first.reset();
    EXPECT_EQ(tryInOtherProcess("orvantis"), 0);
}

TEST(SingleInstance, LockPathFollowsRuntimeFolder)
{
    TempEnv env;
    EXPECT_EQ(SingleInstance::lockPath("orvantis"), env.path("run/orvantis.lock"));
    EXPECT_EQ(SingleInstance::lockPath("Global\\x/y"), env.path("run/Global_x_y.lock"));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::lockPath("orvantis"), "/tmp/orvantis-" + std::to_string(getuid()) + ".lock");
}

} // namespace
