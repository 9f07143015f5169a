#pragma once
// One blocking request/reply exchange over TCP.

#include <string>
#include <string_view>

namespace common {

// Result: bytes received (> 0), or -1 "invalid IP", -2 "invalid Port",
// -3 "Connect Failed ", -4/-5 "Data Send failure ", -6 "Data Recv Time Out ",
// -7 "Data Recv Failure ". `reply` holds the data or the failure text.
int TcpExchange(std::string_view host, int port, std::string_view request, int replyTimeoutMs,
                std::string& reply);

} // namespace common
