/*
 * Serves POS requests that arrive over TCP. A ConnectionServer reads each request and calls Answer
 * on its worker threads. RealTime_Work answers lookup codes such as version, TID, signatures, last
 * results, reprint, cancel, reload and bin download on the worker itself. Other requests go to the
 * TPROCDM dispatcher through RunOnMain, which runs them on the Qt main thread while the worker
 * blocks. RunOnMainWhenIdle also waits until no transaction is running. Stop sets m_stopping,
 * wakes idle waiters and closes the server before waiting for its workers.
 */
#include "intake/TTCPDM.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QThread>

#include "ConnectionServer.h"

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "intake/Message.h"
#include "intake/TLogDM.h"
#include "intake/TPROCDM.h"

namespace intake {

namespace {
TTCPDM* g_instance = nullptr;

constexpr int kChunk = 4096;
constexpr int kMaxReads = 5;
constexpr int kGapMs = 50; // a request is complete when this long passes without bytes
constexpr int kBinPort = 4120;
// A reload waits this long for the running transaction (a payment's longest wait).
constexpr int kReloadWaitMs = 600000;
// Separates the fields of the bin download request and reply.
constexpr char kFS = '\x1C';
} // namespace

TTCPDM::TTCPDM(QObject* parent)
    : QObject(parent), m_server(std::make_unique<ConnectionServer>(
                           QStringLiteral("TTCPDM io"),
                           [this](std::string& request, const QString&) { return Answer(request); }))
{
    g_instance = this;
}

TTCPDM::~TTCPDM()
{
    Stop();
    if (g_instance == this)
        g_instance = nullptr;
}

TTCPDM* TTCPDM::Instance()
{
    return g_instance;
}

int TTCPDM::WorkingConnections() const
{
    return m_server->Working();
}

int TTCPDM::OpenConnections() const
{
    return m_server->Open();
}

bool TTCPDM::Start(const Options& options, std::string* error)
{
    Stop();
    m_stopping = false;
    // An idle limit of zero or less becomes 1000 ms.
    m_idleLimitMs = (options.idleLimitSec > 0 ? options.idleLimitSec : 1) * 1000;
    // Without allAddresses the server listens on loopback only.
    const QHostAddress address =
        options.allAddresses ? QHostAddress(QHostAddress::Any) : QHostAddress(QHostAddress::LocalHost);
    ConnectionServer::Policy policy;
    policy.maxWorking = options.maxConnections;
    policy.maxOpen = options.maxOpen;
    policy.idleLimitMs = m_idleLimitMs;
    policy.chunk = kChunk;
    policy.maxReads = kMaxReads;
    policy.gapMs = kGapMs;
    // The sale journal hears when a reply went out whole.
    policy.delivered = [this](const std::string& answer) {
        if (m_delivered)
            m_delivered(answer);
    };
    policy.idleClosed = [](int seconds) {
        Log(LogLine("TCPDM", {"Idle Connection Closed", std::to_string(seconds)}));
    };
    QString message;
    if (!m_server->Listen(address, options.port, policy, &message)) {
        const std::string text = "TCP port " + std::to_string(options.port) + ": " + message.toStdString();
        Log(LogLine("Except TCPDM.01", {text}));
        if (error)
            *error = text;
        return false;
    }
    // The port is read back from the server rather than taken from options.
    m_port = m_server->Port();
    return true;
}

void TTCPDM::StopListening()
{
    m_server->Close();
}

void TTCPDM::Stop()
{
    // m_stopping is set first so RunOnMain refuses new cross-thread calls and wait loops end.
    // Waking idle waiters frees workers blocked in WaitIdle before WaitForWorkers waits on them.
    m_stopping = true;
    if (TPROCDM* proc = m_proc)
        proc->WakeIdleWaiters();
    m_server->Close();
    m_server->WaitForWorkers();
}

bool TTCPDM::RunOnMain(const std::function<void()>& f)
{
    QCoreApplication* app = QCoreApplication::instance();
    // On the main thread, or with no application, f runs directly; a blocking queued call to the
    // caller's own thread would never return.
    if (!app || QThread::currentThread() == app->thread()) {
        f();
        return true;
    }
    if (m_stopping)
        return false;
    // The dispatcher object lives on the main thread; its queue runs the call there.
    TPROCDM* proc = m_proc;
    // The lambda runs on the thread of this context object: the dispatcher when one is set, else
    // the application.
    QObject* context = proc ? static_cast<QObject*>(proc) : static_cast<QObject*>(app);
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        context,
        [&] {
            try {
                f();
            } catch (...) {
                // An exception on the main thread is caught there and rethrown on the waiting
                // worker, so Answer's catch receives it.
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
    return true;
}

bool TTCPDM::RunOnMainWhenIdle(const std::function<void()>& f)
{
    // 600000 ms gives a ten-minute limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReloadWaitMs);
    for (;;) {
        bool done = false;
        // The busy check and the call happen in one main-thread step, so a
        // transaction cannot start between them.
        if (!RunOnMain([&] {
                TPROCDM* proc = m_proc;
                if (proc && proc->Busy())
                    return;
                f();
                done = true;
            }))
            return false;
        if (done)
            return true;
        // Gives up once stopping or after ten minutes without an idle moment.
        if (m_stopping || std::chrono::steady_clock::now() > deadline)
            return false;
        // The transaction's end wakes this worker; a transaction may start
        // again before the main thread runs the call, so it checks again.
        if (TPROCDM* proc = m_proc)
            proc->WaitIdle(deadline, m_stopping);
    }
}

std::string TTCPDM::Answer(std::string& request)
{
    // Requests and replies may carry card data: overwritten before they are released.
    std::string reply;
    // Both buffers are overwritten on every way out of this method, including an exception.
    common::WipeGuard wipeRequest(request), wipeReply(reply);
    try {
        // An empty request, or one arriving during shutdown, gets an empty answer.
        if (request.empty() || m_stopping)
            return {};
        if (!RealTime_Work(request, reply)) {
            TPROCDM* proc = m_proc;
            // This busy test spares the main-thread hop; Process tests again on the main thread,
            // and that test decides.
            if (proc && proc->Busy()) {
                Log(LogLine("HTTP Get", {"Allready Working[1]"}));
                reply = reply::kAllreadyWorking;
            } else if (!RunOnMain([&] {
                           if (TPROCDM* p = m_proc)
                               p->Process(request, reply);
                       })) {
                // RunOnMain refuses only while stopping, which gives an empty answer.
                return {};
            }
        }
    } catch (const std::exception& e) {
        Log(LogLine("Except TCPDM.03", {e.what()}));
        return {};
    }
    std::string answer;
    // The swap leaves reply empty, so its guard has nothing of the returned text to wipe.
    answer.swap(reply);
    return answer;
}

namespace {
// "LR" when the HTTP path's record is not the reply of the last sale: no
// record, its time-out record, or a record older than a sale that was
// answered and never delivered. The journal answers in the record's shape.
std::string UndeliveredRecord(const std::string& file, const std::string& record,
                              const TTCPDM::UndeliveredLookup& lookup)
{
    std::string key;
    if (const size_t at = record.find("'TRN':'"); at != std::string::npos) {
        // 7 is the length of "'TRN':'"; e.g. "({'TRN':'123','SUC'..." gives the key "123".
        const size_t from = at + 7;
        key = record.substr(from, record.find('\'', from) - from);
    }
    const bool timedOut = record.find("Sock Timeout") != std::string::npos;
    struct stat st
    {
    };
    // The record file's modification time, or 0 when stat fails.
    const int64_t since = ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
    // A timed-out record with a key is first looked up by that key. When that finds nothing, the
    // lookup is by the file's time instead.
    std::string kept = timedOut && !key.empty() ? lookup({}, key, 0) : std::string();
    if (kept.empty())
        kept = lookup({}, {}, since);
    return kept;
}
} // namespace

bool TTCPDM::RealTime_Work(const std::string& request, std::string& reply)
{
    reply.clear();
    // Text not starting with "REQ=" is answered here and never reaches the dispatcher.
    if (!IsRequestText(request)) {
        reply = reply::kCheckRequest;
        return true;
    }
    const std::string body = RequestBody(request);
    const std::string code = body.substr(0, 2);
    // Returning false hands every non-real-time code to the dispatcher.
    if (CodeFamily(code) != Family::RealTime)
        return false;
    // Missing settings throw; Answer catches the exception and gives an empty answer.
    auto settings = []() -> config::TGV& {
        config::TGV* gv = config::TGV::Instance();
        if (!gv)
            throw std::runtime_error("settings not loaded");
        return *gv;
    };

    if (code == "GV") {
        reply = VersionReply(m_version);
    } else if (code == "GT") {
        const std::string tid = settings().ShopRowCopy(1).TID;
        // A TID shorter than 7 characters counts as missing.
        reply = tid.size() >= 7 ? TidReply(tid) : std::string(reply::kNotTid);
    } else if (code == "ST") {
        reply = reply::kSetupOk;
    } else if (code == "SD" || code == "SG") {
        // The database takes its own lock, so this query never meets a
        // statement of the main thread half way.
        const std::string key = SeedKey(request);
        const auto stored = settings().SelectDB_Sign(key);
        if (!stored)
            throw std::runtime_error(stored.error());
        // Stored data shorter than 2 characters counts as missing. SD answers with a signature
        // record and SG with key "$" stored data.
        if (stored->size() < 2)
            reply = reply::kNoSignData;
        else
            reply = MsgReply("00", code == "SD" ? SignatureRecord(key, *stored) : key + "$" + *stored);
    } else if (code == "BM") {
        reply = BitmapSave(body);
    } else if (code == "KP" || code == "CB") {
        // Handled, nothing to answer.
    } else if (code == "KB") {
        reply = BinDownload();
    } else if (code == "LA") {
        // Body "LA" alone reads the last result file. "LA^number" looks the number up, and when
        // nothing is stored the journal's kept reply is tried.
        std::string rest = body;
        common::CutToken(rest, "^");
        if (rest.empty()) {
            reply = common::ReadTextFile(settings().LastResultFile);
        } else {
            const std::string number = common::Trim(common::CutToken(rest, "^"));
            const auto stored = settings().SelectDB_Trlog(number);
            if (!stored)
                throw std::runtime_error(stored.error());
            reply = common::Trim(*stored).empty() ? std::string(reply::kNoHistory) : *stored;
            if (common::Trim(*stored).empty() && m_undelivered)
                if (std::string kept = m_undelivered(number, {}, 0); !kept.empty())
                    reply = kept;
        }
    } else if (code == "LR") {
        const std::string record = common::ReadTextFile(settings().RecvFile);
        reply = common::Trim(record).empty() ? std::string(reply::kNoRecvHistory) : record;
        // A non-empty answer from the journal replaces the file's record.
        if (m_undelivered)
            if (std::string kept = UndeliveredRecord(settings().RecvFile, record, m_undelivered);
                !kept.empty())
                reply = kept;
    } else if (code == "PR") {
        const std::string text = common::ReadTextFile(settings().LastPrtFile);
        if (m_print && !text.empty())
            m_print(text);
        reply = reply::kReprint;
    } else if (code == "CC") {
        // The running transaction's cancel; without a hook, straight to the dispatcher.
        if (m_cancel)
            m_cancel();
        else if (TPROCDM* proc = m_proc)
            proc->RequestCancel();
        reply = reply::kCancel;
    } else if (code == "RL") {
        // On the main thread and never inside a running transaction.
        config::TGV& gv = settings();
        // Fails when stopping or after ten busy minutes, which is answered as already working.
        if (!RunOnMainWhenIdle([&gv] { gv.ReloadSetup(); }))
            reply = reply::kAllreadyWorking;
        else
            reply = reply::kReload;
    }
    // Every real-time code returns true, including those left with an empty reply such as KP and
    // CB.
    return true;
}

std::string TTCPDM::BitmapSave(const std::string& body)
{
    std::string rest = body;
    // The body is "BM^path^number^record", and all three fields are required.
    common::CutToken(rest, "^");
    if (rest.empty())
        return std::string(reply::kInvalidSignData);
    const std::string path = common::Trim(common::CutToken(rest, "^"));
    const std::string number = common::Trim(common::CutToken(rest, "^"));
    const std::string record = common::Trim(common::CutToken(rest, "^"));
    if (path.empty() || number.empty() || record.empty())
        return std::string(reply::kInvalidSignData);
    if (!m_bitmapWriter) {
        // The signature bitmap writer belongs to the device link.
        Log(LogLine("TCPDM", {"BM", "No Bitmap Writer"}));
        return std::string(reply::kInvalidSignData);
    }
    bool saved = false;
    // If RunOnMain refuses during shutdown, saved stays false and the request fails.
    RunOnMain([&] { saved = m_bitmapWriter(path, number, record); });
    return saved ? std::string(reply::kSaveBmp) : std::string(reply::kInvalidSignData);
}

std::string TTCPDM::BinDownload()
{
    config::TGV& gv = config::GV();
    const config::VanRow row = gv.ShopRowCopy(1);
    // The TID is framed between two control bytes, with kFS after the command letter.
    std::string request = "\x02"
                          "B";
    request += kFS;
    request += row.TID;
    request += '\x03';

    std::string received, error;
    int result = -1;
    if (m_binRequest)
        result = m_binRequest(request, row.VAN_IP, kBinPort, received, error);
    else
        error = "Pexa library not loaded";

    const std::string valet = gv.ValetIni;
    // store writes the value to the ini on the main thread while no transaction runs, then reloads
    // when asked. It returns false when the reload fails or the write never ran.
    auto store = [&](const std::string& value, bool reload) {
        bool loaded = false;
        RunOnMainWhenIdle([&] {
            common::IniWriteString("DATA", "PEXA_BIN", value, valet);
            if (reload)
                loaded = gv.Load_Valetinfo();
        });
        return loaded;
    };

    // A failed exchange clears the stored value and answers "01" with the error text.
    if (result < 0) {
        store("", false);
        return MsgReply("01", common::Trim(error));
    }
    // Drops the first 5 bytes and the last byte of the reply; a reply of 10 bytes gives substr(5,
    // 4). Fewer than 6 bytes give empty text.
    const std::string text = received.size() >= 6 ? received.substr(5, received.size() - 6) : std::string();
    // On "0000" the whole raw reply is stored, and the reload result chooses the answer.
    if (text.substr(0, 4) == "0000")
        return store(received, true) ? std::string(reply::kBinOk) : std::string(reply::kBinFormat);
    store("", false);
    std::string rest = text;
    // Otherwise the result code and message, split at kFS, are joined into the "01" reply.
    const std::string resultCode = common::CutToken(rest, std::string(1, kFS));
    const std::string message = common::CutToken(rest, std::string(1, kFS));
    return MsgReply("01", resultCode + common::Trim(message));
}

} // namespace intake
