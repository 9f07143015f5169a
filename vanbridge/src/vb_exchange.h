// One exchange with the VEL host: connect, send the request message and an
// optional signature block, receive the reply, close.
#pragma once

#include "vb_settings.h"
#include "vb_state.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace vb {

inline constexpr int kResultOk = 0;
inline constexpr int kResultFailed = -1; // connected, but sending or receiving failed
inline constexpr int kResultNoConnection = -23;

inline constexpr int kConnectWaitMs = 5000;
inline constexpr int kReplyTimeoutMs = 20000;
inline constexpr int kKeyValuePhaseMs = 30000;
inline constexpr int kTelegramPhaseMs = 20000;

struct SignSource
{
    enum Kind {
        None,
        BitmapFile, // kind "B": a 1,086-byte bitmap file to build the block from
        Block       // kind "K": a ready block
    } kind = None;
    std::string path;
    const uint8_t* data = nullptr;
    size_t len = 0;
};

struct ExchangeRequest
{
    const char* host = nullptr;
    int port = 0;
    const uint8_t* plain = nullptr;
    size_t plainLen = 0;
    int phaseTimeoutMs = kTelegramPhaseMs;
    bool telegram = false; // framed replies are decrypted, "[REVAL]" is logged
    bool headerSA = false; // "SA" instead of "SB"
    SignSource sign;
    const DeploymentValues* values = nullptr;
};

struct ExchangeReply
{
    bool framed = false;
    char lenDigits[5] = {};
};

// Returns 0, -1 or -23. The reply is left in ws.recv (ws.recvLen bytes).
int runExchange(const ExchangeRequest& req, Workspace& ws, ExchangeReply& reply);

// Time-outs shortened for tests through VANBRIDGE_TEST_TIMEOUT_MS (never
// lengthened); the value is only meant for test runs.
int effectiveTimeoutMs(int normalMs);

} // namespace vb
