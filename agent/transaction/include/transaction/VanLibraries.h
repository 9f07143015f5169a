#pragma once
// The two VAN libraries of the agent, loaded by name from the program folder
// like the Pexa library: `libvanbridge.so` (VEL, `VB_VEL_Approval_Beroltas`)
// and `libvanrelay.so` (QUENTOR, `QNT_Approval_Berolt`). A library or entry
// point that is missing leaves its function empty and its reason in
// `BridgeError()` / `RelayError()`: the approval through it fails with a reply,
// the agent keeps running.
//
// Both libraries find their files through the environment: vanbridge in
// $VANBRIDGE_DIR, vanrelay in $QUENTOR_LOG_DIR. `Load` points them at the
// agent's VAN/VEL and VAN/QUENTR folders before they are loaded; call it once
// at start, on the main thread, before other threads read the environment.
//
// Neither library is re-entrant; the agent runs one approval at a time under
// the dispatcher's busy flag.

#include <string>

namespace transaction {

// C entry points, as the libraries' headers declare them.
using BeroltasFn = int (*)(int unused1, char* telegram, int telegramLen, const char* signKind, int signLen,
                           const char* signData, const char* unused7, int unused8, char* reply, char* message,
                           const char* hostIp, int hostPort, int unused13, const char* unused14,
                           char* replyLen);
using QntApprovalFn = int (*)(const char* request, int requestLength, char* reply, char* status,
                              const char* hostAddress, int hostPort, int unused);

struct VanFolders
{
    std::string libraryFolder; // where the .so files are (default: the executable's folder)
    std::string velFolder;     // VAN/VEL of the program folder; empty: leave $VANBRIDGE_DIR alone
    std::string quentrFolder;  // VAN/QUENTR of the program folder; empty: leave $QUENTOR_LOG_DIR alone
};

class VanLibraries final
{
public:
    VanLibraries() = default;
    ~VanLibraries();
    VanLibraries(const VanLibraries&) = delete;
    VanLibraries& operator=(const VanLibraries&) = delete;

    // Loads both libraries; each that fails keeps its reason. Loading again
    // unloads first.
    void Load(const VanFolders& folders);
    void Unload();

    BeroltasFn Beroltas() const { return m_beroltas; }
    QntApprovalFn QntApproval() const { return m_qnt; }
    const std::string& BridgeError() const { return m_bridgeError; }
    const std::string& RelayError() const { return m_relayError; }

    // Tests put their own entry points in.
    void SetForTest(BeroltasFn beroltas, QntApprovalFn qnt)
    {
        m_beroltas = beroltas;
        m_qnt = qnt;
    }

    static constexpr const char* kBridgeFile = "libvanbridge.so";
    static constexpr const char* kRelayFile = "libvanrelay.so";
    static constexpr const char* kBridgeSymbol = "VB_VEL_Approval_Beroltas";
    static constexpr const char* kRelaySymbol = "QNT_Approval_Berolt";

private:
    void* m_bridge = nullptr;
    void* m_relay = nullptr;
    BeroltasFn m_beroltas = nullptr;
    QntApprovalFn m_qnt = nullptr;
    std::string m_bridgeError = "not loaded";
    std::string m_relayError = "not loaded";
};

} // namespace transaction
