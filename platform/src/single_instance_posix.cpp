// The named mutex of a program: an exclusive flock held while the object lives.

#include "platform/single_instance.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::string SingleInstance::lockPath(const std::string& name)
{
    // Mutex names may carry a namespace such as "Global\"; no name may leave the folder.
    std::string safe = name;
    for (char& c : safe)
        if (c == '/' || c == '\\')
            c = '_';
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/" + safe + ".lock";
    return "/tmp/" + safe + "-" + std::to_string(getuid()) + ".lock";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& name)
{
    // O_NOFOLLOW: in /tmp a link planted by someone else must not be followed.
    int fd = open(lockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(fd));
}

SingleInstance::SingleInstance(int fd) : m_fd(fd) {}

SingleInstance::~SingleInstance()
{
    // Closing the descriptor releases the lock; the file stays for the next start.
    close(m_fd);
}

} // namespace platform
