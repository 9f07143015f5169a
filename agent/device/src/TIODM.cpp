/*
 * Fronts the terminal driver object m_pos for the rest of the agent: it opens the port from
 * settings, sends commands, and keeps the latest reply in m_stored under m_lock so other threads
 * can read it. Every reply from the driver lands in PexaPosVRcvData, which stores it and,
 * depending on its codes, records a hardware id, an integrity result or a signature in the shared
 * settings, or queues a key download. Work that must run on the owner thread goes through
 * Wait::WhenIdle, and m_alive lets queued work notice that the object is gone.
 */
#include "device/TIODM.h"

#include "cardstore/CardStores.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "device/Wait.h"
#include "platform/cp949.h"

#include <QDateTime>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>

namespace device {

namespace {

// Set by each constructor and cleared only by the destructor of that same instance.
TIODM* g_instance = nullptr;

void zeroWipe(std::string& s)
{
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// The value of one "Rnn=" item up to the next ";" (empty when absent).
std::string itemValue(const std::string& answer, std::string_view name)
{
    // Matches only at the start of the answer or after a ';': for R13 in "XR13=1;R13=AB;", the hit
    // at 1 is skipped, the one at 7 is taken, and "AB" is returned.
    const std::string key = std::string(name) + "=";
    size_t at = 0;
    while ((at = answer.find(key, at)) != std::string::npos) {
        if (at == 0 || answer[at - 1] == ';')
            break;
        at += key.size();
    }
    if (at == std::string::npos)
        return {};
    const size_t from = at + key.size();
    const size_t end = answer.find(';', from);
    return answer.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

void log(const std::string& line)
{
    config::TGV::Log(line);
}

} // namespace

TIODM::TIODM(QObject* parent, bool createWindow, bool loadLibrary) : QObject(parent)
{
    m_pos = std::make_unique<TPexaPosV>(nullptr, createWindow);
    m_pos->setCommType(1);
    m_pos->setProtocol(0);
    m_pos->OnRcvData = [this](TPexaPosV* sender, int cmd, int gcd, int jcd, int rcd, const std::string& data,
                              const std::string& hexData) {
        PexaPosVRcvData(sender, cmd, gcd, jcd, rcd, data, hexData);
    };
    m_stores = std::make_unique<cardstore::CardStores>(m_pos->baseFolder());
    // The pause after a Mybi save runs on the event loop: the main thread never sleeps.
    m_stores->setSleep([](int ms) {
        Wait pause;
        pause.timeout(ms);
        pause.run();
    });
    m_pos->SaveCardStore = [this](std::string_view store, std::string_view kind, std::string_view data) {
        return m_stores->Save(store, kind, data);
    };
    // Library loading is optional, so the object can be built without the driver library.
    if (loadLibrary)
        m_pos->LoadDll("./Pexa.Dll");
    g_instance = this;
}

TIODM::~TIODM()
{
    // Teardown order: the pass-through closes first so a waiting printer thread returns, m_alive
    // is dropped so queued idle work does nothing, and the callbacks are cleared before the driver
    // is emptied and unloaded.
    StopPassThrough();
    m_alive.reset();
    if (g_instance == this)
        g_instance = nullptr;
    m_pos->OnRcvData = nullptr;
    m_pos->SaveCardStore = nullptr;
    m_pos->ResetMem();
    m_pos->FreeDll();
    m_pos.reset();
    std::lock_guard lock(m_lock);
    zeroWipe(m_stored.data);
    zeroWipe(m_stored.hexData);
}

TIODM* TIODM::Instance()
{
    return g_instance;
}

// --------------------------------------------------------------------------
// Operations

void TIODM::Reset()
{
    try {
        m_pos->setUseDevice(0);
        config::TGV* gv = config::TGV::Instance();
        // After setUseDevice(0), nothing more is done unless setting PAD_YN is Y; exceptions are
        // logged, not thrown.
        if (!gv || gv->SettingValue("PAD_YN") != "Y")
            return;
        // When the PortReleased hook returns true, the port is not reopened.
        const bool released = PortReleased && PortReleased();
        // A terminal unplugged and plugged in again is a new device behind
        // the same number: the dead port goes, the live one is opened.
        m_pos->DropDeadPort();
        if (!m_pos->Connected() && !released) {
            std::string error;
            // Port number and speed come from settings, defaulting to 0 and 9600; a failed open's
            // error text is discarded.
            m_pos->Open(common::StrToIntTrim(gv->SettingValue("PAD_PORT"), 0),
                        common::StrToIntTrim(gv->SettingValue("PAD_SPEED"), 9600), error);
        }
        ClearStored();
    } catch (const std::exception& e) {
        log("[" + config::TGV::TimeStamp() + "][Except IODM.01 ][" + e.what() + "]");
    }
}

int TIODM::ReqCmd(int cmd, int gcd, std::string& error, std::string_view data, int jcd)
{
    // Cleared before sending, so a stored reply seen afterwards arrived after this command went
    // out.
    ClearStored();
    return m_pos->ReqCmdA(cmd, gcd, 1000, 1, error, data, jcd);
}

int TIODM::WaitCmd(int& cmd, int& gcd, int& jcd, std::string& error, int timeoutMs, std::string& hexData,
                   std::string& data, int& rcd)
{
    return m_pos->WaitCmdNA(cmd, gcd, jcd, error, timeoutMs, hexData, data, rcd);
}

void TIODM::ReqSendRS232(std::string_view data)
{
    std::string error;
    m_pos->ReqSendRS232(data, error);
}

int TIODM::ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                    std::string_view screenCode, int amount)
{
    return m_pos->ReqSignA(padType, tid, error, message, screenCode, amount);
}

// --------------------------------------------------------------------------
// Stored reply

TIODM::Stored TIODM::StoredReply() const
{
    // Returned as a copy under the lock, so readers on other threads never see a half-written
    // reply.
    std::lock_guard lock(m_lock);
    return m_stored;
}

std::string TIODM::LastSignKey() const
{
    std::lock_guard lock(m_lock);
    return m_lastSignKey;
}

void TIODM::ClearStored()
{
    std::lock_guard lock(m_lock);
    m_stored.cmd = m_stored.gcd = m_stored.jcd = m_stored.rcd = 0;
    zeroWipe(m_stored.data);
    zeroWipe(m_stored.hexData);
}

void TIODM::SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data)
{
    storeReply(cmd, gcd, jcd, rcd, data, common::BytesToHex(data));
}

void TIODM::storeReply(int cmd, int gcd, int jcd, int rcd, std::string_view data, std::string_view hexData)
{
    {
        std::lock_guard lock(m_lock);
        m_stored.cmd = cmd;
        m_stored.gcd = gcd;
        m_stored.jcd = jcd;
        m_stored.rcd = rcd;
        zeroWipe(m_stored.data);
        zeroWipe(m_stored.hexData);
        m_stored.data = data;
        m_stored.hexData = hexData;
    }
    // Waiters are woken and the listener is called after the lock is released, so either may read
    // the stored reply again.
    m_wake.notify();
    if (m_storedListener)
        m_storedListener();
}

// --------------------------------------------------------------------------
// Reply handler

void TIODM::PexaPosVRcvData(TPexaPosV*, int cmd, int gcd, int jcd, int rcd, const std::string& data,
                            const std::string& hexData)
{
    try {
        // The card was pulled out: told to the POS, the stored reply stays.
        if (cmd == 0xFB && gcd == 0x11 && jcd == 0x28) {
            if (PostMessage)
                PostMessage(1018, platform::utf8ToCp949("카드 빠짐"));
            return;
        }
        storeReply(cmd, gcd, jcd, rcd, data, hexData);
        if (cmd == 0xFB && gcd == 0x11 && jcd == 0x02 && rcd == 0)
            storeIdentification(data);
        else if (cmd == 0xFB && gcd == 0x11 && jcd == 0x30 && rcd == 0)
            storeIntegrity(data);
        else if (cmd == 0xA7)
            storeSignature(rcd);
        else if (cmd == 0xD4) {
            // The key download sends to the terminal and waits for its ACK; that
            // cannot happen inside the receive path that raised this event, nor
            // inside a command that waits: it runs once no wait runs.
            Wait::WhenIdle([this, alive = std::weak_ptr<int>(m_alive), d = data]() mutable {
                // The weak pointer expires when the destructor resets m_alive, so a download
                // queued before teardown does not run.
                if (alive.lock())
                    keyDownload(std::move(d));
            });
        }
    } catch (const std::exception& e) {
        log("[" + config::TGV::TimeStamp() + "][Except IODM.02 ][" + e.what() + "]");
    }
}

void TIODM::storeIdentification(const std::string& data)
{
    config::TGV* gv = config::TGV::Instance();
    // Needs at least 40 bytes; the id is the last 16, used only if trimming leaves all 16.
    if (!gv || data.size() < 40)
        return;
    std::string last = data.substr(data.size() - 16);
    const std::string id = common::Trim(last);
    if (id.size() != 16)
        return;
    auto ids = gv->Terminal().Write();
    // An id already listed is not added twice; when no empty slot is left, the new id is dropped.
    for (const std::string& slot : ids->HwId)
        if (slot == id)
            return;
    for (std::string& slot : ids->HwId) {
        if (slot.empty()) {
            slot = id;
            return;
        }
    }
}

void TIODM::storeIntegrity(const std::string& data)
{
    config::TGV* gv = config::TGV::Instance();
    if (!gv)
        return;
    const std::string when =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")).toStdString();
    std::string entry;
    // A first byte other than G or B, or empty data, still shifts the history but adds an empty
    // entry.
    if (!data.empty() && data[0] == 'G')
        entry = when + platform::utf8ToCp949(" : 무결성 정상  ");
    else if (!data.empty() && data[0] == 'B')
        entry = when + platform::utf8ToCp949(" : 무결성 비정상");
    auto ids = gv->Terminal().Write();
    // Keeps the three newest results, newest at index 0, and drops the oldest.
    ids->IntegrityCheck[2] = ids->IntegrityCheck[1];
    ids->IntegrityCheck[1] = ids->IntegrityCheck[0];
    ids->IntegrityCheck[0] = entry;
}

void TIODM::storeSignature(int rcd)
{
    // A failed signature (RCD 255) carries no key and no data: nothing is stored.
    config::TGV* gv = config::TGV::Instance();
    if (!gv || rcd == 255)
        return;
    const std::string record = m_pos->Sign(); // "$" + hexadecimal
    // Shorter records are ignored; the key is the 64 hex characters from offset 7, giving 32
    // bytes, and the signature is the hex text from offset 115 onward.
    if (record.size() < 116)
        return;
    std::string key = common::HexToBytes(std::string_view(record).substr(7, 64));
    const std::string signHex = record.substr(115);
    {
        std::lock_guard lock(m_lock);
        m_lastSignKey = key;
    }
    gv->insertDB_Sign(key, signHex);
}

void TIODM::keyDownload(std::string data)
{
    try {
        config::TGV* gv = config::TGV::Instance();
        const config::VanRow row = gv ? gv->ShopRowCopy(1) : config::VanRow{};
        // The request carries the TID of shop row 1 and the data from the terminal; both the data
        // and the record are wiped once used.
        std::string record = "S01=EX;S02=ED;S04=40;S05=" + row.TID + ";" + "S09=" + data + ";";
        common::WipeString(data);
        std::string error, answer;
        const int ret = m_pos->Approval(3, record, "PEXA", "PEXA", row.TCP_YN == "Y" ? 1 : 0,
                                        common::StrToIntTrim(row.VAN_PORT, 0), row.VAN_IP, error, answer,
                                        static_cast<int>(record.size()));
        common::WipeString(record);
        // A failed call is shown, but any answer text is still examined.
        if (ret < 0)
            show("통신 실패 !");
        if (!answer.empty()) {
            // On R07=0000, the R13 value goes to the terminal as a fresh 0xF1 command; the send
            // error is not examined.
            if (answer.find("R07=0000") != std::string::npos) {
                std::string key = itemValue(answer, "R13");
                std::string sendError;
                m_pos->ReqCmdFresh(0xF1, 0, sendError, key, 0);
                common::WipeString(key);
                show("다운로드 되었습니다.");
            } else {
                const std::string r20 = itemValue(answer, "R20");
                std::string text;
                // Any other answer shows R20 as four 16-character lines: a 20-character R20 gives
                // one full line, one of 4 characters and two empty ones, each ended by CRLF.
                for (size_t at = 0; at < 64; at += 16)
                    text += (at < r20.size() ? r20.substr(at, 16) : std::string()) + "\r\n";
                if (ShowMessage)
                    ShowMessage(text);
                else
                    log("[" + config::TGV::TimeStamp() + "][IODM KEY DOWN  ][" + text + "]");
            }
        }
        common::WipeString(answer);
        // Device use is dropped after every attempt, whatever the outcome.
        m_pos->setUseDevice(0);
    } catch (const std::exception& e) {
        log("[" + config::TGV::TimeStamp() + "][Except IODM.03 ][" + e.what() + "]");
    }
}

void TIODM::show(const std::string& utf8)
{
    // Text arrives as UTF-8 and is converted to CP949 before being shown or logged.
    const std::string text = platform::utf8ToCp949(utf8);
    if (ShowMessage)
        ShowMessage(text);
    else
        log("[" + config::TGV::TimeStamp() + "][IODM MESSAGE   ][" + text + "]");
}

// --------------------------------------------------------------------------
// Pass-through printer channel (called from the printing thread)

int TIODM::onOwner(std::function<int()> f, int fallback)
{
    // On the owner thread the call runs directly, with no queue and no timeout.
    if (QThread::currentThread() == thread())
        return f();
    struct Call
    {
        bool started = false, done = false, abandoned = false;
        int result = 0;
    };
    // Shared with the queued call, so its flags stay valid if this thread stops waiting first.
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(m_channelLock);
        // Once the channel is closed, callers get the fallback and nothing is queued.
        if (m_channelClosed)
            return fallback;
    }
    // Through the gate: on the main thread, never inside a waiting command.
    Wait::WhenIdle([this, call, f = std::move(f), alive = std::weak_ptr<int>(m_alive)] {
        if (!alive.lock())
            return;
        {
            std::lock_guard lock(m_channelLock);
            if (call->abandoned || m_channelClosed)
                return;
            call->started = true;
        }
        const int r = f();
        std::lock_guard lock(m_channelLock);
        call->result = r;
        call->done = true;
        m_channelCv.notify_all();
    });
    std::unique_lock lock(m_channelLock);
    // Waits up to kChannelWaitMs, and returns early when the channel closes before the call
    // starts.
    m_channelCv.wait_for(lock, std::chrono::milliseconds(kChannelWaitMs),
                         [&] { return call->done || (m_channelClosed && !call->started); });
    if (call->done)
        return call->result;
    if (call->started) { // running now on the main thread: its result follows
        m_channelCv.wait(lock, [&] { return call->done; });
        return call->result;
    }
    // Set under the lock, so the queued call sees it before starting and skips.
    call->abandoned = true; // it will not run later either
    return fallback;
}

void TIODM::StopPassThrough()
{
    std::lock_guard lock(m_channelLock);
    // Wakes every waiting caller; those whose call has not started return the fallback.
    m_channelClosed = true;
    m_channelCv.notify_all();
}

bool TIODM::TerminalPortOpen()
{
    // The fallback of 0 makes an unreached owner thread read as a closed port.
    return onOwner([this] { return m_pos->Connected() ? 1 : 0; }, 0) == 1;
}

void TIODM::CloseTerminalPort()
{
    onOwner(
        [this] {
            m_pos->Close();
            return 0;
        },
        -1);
}

int TIODM::PassThrough(const std::string& job)
{
    // As dollar-hex, so a job that happens to start with "$" goes out unchanged.
    return onOwner(
        [this, hexJob = "$" + common::BytesToHex(job)] {
            std::string error;
            // The driver's send result is returned; -1 comes back when the call never runs.
            return m_pos->ReqSendRS232(hexJob, error);
        },
        -1);
}

} // namespace device
