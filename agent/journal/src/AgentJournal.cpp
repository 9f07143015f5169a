/*
 * Wires the sale journal to its recovery machinery. Start reads or creates the key file, opens the
 * journal database with a Sealer made from it, then starts a worker thread and builds Recovery and
 * SaleRecorder around the same Journal. Recovery gets hooks for reversing a sale: a cancel by
 * serial through the Pexa calls, or a rebuilt telegram sent through the bridge library. Its other
 * hooks schedule retries as timers on the worker thread and post and log through the caller's
 * callbacks. SaleRecorder reports unknown outcomes straight into Recovery, and Recorder and
 * Reversals return null until Start has succeeded.
 */
#include "journal/AgentJournal.h"

#include <algorithm>
#include <vector>

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include "common/ini.h"
#include "common/text.h"
#include "common/wipe.h"
#include "device/PexaLibrary.h"
#include "journal/Sealer.h"
#include "pexa/pexa.h"
#include "transaction/ApprovalRecord.h"
#include "transaction/VanLibraries.h"

namespace journal {

// Owns one event-loop thread. The context object is created on the caller's thread and moved into
// it, so timers started with it as their context fire on that thread.
struct AgentJournal::Worker
{
    QThread thread;
    QObject* context = nullptr; // lives in `thread`; timers of the attempts belong to it

    Worker()
    {
        thread.setObjectName(QStringLiteral("journal reversals"));
        context = new QObject;
        context->moveToThread(&thread);
        // The usual Qt pairing: deletion waits until the thread has finished, so the context is
        // not destroyed from the thread that destroys Worker.
        QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
        thread.start();
    }
    ~Worker()
    {
        // quit then wait: the destructor blocks until the loop has returned, so no scheduled
        // callback is still running once the Worker is gone.
        thread.quit();
        thread.wait();
    }
    // May be called from any thread. QTimer::singleShot has to start on the context's own thread,
    // so starting it is itself queued there, and the delay counts from when the worker thread
    // picks the call up.
    void Schedule(int ms, std::function<void()> f)
    {
        QObject* c = context;
        QMetaObject::invokeMethod(
            c, [c, ms, f = std::move(f)] { QTimer::singleShot(ms, c, f); }, Qt::QueuedConnection);
    }
};

AgentJournal::AgentJournal() = default;

AgentJournal::~AgentJournal()
{
    Stop();
}

// Releases only the worker thread; the journal, recorder and recovery objects stay in place.
void AgentJournal::Stop()
{
    m_worker.reset();
}

SaleRecorder* AgentJournal::Recorder()
{
    return m_recorder.get();
}

Recovery* AgentJournal::Reversals()
{
    return m_recovery.get();
}

// Reads three keys of the JOURNAL section, each falling back to the RecoverySettings default and
// clamped to a range. REVERSAL_MAX_MS takes the already clamped firstPauseMs as its lower bound,
// so a first pause of 5000 with a maximum of 1000 yields a maximum of 5000.
RecoverySettings AgentJournal::SettingsFrom(const std::string& optionIni)
{
    RecoverySettings s;
    auto read = [&](const char* key, int64_t fallback, int64_t low, int64_t high) {
        const std::string text = common::IniReadString("JOURNAL", key, optionIni, std::to_string(fallback));
        const int64_t v = common::StrToIntTrim(text, static_cast<int>(fallback));
        return std::clamp(v, low, high);
    };
    s.firstPauseMs = static_cast<int>(read("REVERSAL_FIRST_MS", s.firstPauseMs, 100, 3600000));
    s.maxPauseMs = static_cast<int>(read("REVERSAL_MAX_MS", s.maxPauseMs, s.firstPauseMs, 86400000));
    s.giveUpAfterSec = read("REVERSAL_GIVE_UP_SEC", s.giveUpAfterSec, 60, 7 * 86400);
    return s;
}

// Maps the library's return code to an outcome: 0 cancelled, 1 not approved, 2 already cancelled.
// Any other code is a failure whose text carries the code, so -3 gives "(-3) " followed by the
// trimmed answer.
ReverseOutcome CancelPexaBySerial(const Entry& e)
{
    std::vector<char> outcome(PEXA_ANSWER_SIZE, '\0');
    const int r = Pexa_CancelBySerial(e.serial.c_str(), e.tid.c_str(), outcome.data(), e.host.c_str(), e.port,
                                      e.lineFlag);
    // Keeps the answer terminated even if the library filled the whole buffer.
    outcome.back() = '\0';
    const std::string text = common::Trim(outcome.data());
    switch (r) {
    case 0:
        return {ReverseOutcome::Cancelled, text};
    case 1:
        return {ReverseOutcome::NotApproved, text};
    case 2:
        return {ReverseOutcome::AlreadyCancelled, text};
    default:
        return {ReverseOutcome::Failed, "(" + std::to_string(r) + ") " + text};
    }
}

// Sends a reversal telegram through the bridge library's Beroltas entry and judges its answer.
// Every buffer that held telegram or answer bytes is wiped before returning.
ReverseOutcome ReverseBridge(const Entry& e, const std::string& telegram, transaction::VanLibraries& vans,
                             const device::PexaApi& pexa)
{
    const transaction::BeroltasFn beroltas = vans.Beroltas();
    if (!beroltas)
        return {ReverseOutcome::Failed, "libvanbridge: " + vans.BridgeError()};
    std::string sendBuffer = telegram;
    std::vector<char> receive(4096, '\0'), message(PEXA_ANSWER_SIZE, '\0');
    char length[5] = {0, 0, 0, 0, 0};
    const int r = beroltas(1, sendBuffer.data(), static_cast<int>(sendBuffer.size()), "", 0, "", "", 1,
                           receive.data(), message.data(), e.host.c_str(), e.port, 0, "", length);
    length[4] = '\0';
    message.back() = '\0';
    ReverseOutcome out{ReverseOutcome::Failed, common::Trim(message.data())};
    if (r == -99) {
        // The library's own resend of the cancellation was answered.
        out = {ReverseOutcome::Cancelled, "network cancellation resent by the library"};
    } else if (r >= 0) {
        // length is a text field filled by the library. A negative or unparsable value counts as
        // 0, and anything past the 4096-byte receive buffer is cut off.
        const size_t n = std::min<size_t>(static_cast<size_t>(std::max(0, common::StrToIntTrim(length, 0))),
                                          receive.size());
        std::string hex = common::BytesToHex(std::string_view(receive.data(), n));
        std::string answer;
        // The received bytes go to MessageRecv as hex, and fewer than 10 hex characters (5 bytes)
        // count as no answer. Field 7 of the parsed answer equal to "0000" means success, and
        // field 20 supplies the text.
        if (pexa.MessageRecv && hex.size() >= 10 && pexa.MessageRecv(hex, answer) >= 0) {
            std::array<std::string, 51> R;
            transaction::ParseAnswer(answer, R);
            out = R[7] == "0000"
                      ? ReverseOutcome{ReverseOutcome::Cancelled, common::Trim(R[20])}
                      : ReverseOutcome{ReverseOutcome::Failed, "refused " + R[7] + " " + common::Trim(R[20])};
        } else {
            out.text = "short or unreadable answer";
        }
        common::WipeString(hex);
        common::WipeString(answer);
    } else if (out.text.empty()) {
        out.text = "(" + std::to_string(r) + ")";
    }
    common::WipeString(sendBuffer);
    common::WipeBuffer(receive.data(), receive.size());
    return out;
}

// Order matters: the key exists before the journal opens, the worker exists before the schedule
// hook captures it, and Recovery exists before SaleRecorder, whose outcomeUnknown hook calls into
// it. Recovery::Start runs last so that resumed reversals have a scheduler. A failure before the
// worker is created leaves no recorder or recovery and reports its message through error when
// error is given.
bool AgentJournal::Start(const Options& o, std::string* error)
{
    auto sealer = Sealer::FromKeyFile(o.dbFolder + Sealer::kKeyFileName);
    if (!sealer) {
        if (error)
            *error = sealer.error();
        return false;
    }
    // The journal holds its own shared copy of the Sealer and with it the key.
    auto opened = m_journal.Open(o.dbFolder + Journal::kFileName, std::make_shared<Sealer>(*sealer));
    if (!opened) {
        if (error)
            *error = opened.error();
        return false;
    }
    m_worker = std::make_unique<Worker>();
    Recovery::Hooks rh;
    rh.cancelPexa = CancelPexaBySerial;
    transaction::VanLibraries* vans = o.vans;
    const device::PexaApi* pexa = o.pexa;
    // The raw pointers come from Options; when either is null the hook reports a failure instead
    // of dereferencing it.
    rh.reverseBridge = [vans, pexa](const Entry& e, const std::string& telegram) {
        if (!vans || !pexa)
            return ReverseOutcome{ReverseOutcome::Failed, "no VEL library"};
        return ReverseBridge(e, telegram, *vans, *pexa);
    };
    Worker* w = m_worker.get();
    rh.schedule = [w](int ms, std::function<void()> f) { w->Schedule(ms, std::move(f)); };
    rh.post = o.post;
    rh.log = o.log;
    m_recovery = std::make_unique<Recovery>(m_journal, SettingsFrom(o.optionIni), rh);

    SaleRecorder::Hooks sh;
    // An empty string tells the recorder that no serial could be reserved.
    sh.reserveSerial = [] {
        char serial[9] = {};
        return Pexa_ReserveSerial(serial) == PEXA_OK ? std::string(serial) : std::string();
    };
    Recovery* recovery = m_recovery.get();
    sh.outcomeUnknown = [recovery](int64_t id) { recovery->OutcomeUnknown(id); };
    sh.log = o.log;
    m_recorder = std::make_unique<SaleRecorder>(m_journal, sh);
    m_recovery->Start();
    return true;
}

} // namespace journal
