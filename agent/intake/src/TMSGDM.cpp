/*
 * Forwards numbered status texts to the POS window on one worker thread. MsgPush queues a code and
 * text under m_lock and wakes the thread. Run takes one item at a time, wraps it with StatusFrame
 * and sends it as copy data to the window handle read at send time, pausing 10 ms between sends.
 * The destructor clears the instance, sets m_stop and joins the thread; items still queued are
 * dropped.
 */
#include "intake/TMSGDM.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "common/frames.h"
#include "intake/TLogDM.h"
#include "platform/winmsg.h"

namespace intake {

namespace {
std::atomic<TMSGDM*> g_instance{nullptr};
constexpr uint32_t kStatusDataId = 11;
constexpr size_t kQueueLimit = 1000; // a POS that never answers must not grow the queue without end
} // namespace

TMSGDM::TMSGDM()
{
    // The thread starts before the instance is published, so Instance never hands out an object
    // without a running sender.
    m_thread = std::thread([this] { Run(); });
    g_instance = this;
}

TMSGDM::~TMSGDM()
{
    g_instance = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

TMSGDM* TMSGDM::Instance()
{
    return g_instance;
}

int TMSGDM::MsgPush(int code, std::string text)
{
    // Without a POS window the text is dropped and the push still reports 0.
    if (m_posWindow == 0)
        return 0;
    try {
        {
            std::lock_guard lock(m_lock);
            // A full queue refuses the text and returns -1.
            if (m_queue.size() >= kQueueLimit)
                return -1;
            m_queue.emplace_back(code, std::move(text));
        }
        m_wake.notify_one();
        return 0;
    } catch (const std::exception& e) {
        Log(LogLine("Except MSGDM.01", {e.what()}));
        return -1;
    }
}

std::string TMSGDM::StatusFrame(int code, const std::string& text)
{
    char digits[16];
    // The code becomes four digits ahead of the text: 1000 gives "1000" and 7 gives "0007".
    std::snprintf(digits, sizeof digits, "%04d", code);
    return common::BuildFrameP0(std::string("\xFB\x11\x33\x00", 4), digits + text);
}

void TMSGDM::Run()
{
    for (;;) {
        std::pair<int, std::string> item;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            // Stop is checked before the queue, so items left at shutdown are never sent.
            if (m_stop)
                return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (item.second.empty())
            continue;
        try {
            // The window is read per message, so a change through SetPosWindow applies to the next
            // send.
            const uint32_t target = m_posWindow;
            const std::string frame = StatusFrame(item.first, item.second);
            if (!platform::winmsg::sendCopyData(target, 0, kStatusDataId, frame, true, nullptr))
                Log(LogLine("MSGDM",
                            {"POS Window Not Found", std::to_string(target), std::to_string(item.first)}));
        } catch (const std::exception& e) {
            Log(LogLine("Except MSGDM.02", {e.what()}));
        }
        // A short pause between two messages, as the POS expects them one by one.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace intake
