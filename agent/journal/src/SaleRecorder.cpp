/*
 * Keeps one journal row per sale in step with the sale's progress. Sending opens the row and
 * remembers its id in m_row. Answered, Failed and Replied update that row, and do nothing while
 * m_row is 0, which means no row was opened or its write failed. Failed clears m_row, so later
 * calls for the same sale leave the row alone. CrashPoint calls at each stage let a test kill the
 * process right after a given write.
 */
#include "journal/SaleRecorder.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/wipe.h"
#include "journal/Recovery.h"

namespace journal {

using transaction::VanRoute;
namespace send = transaction::send;
namespace resp = transaction::resp;

namespace {
// VB_VEL_Approval_Beroltas: the exchange failed and its network cancellation was answered.
constexpr int kBridgeReversed = -99;

// Any route other than Bridge or Relay is recorded as Pexa, so the Pexa-only steps in Sending also
// run for those routes.
Route routeOf(VanRoute r)
{
    switch (r) {
    case VanRoute::Bridge:
        return Route::Bridge;
    case VanRoute::Relay:
        return Route::Relay;
    default:
        return Route::Pexa;
    }
}

// The reply as far as the answer tells it, until the flow has built the real one.
std::string answerReply(const transaction::Transaction& tx)
{
    // Builds the reply from the answer code alone. For example, code "0000" with approval "123456"
    // gives ({'SUC':'00','RS04':'0000','RS09':'123456'}). Any other code gives SUC '01' with the
    // code and the trimmed refusal text in MSG.
    const std::string code = common::Trim(tx.R[resp::AnswerCode]);
    if (code == "0000")
        return "({'SUC':'00','RS04':'0000','RS09':'" +
               common::EscapeReplyValue(common::Trim(tx.R[resp::ApprovalNo])) + "'})";
    return "({'SUC':'01','RS04':'" + common::EscapeReplyValue(code) + "','MSG':'" +
           common::EscapeReplyValue(common::Trim(tx.R[resp::RefusalText])) + "'})";
}
} // namespace

void SaleRecorder::CrashPoint(const char* point)
{
    // The environment is read once, on the first call. Later changes to the variable have no
    // effect in the running process.
    static const char* const at = std::getenv("ORVANTIS_TEST_CRASH_AT");
    if (at && std::strcmp(at, point) == 0)
        ::raise(SIGKILL);
}

SaleRecorder::SaleRecorder(Journal& journal, Hooks hooks) : m_journal(journal), m_hooks(std::move(hooks)) {}

// Includes m_row in the log line, so the write that failed can be matched to its journal row. A
// value of 0 means no row exists yet.
void SaleRecorder::failed(const char* what, const std::string& error)
{
    if (m_hooks.log)
        m_hooks.log("JOURNAL", {"Write Error", what, std::to_string(m_row), error});
}

void SaleRecorder::Sending(const transaction::Transaction& tx, VanRoute route, const config::VanRow& van,
                           std::string_view telegram)
{
    // Cleared before the write, so if the insert fails every later stage of this sale skips the
    // journal.
    m_row = 0;
    SentRecord r;
    r.code = tx.Code;
    r.tranCode = tx.S[send::TranCode];
    r.amount = common::StrToIntTrim(tx.S[send::Amount], 0);
    r.card = tx.S[send::InputData]; // masked by the journal before it is stored
    r.van = van.VAN;
    r.tid = tx.S[send::Tid];
    r.host = van.VAN_IP;
    r.port = common::StrToIntTrim(van.VAN_PORT, 0);
    r.lineFlag = van.TCP_YN == "Y" ? 1 : 0;
    r.posKey = tx.Field(8);
    r.posNumber = tx.Field(9);
    r.route = routeOf(route);
    // Only Pexa-routed rows reserve a serial, and only when the hook is set.
    if (r.route == Route::Pexa && m_hooks.reserveSerial)
        r.serial = m_hooks.reserveSerial();
    // The telegram is kept for a later resend only on the Bridge route, and only when Recovery
    // judges it reversible.
    if (r.route == Route::Bridge && Recovery::BridgeReversible(telegram))
        r.resend = std::string(telegram);
    auto id = m_journal.Sent(r);
    // The record's copy of the telegram is wiped as soon as Sent returns, whether or not the write
    // succeeded.
    common::WipeString(r.resend);
    if (!id) {
        failed("sent", id.error());
        return;
    }
    // The crash point comes after m_row is set, so a kill there leaves a row in the "sent" state
    // with no answer.
    m_row = *id;
    CrashPoint("sent");
}

void SaleRecorder::Answered(const transaction::Transaction& tx)
{
    if (m_row == 0)
        return;
    auto done =
        m_journal.Answered(m_row, common::Trim(tx.R[resp::AnswerCode]), common::Trim(tx.R[resp::ApprovalNo]),
                           common::Trim(tx.R[resp::TranDateTime]), common::Trim(tx.R[resp::RefusalText]),
                           common::Trim(tx.R[resp::CardNumber]), answerReply(tx));
    if (!done)
        failed("answered", done.error());
    CrashPoint("answered");
}

void SaleRecorder::Failed(const transaction::Transaction& /*tx*/, VanRoute route, int result,
                          const std::string& error)
{
    if (m_row == 0)
        return;
    // Takes a local copy and clears m_row before writing. A later Replied or Answered for this
    // sale then does nothing, even if the Unknown write fails.
    const int64_t row = m_row;
    m_row = 0;
    auto done = m_journal.Unknown(row, "exchange failed (" + std::to_string(result) + ") " + error);
    if (!done) {
        failed("unknown", done.error());
        return;
    }
    // Only on the Bridge route does result -99 settle the row as reversed. Every other failure is
    // passed to outcomeUnknown with the row id.
    if (route == VanRoute::Bridge && result == kBridgeReversed) {
        // The bridge library resent the telegram as its network cancellation
        // and the host answered it: nothing is left to undo.
        if (auto settled = m_journal.Settle(row, reversal::kReversed, "network cancellation answered (-99)");
            !settled)
            failed("reversed", settled.error());
        if (m_hooks.log)
            m_hooks.log("JOURNAL",
                        {"reversed", "#" + std::to_string(row), "network cancellation answered (-99)"});
        return;
    }
    if (m_hooks.outcomeUnknown)
        m_hooks.outcomeUnknown(row);
}

void SaleRecorder::Replied(const transaction::Transaction& /*tx*/, const std::string& reply)
{
    if (m_row == 0)
        return;
    if (auto done = m_journal.SetReply(m_row, reply); !done)
        failed("reply", done.error());
}

void SaleRecorder::Stored(const transaction::Transaction& /*tx*/)
{
    if (m_row != 0)
        CrashPoint("stored");
}

void SaleRecorder::Delivered(const std::string& reply)
{
    // Crashes before the journal write, so a kill here leaves the row undelivered. Unlike the
    // other stages, this step does not depend on m_row.
    CrashPoint("replied");
    auto done = m_journal.Delivered(reply);
    if (!done && m_hooks.log)
        m_hooks.log("JOURNAL", {"Write Error", "delivered", done.error()});
}

std::string SaleRecorder::UndeliveredByNumber(const std::string& posNumber)
{
    // A blank number returns an empty string without querying the journal.
    if (common::Trim(posNumber).empty())
        return {};
    auto e = m_journal.Undelivered(common::Trim(posNumber), {});
    return e && *e ? (*e)->reply : std::string();
}

std::string SaleRecorder::UndeliveredRecord(const std::string& posKey, int64_t since)
{
    auto e = m_journal.Undelivered({}, common::Trim(posKey), since);
    if (!e || !*e)
        return {};
    const std::string& reply = (*e)->reply;
    // Splices the TRN key in front of 'SUC'. For example, posKey "K1" turns ({'SUC':'00',...})
    // into ({'TRN':'K1','SUC':'00',...}). A stored reply without 'SUC' returns an empty string.
    const size_t suc = reply.find("'SUC'");
    if (suc == std::string::npos)
        return {};
    return "({'TRN':'" + common::EscapeReplyValue((*e)->posKey) + "'," + reply.substr(suc);
}

} // namespace journal
