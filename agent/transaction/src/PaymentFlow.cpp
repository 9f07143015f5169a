/*
 * Carries one payment through fixed stages: setup becomes FlowSettings, FillRecord fills the send
 * record, RunPlan runs terminal steps through the context's runStep, the terminal is released, an
 * optional pre-approval runs, TAPPRODM approves, and afterApproval prints, builds the reply and
 * stores the results. Flow holds references to the transaction, the context and the caller's reply
 * string, and each stage that fails writes its reply and stops the rest. After a successful
 * approval no failure reaches the reply: each later step runs through afterwards, which only logs.
 * RunPayment clears the reply first and falls back to kFlowError when no stage wrote one.
 */
#include "transaction/PaymentFlow.h"

#include <exception>

#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "device/PexaLibrary.h"
#include "platform/cp949.h"

namespace transaction {

const char* const kFlowError = kTransactionError;

namespace {

std::string cp949(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

class Flow final
{
public:
    Flow(Transaction& tx, const PaymentContext& ctx, std::string& reply)
        : m_tx(tx), m_ctx(ctx), m_reply(reply)
    {
    }

    void Run();

private:
    bool fillAndPlan();
    bool runPlan();
    bool preApprove(TAPPRODM& appro);
    void afterApproval();
    ApprovalContext approvalContext() const;
    void log(std::string name, std::vector<std::string> fields) const
    {
        if (m_ctx.log)
            m_ctx.log(LogEntry{std::move(name), std::move(fields)});
    }
    void post(int code, const std::string& text) const
    {
        if (m_ctx.post)
            m_ctx.post(code, text);
    }
    // Runs one step after the approval; a failure there is logged with the
    // approval number and never reaches the reply.
    template <typename F> void afterwards(const char* what, F&& f);

    Transaction& m_tx;
    const PaymentContext& m_ctx;
    std::string& m_reply;
    // Filled at the start of Run before any stage reads it.
    FlowSettings m_settings;
};

ApprovalContext Flow::approvalContext() const
{
    config::TGV& gv = *m_ctx.gv;
    ApprovalContext a;
    a.pexa = m_ctx.pexa;
    a.vans = m_ctx.vans;
    a.van = gv.ShopRowCopy(m_tx.VanIdx);
    a.vanIdx = m_tx.VanIdx;
    // An empty VersionInfo[2] keeps the default file version of ApprovalSettings.
    a.settings.fileVersion = gv.VersionInfo[2].empty() ? a.settings.fileVersion : gv.VersionInfo[2];
    a.settings.softwareId = gv.SoftwareId;
    a.settings.bins = gv.BinRows();
    const int count = gv.ShopCount();
    // Shop rows are numbered from 1 to ShopCount; their TIDs are what the voucher check in
    // FinaliseRecord accepts.
    for (int n = 1; n <= count; ++n)
        a.settings.registeredTids.push_back(gv.ShopRowCopy(n).TID);
    a.libraryFolder = m_ctx.libraryFolder;
    a.post = m_ctx.post;
    a.log = m_ctx.log;
    a.observer = m_ctx.observer;
    config::TGV* gvp = m_ctx.gv;
    Transaction* tx = &m_tx;
    // Holds raw pointers to the configuration and the transaction, so it must not run after either
    // is gone.
    a.reportFailure = [gvp, tx] { gvp->FULL_VANCNT(*tx); };
    return a;
}

bool Flow::fillAndPlan()
{
    const config::VanRow row = m_ctx.gv->ShopRowCopy(m_tx.VanIdx);
    const device::PexaApi* pexa = m_ctx.pexa;
    SignConverter convert = [pexa](std::string_view image, std::string& record) {
        // -1 stands for a converter that cannot run, the same failure signal the library's own
        // negative results give.
        if (!pexa || !pexa->BmpData2SignData)
            return -1;
        return pexa->BmpData2SignData(image, kSignDeviceCode, record);
    };
    const common::Expected<int> plan = FillRecord(m_tx, row.TID, m_settings, convert);
    if (!plan) {
        // The plan's error text goes to the POS as the reply itself.
        m_reply = plan.error();
        return false;
    }
    return true;
}

bool Flow::runPlan()
{
    StepRunner step = [this](uint8_t s, std::string& reply) {
        // Without a runStep callback every step reports failure.
        return m_ctx.runStep ? m_ctx.runStep(s, m_tx, reply) : false;
    };
    const bool ok = RunPlan(m_tx, m_settings, step, m_reply);
    // The terminal is given back whatever the plan's outcome.
    if (m_ctx.release)
        m_ctx.release(m_tx, ReleaseAfterPlan(m_settings, m_tx.Counter));
    return ok;
}

bool Flow::preApprove(TAPPRODM& appro)
{
    if (!NeedsPreApproval(m_tx))
        return true;
    if (!appro.PreApprove(m_tx)) {
        m_reply = appro.Reply();
        return false;
    }
    if (NeedsPreApprovalSignature(m_tx)) {
        // Preset so that a missing callback, or one that declines without writing, leaves the
        // cancel reply; the callback may overwrite it.
        m_reply = "({'SUC':'01','MSG':'User Cancel !'})";
        if (!m_ctx.signForPreApproval || !m_ctx.signForPreApproval(m_tx, m_reply))
            return false;
    }
    return true;
}

template <typename F> void Flow::afterwards(const char* what, F&& f)
{
    std::string error;
    try {
        // An empty string means success; any text, thrown or returned, is logged with the trimmed
        // approval number and never rethrown.
        error = f();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!error.empty())
        log("Except PROC.03", {what, "APPROVAL NO " + common::Trim(m_tx.R[resp::ApprovalNo]), error});
}

void Flow::afterApproval()
{
    config::TGV& gv = *m_ctx.gv;
    // Only an answer code of exactly "0000" counts as approved.
    const bool approved = m_tx.R[resp::AnswerCode] == "0000";
    log("PROC", {"CardApproval OK"});

    if (!approved)
        post(1011, cp949("신용승인 거절 #") + m_tx.R[resp::RefusalText]);
    else
        post(1009, cp949("신용승인 성공"));

    // A slip prints when the reply kind is "P" or the payment was approved, and only while SLIP_YN
    // is "Y".
    if ((m_tx.R[resp::ReplyKind] == "P" || approved) && gv.SettingValue("SLIP_YN") == "Y") {
        post(1010, cp949("전표 출력"));
        afterwards("Receipt", [&]() -> std::string {
            if (!m_ctx.printReceipt)
                return "no printer";
            return m_ctx.printReceipt(m_tx) == 0 ? std::string() : std::string("not queued");
        });
    }

    // The reply is built before anything else can fail: from here on the
    // POS gets it whatever happens to the files and rows.
    std::string built;
    afterwards("Reply", [&]() -> std::string {
        built = m_ctx.buildReply ? m_ctx.buildReply(m_tx) : std::string();
        return built.empty() ? "no reply text" : std::string();
    });
    // Three-way fallback: the built text, else a minimal approval reply for an approved payment,
    // else the generic error.
    if (!built.empty())
        m_reply = built;
    else if (approved)
        // Without a reply text the POS must still learn that the VAN approved.
        m_reply = "({'SUC':'00','RS04':'0000','RS09':'" + common::Trim(m_tx.R[resp::ApprovalNo]) + "'})";
    else
        m_reply = kFlowError;
    // The journal keeps the reply before the files and rows are written, so
    // that a crash from here on still leaves it for "LA".
    if (m_ctx.observer)
        m_ctx.observer->Replied(m_tx, m_reply);

    afterwards("LastResult", [&]() -> std::string {
        return common::WriteTextFile(common::Trim(m_reply), gv.LastResultFile, "N")
                   ? std::string()
                   : "LastResult.txt not written";
    });

    const std::string& code = m_tx.S[send::TranCode];
    // "N" only for an approved transaction whose code has '1' second, so an approved "D1" gives
    // "N" and "D2" gives "".
    m_tx.RowStatus = code.size() >= 2 && code[1] == '1' && approved ? "N" : "";
    afterwards("TranLog", [&]() -> std::string {
        const auto stored = gv.DB().InsertTranLog(gv.BuildTranLogRecord(m_tx));
        return stored ? std::string() : stored.error().message;
    });
    // The Trlog row is written only for approved payments with option 3 set, after which the raw
    // VAN answer is wiped.
    if (approved && m_tx.Option(3) == 'Y') {
        afterwards("Trlog", [&]() -> std::string {
            const auto stored = gv.DB().InsertTrlog(m_tx.Req[9], common::Trim(m_reply));
            return stored ? std::string() : stored.error().message;
        });
        common::WipeString(m_tx.RawAnswer);
    }
    // Stored is reported after every write has been tried, even when some of them failed.
    if (m_ctx.observer)
        m_ctx.observer->Stored(m_tx);
}

void Flow::Run()
{
    m_settings = FlowSettingsOf(m_ctx.gv->SetupCopy());
    if (!fillAndPlan() || !runPlan())
        return;
    // Approval is built only after the plan succeeded and the terminal was released.
    TAPPRODM appro(approvalContext());
    if (!preApprove(appro))
        return;
    if (!appro.Approve(m_tx)) {
        m_reply = appro.Reply();
        return;
    }
    afterApproval();
}

} // namespace

void RunPayment(Transaction& tx, const PaymentContext& ctx, std::string& reply)
{
    // Clearing first makes an empty reply at the end mean that no stage wrote one.
    reply.clear();
    Flow(tx, ctx, reply).Run();
    if (reply.empty())
        reply = kFlowError;
}

} // namespace transaction
