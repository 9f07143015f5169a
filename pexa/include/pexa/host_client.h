#pragma once
// One exchange with the PEXA host over TLS: connect, verify the host's
// certificate against the configured CA file (and its name or address),
// send one request frame, read one answer frame.
#include "pexa/host_frame.h"

#include <string>
#include <string_view>

namespace pexa::host {

// Result codes shared with the C interface (pexa.h).
enum Code : int {
    kOk = 0,
    kErrArgument = -1,
    kErrBuffer = -2,
    kErrFormat = -3,
    kErrSettings = -4,
    kErrConnect = -5,
    kErrTls = -6,
    kErrTimeout = -7,
    kErrHost = -8,
    kErrCrypto = -9,
    kErrInternal = -10,
};

struct Result
{
    int code = kOk;
    std::string error; // text for the caller's error buffer
    proto::Frame answer;
};

Result Exchange(std::string_view host, int port, const proto::Frame& request);

} // namespace pexa::host
