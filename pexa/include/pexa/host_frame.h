#pragma once
// Frames of the PEXA host protocol (docs/pexa-host-protocol.md). Both
// directions use one layout, all header fields ASCII:
//
//   offset size content
//   0      4    "PXH1"
//   4      1    "Q" request, "A" answer
//   5      2    service: "AP" approval, "BN" BIN table, "SI" shop information,
//               "CX" cancellation of an approval request by its serial
//   7      1    mode digit (approval mode 3 or 6, 1 for the BIN table, 0 otherwise)
//   8      1    line flag "0" or "1"
//   9      10   terminal id, space padded
//   19     8    transaction serial, decimal digits; the answer repeats it
//   27     4    status: "0000" processed; in an answer anything else is a
//               host error and the body is its text
//   31     6    body length, decimal digits (at most kMaxBody)
//   37     n    body
#include <cstddef>
#include <string>
#include <string_view>

namespace pexa::proto {

constexpr size_t kHeaderSize = 37;
constexpr size_t kMaxBody = 65536;

struct Frame
{
    bool answer = false;
    std::string service; // "AP", "BN", "SI", "CX"
    int mode = 0;        // 0..9
    int line = 0;        // 0 or 1
    std::string terminalId;
    std::string serial; // 8 digits
    std::string status = "0000";
    std::string body;
};

enum class ParseState { Complete, Incomplete, Bad };

struct ParseResult
{
    ParseState state = ParseState::Incomplete;
    size_t size = 0; // bytes of the complete frame
    std::string error;
};

// Looks at the start of `bytes`: a complete frame (filled into `out`), more
// bytes needed, or bytes that can never become a frame.
ParseResult ParseFrame(std::string_view bytes, Frame& out);

// Builds the frame; false when a field does not fit its width or the body is too long.
bool BuildFrame(const Frame& frame, std::string& out);

bool IsKnownService(std::string_view service);

} // namespace pexa::proto
