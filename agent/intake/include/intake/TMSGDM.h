#pragma once
// TMSGDM: status messages to the POS window of the running transaction
// (request field 15). Items are queued by the main thread and sent by one
// sending thread as copy-data messages (identifier 11) carrying a terminal
// frame FB 11 33 00 whose data is the 4-digit code followed by the text, so a
// transaction never waits for the POS.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace intake {

class TMSGDM final
{
public:
    TMSGDM();  // starts the sending thread
    ~TMSGDM(); // stops it and waits for it; items still queued are dropped
    TMSGDM(const TMSGDM&) = delete;
    TMSGDM& operator=(const TMSGDM&) = delete;

    static TMSGDM* Instance(); // nullptr when none exists

    // The POS window of the current transaction; 0 turns status messages off.
    void SetPosWindow(uint32_t handle) { m_posWindow = handle; }
    uint32_t PosWindow() const { return m_posWindow; }

    // Queues one message (text in CP949). 0 when queued or skipped (no POS
    // window), -1 when queuing failed.
    int MsgPush(int code, std::string text);

    // The frame the POS receives for one message.
    static std::string StatusFrame(int code, const std::string& text);

private:
    void Run();

    std::atomic<uint32_t> m_posWindow{0};
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<int, std::string>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace intake
