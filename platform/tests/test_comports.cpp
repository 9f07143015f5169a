/*
 * Tests the COM-port layer, where port n is a symbolic link named COMn in comFolder() and counts
 * only while its target exists. The first test plants live, dangling, relative and badly named
 * links and checks listPorts, linkPath and devicePath against them. The second runs a PortWatcher,
 * whose callback fires on another thread, then creates and removes a link's target to see one
 * arrival and one departure.
 */
#include "platform/comports.h"

#include "platform/paths.h"
#include "platform_testutil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <unistd.h>

namespace {

namespace com = platform::com;
using platform::testutil::TempEnv;

void touch(const std::string& path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
}

TEST(ComPorts, ListsLinksWhoseTargetExists)
{
    TempEnv env;
    // The links below need comFolder() to exist, and nothing else in the test creates it.
    platform::forceDirectories(platform::comFolder());
    // A pseudo-terminal stands in for a device.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string pty = ptsname(master);
    touch(env.path("dev10"));
    // Port 2 points at a character device and port 10 at a plain file; both are listed, so only
    // the target's existence counts, not its kind.
    ASSERT_EQ(symlink(pty.c_str(), com::linkPath(2).c_str()), 0);
    ASSERT_EQ(symlink(env.path("dev10").c_str(), com::linkPath(10).c_str()), 0);
    ASSERT_EQ(symlink(env.path("gone").c_str(), com::linkPath(4).c_str()), 0); // unplugged
    ASSERT_EQ(symlink("dev10", (platform::comFolder() + "/COM7").c_str()), 0); // relative, dangling here
    // Each of these is refused even though its target exists: zero, a leading zero, 257, no
    // digits, lower case and a suffix.
    for (const char* odd : {"COM0", "COM01", "COM257", "COMx", "com5", "COM3.bak"})
        ASSERT_EQ(symlink(pty.c_str(), (platform::comFolder() + "/" + odd).c_str()), 0);

    // Only 2 and 10 remain, in ascending order.
    EXPECT_EQ(com::listPorts(), (std::vector<int>{2, 10}));
    EXPECT_EQ(com::linkPath(3), platform::comFolder() + "/COM3");
    EXPECT_EQ(com::devicePath(2), pty);
    EXPECT_EQ(com::devicePath(4), "");
    EXPECT_EQ(com::devicePath(9), "");
    EXPECT_EQ(com::devicePath(0), "");
    close(master);
}

TEST(ComPorts, WatcherSeesPlugAndUnplug)
{
    TempEnv env;
    platform::forceDirectories(platform::comFolder());
    ASSERT_EQ(symlink(env.path("ttyA").c_str(), com::linkPath(3).c_str()), 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, bool>> events;
    com::PortWatcher watcher(
        [&](int port, bool arrived) {
            std::lock_guard lock(mutex);
            events.emplace_back(port, arrived);
            cv.notify_all();
        },
        20);
    // Waits up to ten seconds for at least n events and returns a copy taken under the lock.
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
        return events;
    };
    touch(env.path("ttyA"));
    auto seen = waitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(3, true));
    unlink(env.path("ttyA").c_str());
    seen = waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], std::make_pair(3, false));
}

} // namespace
