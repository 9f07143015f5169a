// Serial ports by number: symbolic links COM<n> in the COM folder.

#include "platform/comports.h"

#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform::com {

namespace {

// Highest port number that portNumber and devicePath accept.
constexpr int kMaxPort = 256;

// "COM<n>" with n in 1..256 written without leading zeros; 0 otherwise.
int portNumber(const std::string& name)
{
    // Four to six characters allow one to three digits after "COM". A '0' right after "COM" rules
    // out both COM0 and leading zeros. Example: "COM12" gives 12, while "COM07" and "COM257" give
    // 0, and "COM1x" fails in the loop.
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0 || name[3] == '0')
        return 0;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n <= kMaxPort ? n : 0;
}

} // namespace

// There is no range check here: any number yields a path, whether or not the link exists.
std::string linkPath(int port)
{
    return comFolder() + "/COM" + std::to_string(port);
}

// Empty when the port is out of range, the link cannot be read, or its target is missing. A
// relative target is resolved against the COM folder, so a link COM3 pointing to ttyUSB0 gives
// <comFolder>/ttyUSB0.
std::string devicePath(int port)
{
    if (port < 1 || port > kMaxPort)
        return {};
    std::string link = linkPath(port);
    std::string target(4096, '\0');
    // readlink adds no terminator; the length it returns sizes the string below.
    ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0)
        return {};
    target.resize(static_cast<size_t>(n));
    if (target.front() != '/')
        target = comFolder() + "/" + target;
    // stat on the link follows it, so a dangling link yields an empty path.
    struct stat st = {};
    return stat(link.c_str(), &st) == 0 ? target : std::string();
}

std::vector<int> listPorts()
{
    std::vector<int> ports;
    std::string dir = comFolder();
    DIR* d = opendir(dir.c_str());
    if (!d)
        return ports;
    while (dirent* e = readdir(d)) {
        // Entries such as "." and ".." and any other file names give 0 here and are skipped.
        int n = portNumber(e->d_name);
        struct stat st = {};
        // stat follows the link: a dangling link is an unplugged device.
        if (n > 0 && stat((dir + "/" + e->d_name).c_str(), &st) == 0)
            ports.push_back(n);
    }
    closedir(d);
    // The watcher's set_difference calls need this sorted order.
    std::sort(ports.begin(), ports.end());
    return ports;
}

// State shared by the owner and the polling thread. The flag stopping is guarded by mutex and is
// the predicate the wait checks, so a stop request cannot be missed.
struct PortWatcher::Impl
{
    Callback callback;
    std::chrono::milliseconds period;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    void notify(int port, bool arrived)
    {
        try {
            callback(port, arrived);
        } catch (...) {
        }
    }

    // known is the sorted list from the last scan. The mutex is held only while waiting; it is
    // released for the scan and the callbacks, so the destructor can set stopping meanwhile.
    // Example: known {1,3} and a scan of {3,4} report 1 as gone, then 4 as arrived.
    void run(std::vector<int> known)
    {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, period, [this] { return stopping; })) {
            lock.unlock();
            std::vector<int> now = listPorts();
            std::vector<int> gone, came;
            std::set_difference(known.begin(), known.end(), now.begin(), now.end(), std::back_inserter(gone));
            std::set_difference(now.begin(), now.end(), known.begin(), known.end(), std::back_inserter(came));
            // A failing callback must not end the watcher, or the program with it.
            for (int p : gone)
                notify(p, false);
            for (int p : came)
                notify(p, true);
            known = std::move(now);
            lock.lock();
        }
    }
};

// The ports present at construction are the starting state; only changes are reported.
PortWatcher::PortWatcher(Callback cb, int pollMs) : m_impl(std::make_unique<Impl>())
{
    m_impl->callback = std::move(cb);
    // A zero or negative period falls back to 500 ms.
    m_impl->period = std::chrono::milliseconds(pollMs > 0 ? pollMs : 500);
    Impl* raw = m_impl.get();
    // The starting list is taken here, on the constructing thread, before the new thread runs. The
    // raw pointer stays valid because the destructor joins the thread before m_impl is freed.
    m_impl->thread = std::thread([raw, start = listPorts()]() mutable { raw->run(std::move(start)); });
}

PortWatcher::~PortWatcher()
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    // Wakes the wait at once instead of after the rest of the period. join then waits for any scan
    // or callback still in progress.
    m_impl->wake.notify_all();
    m_impl->thread.join();
}

} // namespace platform::com
