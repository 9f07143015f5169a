/*
 * Builds the agent's payment side from the device I/O and printer modules. The constructor creates
 * the input module on the device link with the headless customer side, loads the VAN libraries
 * from the configured folders, and fills the payment context with callbacks;
 * transaction::RunPayment later calls these for input steps, card release, replies, receipts,
 * status and logging. Wire then installs the input commands ahead of the dispatcher's device
 * commands, along with the payment flow. The callbacks reach the input module through m_getdm on
 * every call, so a module replaced by SetCustomerSide is picked up by the next step.
 */
#include "PaymentModules.h"

#include <vector>

#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "intake/AgentCore.h"
#include "intake/ApprovalReply.h"
#include "intake/Message.h"
#include "intake/TLogDM.h"
#include "intake/TMSGDM.h"
#include "platform/cp949.h"
#include "print/Receipt.h"
#include "print/TPRTDM.h"
#include "signature/BitmapWriter.h"
#include "transaction/ApprovalFlows.h"

namespace {

// The status is dropped when no message module instance exists.
void PostStatus(int code, const std::string& text)
{
    if (intake::TMSGDM* msg = intake::TMSGDM::Instance())
        msg->MsgPush(code, text);
}

void LogEntry(const transaction::LogEntry& e)
{
    // The log-line builder takes its fields as a list; these are at most a few.
    std::string line = intake::LogLine(e.name);
    // Each field is appended in brackets: name "X" with fields {"a","b"} logs LogLine("X")
    // followed by "[a][b]".
    for (const std::string& f : e.fields)
        line += "[" + f + "]";
    intake::Log(line);
}

} // namespace

PaymentModules::PaymentModules(device::TIODM& io, print::TPRTDM& printer)
    : m_io(io), m_printer(printer), m_link(io), m_waiter(input::MakeAgentWaiter())
{
    // The input module starts on the headless customer side; SetCustomerSide swaps it for the
    // windows' side later.
    m_getdm = std::make_unique<input::TGETDM>(m_link, *m_waiter, m_headless, PostStatus,
                                              [](const std::string& line) { intake::Log(line); });
    // The pad's pen packets are drawn on the 128 x 64 signature bitmap.
    m_io.PexaPosV().setSignatureSink(&m_canvas);

    config::TGV& gv = config::GV();
    transaction::VanFolders folders;
    folders.velFolder = gv.VanVelPath;
    folders.quentrFolder = gv.VanQuentrPath;
    m_vans.Load(folders);
    // A library that fails to load is only logged; construction goes on with whatever loaded.
    if (!m_vans.BridgeError().empty())
        intake::Log(intake::LogLine("APPRODM", {"VEL", m_vans.BridgeError()}));
    if (!m_vans.RelayError().empty())
        intake::Log(intake::LogLine("APPRODM", {"QUENTR", m_vans.RelayError()}));

    m_payment.gv = &gv;
    m_payment.pexa = &m_io.PexaPosV().pexaApi();
    m_payment.vans = &m_vans;
    m_payment.libraryFolder = m_io.PexaPosV().baseFolder();
    // These lambdas capture this, so they stay valid only while this object lives; m_payment is a
    // member, which keeps both lifetimes the same.
    m_payment.runStep = [this](uint8_t step, transaction::Transaction& tx, std::string& reply) {
        return RunStep(step, tx, reply);
    };
    m_payment.release = [this](transaction::Transaction& tx, const transaction::Release& r) {
        Release(tx, r);
    };
    // The pre-approval signature uses an empty screen code, message and format, and succeeds only
    // when GetSign returns 1.
    m_payment.signForPreApproval = [this](transaction::Transaction& tx, std::string& reply) {
        return m_getdm->GetSign(tx, Settings(), "", "", "", reply) == 1;
    };
    m_payment.buildReply = [](transaction::Transaction& tx) {
        config::TGV& g = config::GV();
        intake::ReplySettings rs;
        rs.businessNumber = g.ShopRowCopy(tx.VanIdx).BUSID;
        rs.receiveType = g.SettingValue("RECEIVE_TYPE");
        return intake::BuildApprovalReply(tx, rs);
    };
    m_payment.printReceipt = [this](const transaction::Transaction& tx) {
        return print::PrintReceipt(tx, config::GV(), m_printer);
    };
    m_payment.post = PostStatus;
    m_payment.log = LogEntry;
}

PaymentModules::~PaymentModules()
{
    // Detached before m_canvas is destroyed, so pen packets that arrive later are not drawn into a
    // dead canvas.
    m_io.PexaPosV().setSignatureSink(nullptr);
}

void PaymentModules::SetCustomerSide(input::CustomerSide* side)
{
    // A null side falls back to the headless one. Assigning destroys the previous input module.
    m_getdm = std::make_unique<input::TGETDM>(m_link, *m_waiter, side ? *side : m_headless, PostStatus,
                                              [](const std::string& line) { intake::Log(line); });
}

input::InputSettings PaymentModules::Settings() const
{
    config::TGV& gv = config::GV();
    // A wait of zero or below falls back to 600 seconds, as does the default passed for the
    // setting.
    const int maxWait = common::StrToIntTrim(gv.SettingValue("INPUT_MAX_WAIT_SEC"), 600);
    input::InputSettings s = input::SettingsFrom(gv.SetupCopy(), maxWait > 0 ? maxWait : 600);
    s.CheckCardNo = [](const std::string& number) { return config::TGV::CheckCardNo(number); };
    return s;
}

bool PaymentModules::RunStep(uint8_t step, transaction::Transaction& tx, std::string& reply)
{
    // Settings are read again for every step, so a changed setup applies to the next step.
    const input::InputSettings s = Settings();
    switch (step) {
    case transaction::kReadCard:
        return m_getdm->GetCardNo(tx, s, reply) == 1;
    case transaction::kPin:
        return m_getdm->GetPIN(tx, s, reply) == 1;
    case transaction::kCashReceiptNo:
        return m_getdm->GetCashNo(tx, s, reply) == 1;
    case transaction::kSignature:
        return m_getdm->GetSign(tx, s, "", "", "", reply) == 1;
    case transaction::kCashIc:
        return m_getdm->GetCashIC(tx, s, reply) == 1;
    case transaction::kPassCode:
        return m_getdm->GetPASS(tx, s, reply) == 1;
    case transaction::kPointCard:
        return m_getdm->GetPointCardNo(tx, s, reply) == 1;
    default:
        return true; // 0 and 6: nothing to do
    }
}

void PaymentModules::Release(transaction::Transaction&, const transaction::Release& release)
{
    std::string error;
    if (release.eject) {
        intake::Log(intake::LogLine("Card Eject"));
        m_io.ReqCmd(0xFB, 0x11, error, "01", 0x34);
    }
    // Sends release.idle idle commands after the optional eject; a count of zero or below sends
    // none. Errors go into error and are not checked.
    for (int n = 0; n < release.idle; ++n)
        m_io.ReqCmd(0xF6, 0x00, error, "", 0x00);
}

bool PaymentModules::InputCommand(transaction::Transaction& tx, const std::string& body, std::string& reply)
{
    // A body shorter than two characters gives a shorter code, which fails the check below.
    const std::string code = body.substr(0, 2);
    // Returning false lets Wire's handler pass the body on to the device commands.
    if (code != "SR" && code != "SB" && code != "CI" && code != "CN")
        return false;
    const intake::RequestFields f = intake::CutRequestFields(body);
    tx.Code = code;
    tx.Req[1] = code;
    for (int n = 2; n <= 13; ++n)
        tx.Req[n] = f[n];
    if (code == "SR") {
        // The screen code is taken as the POS sent it.
        std::string rest = body;
        common::CutToken(rest, "^");
        // For "SR^#01^1000^...", the first cut drops "SR" and Req[2] becomes "#01" exactly as
        // sent.
        tx.Req[2] = common::CutToken(rest, "^");
    }
    // Field 12 is the input time-out in seconds; a value that is not a number gives 0. The counter
    // starts from it.
    tx.InputTimeoutSec = common::StrToIntTrim(tx.Req[12], 0);
    tx.Counter = tx.InputTimeoutSec;
    // A card read with no amount gets "1" as its amount.
    if ((code == "CI" || code == "CN") && tx.Req[3].empty())
        tx.Req[3] = "1";
    tx.S[transaction::send::Amount] = tx.Req[3];

    const input::InputSettings s = Settings();
    if (code == "CI" || code == "CN") {
        m_getdm->GetCardNo(tx, s, reply);
    } else if (code == "SR" && !common::Trim(tx.Req[2]).empty()) {
        m_getdm->GetSign(tx, s, tx.Req[2], platform::utf8ToCp949("서명을 해주세요"), "", reply);
    } else {
        m_getdm->GetSign(tx, s, "#01", platform::utf8ToCp949("00서명을 해주세요"), code == "SB" ? "BMP" : "",
                         reply);
    }
    // The command counts as handled even when the input step fails; the outcome travels in reply.
    return true;
}

void PaymentModules::Wire(intake::AgentCore& core, intake::TPROCDM::Handler deviceCommands)
{
    intake::TPROCDM& proc = core.Proc();
    proc.SetDeviceHandler(
        [this, deviceCommands](transaction::Transaction& tx, const std::string& body, std::string& reply) {
            // With no device handler, unrecognised bodies report as unhandled.
            return InputCommand(tx, body, reply) || (deviceCommands && deviceCommands(tx, body, reply));
        });
    proc.SetTransactionFlow([this](transaction::Transaction& tx, const std::string&, std::string& reply) {
        // The payment outcome is carried in reply, so the flow always reports the request as
        // handled.
        transaction::RunPayment(tx, m_payment, reply);
        return true;
    });
    core.Tcp().SetBitmapWriter(signature::MakeBitmapWriter(
        signature::DecryptThrough(m_io.PexaPosV()), [](const std::string& line) { intake::Log(line); }));
}
