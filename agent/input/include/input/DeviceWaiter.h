#pragma once
// The input steps' waits on the agent's one wait primitive (`device::Wait`).

#include "input/Waiter.h"

#include <mutex>
#include <vector>

namespace input {

class DeviceWaiter final : public Waiter
{
public:
    bool WaitUntil(const std::function<bool()>& ready, int timeoutMs) override;
    void Wake() override;
    std::unique_ptr<Ticker> Every(int intervalMs, std::function<void()> tick) override;

private:
    std::mutex m_lock;                           // the wake-ups of the running waits
    std::vector<std::function<void()>> m_wakers; // innermost last
};

} // namespace input
