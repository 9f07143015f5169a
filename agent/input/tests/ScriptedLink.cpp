/*
 * Plays a scripted device back to the steps. Send records each command and queues the next reply
 * list scripted for its (cmd, gcd, jcd) key. scheduleNext then releases the queued replies one per
 * event-loop turn through store, which fills m_stored and calls the reply listener. A further
 * reply is released only after Stored() has read the previous one and cleared m_unread. ReqSignA
 * and Sign stand in for the signature pad with a fixed record.
 */
#include "ScriptedLink.h"

#include "common/text.h"

#include <QTimer>

namespace inputtest {

void ScriptedLink::store(const Play& p)
{
    m_stored.cmd = p.cmd;
    m_stored.gcd = p.gcd;
    m_stored.jcd = p.jcd;
    m_stored.rcd = p.rcd;
    m_stored.data = p.data;
    m_stored.hexData = common::BytesToHex(p.data);
    m_unread = true;
    if (m_listener)
        m_listener();
}

void ScriptedLink::scheduleNext() const
{
    // No timer is started while one is pending, while the last stored reply is unread, or when the
    // queue is empty; Stored() calls this again after each read.
    if (m_scheduled || m_unread || m_pending.empty())
        return;
    m_scheduled = true;
    // This is reached from the const Stored(), so the queue and flags are mutable and the timer
    // works on a non-const pointer.
    auto* self = const_cast<ScriptedLink*>(this);
    std::weak_ptr<int> alive = m_alive;
    QTimer::singleShot(0, QCoreApplication::instance(), [self, alive] {
        // m_alive dies with the link, so a timer that fires after the link is destroyed returns
        // here without touching it.
        if (alive.expired())
            return;
        self->m_scheduled = false;
        if (self->m_pending.empty())
            return;
        const Play p = self->m_pending.front();
        self->m_pending.pop_front();
        self->store(p);
    });
}

int ScriptedLink::Send(int cmd, int gcd, std::string_view data, int jcd, std::string& error)
{
    // A new command drops the previous stored reply, so a step cannot read the reply of an earlier
    // command.
    m_stored = {};
    sent.push_back({cmd, gcd, jcd, std::string(data), m_useDevice});
    if (sendFails) {
        error = "ACK Timeout";
        return -1;
    }
    auto it = m_script.find({cmd, gcd, jcd});
    if (it != m_script.end() && !it->second.empty()) {
        std::vector<Play> replies = std::move(it->second.front());
        it->second.pop_front();
        // Each reply on its own turn of the event loop, in order, once the
        // step has looked at the one before.
        for (const Play& p : replies)
            m_pending.push_back(p);
        scheduleNext();
    }
    return 0;
}

void ScriptedLink::SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data)
{
    store({cmd, gcd, jcd, rcd, std::string(data)});
}

int ScriptedLink::ReqSignA(int, std::string_view, std::string& error, std::string_view, std::string_view, int)
{
    // Recorded with cmd 0xAA, so tests can tell a pad request apart from the other sends.
    sent.push_back({0xAA, 0, 0, {}, m_useDevice});
    m_signData.clear();
    if (signResult != 0) {
        error = signError;
        return signResult;
    }
    if (deliverSignature)
        QTimer::singleShot(0, QCoreApplication::instance(), [this] {
            // 24 bytes of signature, so SignLen() reports 24 once the signature is delivered.
            m_signData = std::string(24, 'S');
            store({0xA7, 0, 0, 0, "GP"});
        });
    return 0;
}

std::string ScriptedLink::Sign()
{
    if (m_signData.empty())
        return {};
    // Record layout: 0x1D, "GP", a 32-character key, 20 spaces, the two bytes 0x00 0x24, then the
    // signature; its hex therefore starts with "$1D4750".
    const std::string record = "\x1DGP" + std::string("KEY-0123456789012345678901234567").substr(0, 32) +
                               std::string(20, ' ') + std::string("\x00\x24", 2) + m_signData;
    return "$" + common::BytesToHex(record);
}

} // namespace inputtest
