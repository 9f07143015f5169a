// The library's C entry points; everything else stays hidden.

#include "vanrelay/vanrelay.h"

#include "relay.h"

namespace {
// The log settings and the retention pass belong to loading the library.
__attribute__((constructor)) void onLoad()
{
    vanrelay::initialise();
}
} // namespace

extern "C" {

VANRELAY_API int VANRELAY_CALL QNT_Approval_Berolt(const char* request, int request_length, char* reply,
                                                   char* status, const char* host_address, int host_port,
                                                   int /*unused*/)
{
    return vanrelay::approvalBerolt(request, request_length, reply, status, host_address, host_port);
}

VANRELAY_API int VANRELAY_CALL QNT_Van_ConnSndRcv(const char* host_address, int host_port,
                                                  const char* telegram, int timeout_seconds, char* reply)
{
    return vanrelay::vanConnSndRcv(host_address, host_port, telegram, timeout_seconds, reply);
}
}
