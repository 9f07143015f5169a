#pragma once
// Serial ports by Windows number: port n is the symbolic link COM<n> in
// comFolder(), pointing at the device (a tty or, in tests, a pseudo-terminal).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::com {

std::string linkPath(int port);   // <comFolder>/COM<n>
std::string devicePath(int port); // the link's target, empty when missing or dangling
std::vector<int> listPorts();     // numbers of links whose target exists, ascending

// Watches the links' targets appear and vanish (plug and unplug).
class PortWatcher final
{
public:
    using Callback = std::function<void(int port, bool arrived)>;
    explicit PortWatcher(Callback cb, int pollMs = 500); // callback runs on the watcher's thread
    ~PortWatcher();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::com
