#pragma once
// A named mutex: an exclusive flock on $XDG_RUNTIME_DIR/<name>.lock
// (or /tmp/<name>-<uid>.lock), held for the life of the object.

#include <memory>
#include <string>

namespace platform {

class SingleInstance final
{
public:
    // nullptr when another process already holds the lock.
    static std::unique_ptr<SingleInstance> acquire(const std::string& name);
    ~SingleInstance();
    static std::string lockPath(const std::string& name);

private:
    explicit SingleInstance(int fd);
    int m_fd;
};

} // namespace platform
