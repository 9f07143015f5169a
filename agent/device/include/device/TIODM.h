#pragma once
// `TIODM`: the device I/O module. It owns the terminal's component
// (`PexaPosV`, a `TPexaPosV`) and gives the rest of the agent a small
// interface to it: reset and open the port, send a command, wait for a
// reply, send raw bytes. It keeps the last reply for the input steps and
// handles a few replies itself: card removal, the reader's identification
// number, its integrity check, signature storage and the UnionPay PIN key
// download.
//
// Threads. The module lives on the main thread with its component; every
// operation and the reply handler run there, so they need no lock: the one
// lock guards the stored reply alone and is never held while a wait runs.
// The printing thread reaches the terminal through the pass-through printer
// channel. Its calls go through the same gate as the work a reply starts (the
// key download): they run on the main thread only when no wait runs there
// (`device::Wait::WhenIdle`), so nothing ever reaches the terminal in the
// middle of a command and its reply.
//
// Settings (PAD_YN, PAD_PORT, PAD_SPEED), the identification and integrity
// slots and the signature table belong to the global data module
// (`config::TGV`); without one these parts are skipped. The key of the last
// signature the pad sent is kept here (`LastSignKey`); the input step that
// asked for it copies it into its transaction.

#include "device/TPexaPosV.h"
#include "print/TPRTDM.h"

#include <QObject>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace cardstore {
class CardStores;
}

namespace device {

class TIODM final : public QObject, public print::TerminalPrinterChannel
{
    Q_OBJECT
public:
    // Creates the component (CommType 1, Protocol 0), binds its reply event,
    // loads the Pexa library by name ("./Pexa.Dll") when `loadLibrary` and
    // opens the card stores below the component's base folder.
    explicit TIODM(QObject* parent = nullptr, bool createWindow = true, bool loadLibrary = true);
    ~TIODM() override;
    TIODM(const TIODM&) = delete;
    TIODM& operator=(const TIODM&) = delete;

    static TIODM* Instance(); // the module of the running agent, nullptr when none

    TPexaPosV& PexaPosV() { return *m_pos; }
    cardstore::CardStores& CardStores() { return *m_stores; }

    // ---- operations ----
    // UseDevice := 0; with PAD_YN "Y" a closed port is opened with PAD_PORT
    // and PAD_SPEED (unless the port was released on request) and the stored
    // reply is cleared. Open failures stay in the component's ErrMsg.
    // A port whose device is gone from its COM link is closed and opened again.
    void Reset();
    // Clears the stored reply and sends the command (ACK wait 1000 ms, 1 try): 0 or -1.
    int ReqCmd(int cmd, int gcd, std::string& error, std::string_view data, int jcd);
    // The component's reply wait (results of `TPexaPosV::WaitCmdNA`).
    int WaitCmd(int& cmd, int& gcd, int& jcd, std::string& error, int timeoutMs, std::string& hexData,
                std::string& data, int& rcd);
    // Unframed bytes ("$" hexadecimal is decoded); the error text is dropped.
    void ReqSendRS232(std::string_view data);
    // Starts signing on the pad (the component's ReqSignA).
    int ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                 std::string_view screenCode, int amount);
    void Approval() {}

    // ---- the stored reply ----
    struct Stored
    {
        int cmd = 0, gcd = 0, jcd = 0, rcd = 0;
        std::string data;    // RData
        std::string hexData; // RHexData: upper-case hexadecimal of the data
    };
    Stored StoredReply() const;
    void ClearStored();
    // Key of the last signature stored from the pad (empty before the first).
    std::string LastSignKey() const;
    // A reply the agent writes itself (a number keyed in a prompt window as C5).
    void SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data);
    // Raised whenever the stored reply was written; waits wake on it.
    WakeSource& ReplyWake() { return m_wake; }
    // Called on the main thread after every write of the stored reply (the
    // input steps count replies with it); one listener, unset with {}.
    void SetStoredListener(std::function<void()> listener) { m_storedListener = std::move(listener); }
    // The last command's wait ended without its reply (see
    // `TPexaPosV::AbandonCommand`): a reply that still comes is dropped.
    void AbandonCommand() { m_pos->AbandonCommand(); }

    // The reply event of the component (public for tests that play replies).
    void PexaPosVRcvData(TPexaPosV* sender, int cmd, int gcd, int jcd, int rcd, const std::string& data,
                         const std::string& hexData);

    // ---- seams ----
    // The dispatcher's port-released flag ("FR"); unset: never released.
    std::function<bool()> PortReleased;
    // Status messages to the POS window (code, CP949 text); unset: dropped.
    std::function<void(int code, const std::string& text)> PostMessage;
    // Message boxes of the key download (CP949 text); unset: the text is logged.
    std::function<void(const std::string& text)> ShowMessage;

    // ---- the terminal as the printing thread's pass-through channel ----
    bool TerminalPortOpen() override;
    void CloseTerminalPort() override;
    int PassThrough(const std::string& job) override;
    // From now on the channel's calls fail at once, and calls waiting for the
    // main thread give up (shutting down: the printing thread must not wait
    // for a main thread that is stopping it).
    void StopPassThrough();
    // How long a channel call waits for the terminal to be free.
    static constexpr int kChannelWaitMs = 120000;

private:
    void storeReply(int cmd, int gcd, int jcd, int rcd, std::string_view data, std::string_view hexData);
    void storeIdentification(const std::string& data);
    void storeIntegrity(const std::string& data);
    void storeSignature(int rcd);
    void keyDownload(std::string data);
    void show(const std::string& utf8);
    int onOwner(std::function<int()> f, int fallback);

    std::unique_ptr<TPexaPosV> m_pos;
    std::unique_ptr<cardstore::CardStores> m_stores;
    mutable std::mutex m_lock; // the stored reply
    Stored m_stored;
    std::string m_lastSignKey; // under m_lock
    WakeSource m_wake;
    std::function<void()> m_storedListener;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0); // gated work checks it

    std::mutex m_channelLock; // the printing thread's calls
    std::condition_variable m_channelCv;
    bool m_channelClosed = false;
};

} // namespace device
