#pragma once
// The two calls of the relay library, as plain C++ functions. exports.cpp
// puts the C names on them; tests and the simulator use them directly.

namespace vanrelay {

// Status texts of the approval call.
inline constexpr const char* kStatusGood = "Good";
inline constexpr const char* kStatusIpPort = "IP_PORT ERROR";
inline constexpr const char* kStatusConnect = "Server Connect Error";
inline constexpr const char* kStatusSend = "Data Send Error";
inline constexpr const char* kStatusReceive = "Data Receive Error";
inline constexpr const char* kStatusRecvLength = "Data Recv Length Error";
// Failures before anything is sent that the host cannot cause: the key
// table is missing or broken, the cipher cannot be loaded, a buffer pointer
// is null.
inline constexpr const char* kStatusKeySetting = "Key Setting Error";
inline constexpr const char* kStatusParameter = "Parameter Error";

int approvalBerolt(const char* request, int requestLength, char* reply, char* status, const char* hostAddress,
                   int hostPort);

int vanConnSndRcv(const char* hostAddress, int hostPort, const char* telegram, int timeoutSeconds,
                  char* reply);

// Runs once when the library is loaded: the log settings and the retention
// pass of the QUENTOR folder.
void initialise();

namespace test_hooks {
// The source of the local time's seconds that picks the key digit;
// nullptr restores the clock.
void setSecondsSource(int (*source)());
// The approval call's receive time-out (30 s); 0 restores it.
void setApprovalTimeoutMs(int ms);
} // namespace test_hooks

} // namespace vanrelay
