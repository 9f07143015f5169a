/*
 * Holds the single workspace and the call mutex as function-local statics created on first use,
 * and wipes the workspace buffers: scrubWorkspace clears the fixed arrays byte by byte and the
 * texts through scrubText.
 */
#include "vb_state.h"

namespace vb {

void scrubText(SecureString& s)
{
    // The whole capacity is scrubbed, not just the current size, so bytes left by earlier longer
    // contents go too; clear keeps the capacity.
    scrub(s.data(), s.capacity());
    s.clear();
}

Workspace& workspace()
{
    static Workspace ws;
    return ws;
}

std::mutex& apiMutex()
{
    static std::mutex m;
    return m;
}

void scrubWorkspace(Workspace& ws)
{
    scrub(ws.send, sizeof ws.send);
    scrub(ws.recv, sizeof ws.recv);
    scrub(ws.sign, sizeof ws.sign);
    ws.recvLen = 0;
    scrubText(ws.record);
    scrubText(ws.logRequest);
    scrubText(ws.logConnection);
}

} // namespace vb
