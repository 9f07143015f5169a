#pragma once
// `TAPPRODM`, the VAN approval module: finalises the send fields of the
// running transaction, serialises them, sends them through the route of the
// selected VAN row and reads the answer back into R01..R50. Also the
// simple-payment pre-approval and the merchant download.
//
// The module keeps no state of its own: the transaction is passed in, the
// settings and the VAN row are values in `ApprovalContext`, and everything it
// tells the outside world goes through the context's callbacks. One instance
// per request; it runs on the main thread under the dispatcher's busy flag.
//
// Wiring (the dispatcher, per request):
//
//     transaction::ApprovalContext ctx;
//     ctx.pexa = &iodm.PexaPosV().pexaApi();     // or a binding of the linked library
//     ctx.vans = &vanLibraries;                   // loaded once at start
//     ctx.van = gv.ShopRowCopy(tx.VanIdx);
//     ctx.vanIdx = tx.VanIdx;
//     ctx.settings = ...;                         // from gv.SetupCopy(), gv.BinRows(), ...
//     ctx.post = [](int code, const std::string& text) { TMSGDM::Instance()->MsgPush(code, text); };
//     ctx.log = [](const transaction::LogEntry& e) { /* intake::LogLine(e.name, fields) */ };
//     ctx.reportFailure = [&] { gv.FULL_VANCNT(); };
//     transaction::TAPPRODM appro(ctx);
//     if (!appro.Approve(tx)) reply = appro.Reply();

#include "config/TGV.h"
#include "transaction/ApprovalFlows.h"
#include "transaction/ApprovalRecord.h"
#include "transaction/Transaction.h"

#include <functional>
#include <string>
#include <vector>

namespace device {
struct PexaApi;
}

namespace transaction {

class VanLibraries;

// One log event: the name (padded by the log-line builder) and its fields.
struct LogEntry
{
    std::string name;
    std::vector<std::string> fields;
};

// The settings the approval steps read, as values.
struct ApprovalSettings
{
    std::string fileVersion = "1.0.0.0";      // S28 = "QV" + this without "."
    std::string softwareId = "ORVANTISR0001"; // S29
    std::vector<config::BinRow> bins;         // card-prefix table for payment kind "VL"
    std::vector<std::string> registeredTids;  // TIDs of the rows 1..SHOP_COUNT (terminal-id check)
};

enum class VanRoute : int;

// Told about each approval request that reaches a VAN (not the simple-payment
// pre-approval), so that a durable record can follow the sale. Every call
// runs on the thread of the approval, inside `TAPPRODM::Approve`; an observer
// that cannot record must not stop the sale (it logs instead).
class ExchangeObserver
{
public:
    virtual ~ExchangeObserver() = default;
    // Right before the request leaves. `telegram` is the bridge or relay
    // telegram about to be sent (empty on the library route); `van` the row.
    virtual void Sending(const Transaction& tx, VanRoute route, const config::VanRow& van,
                         std::string_view telegram) = 0;
    // The answer has just been parsed into R01..R50.
    virtual void Answered(const Transaction& tx) = 0;
    // The exchange failed after Sending: the request may have reached the host.
    virtual void Failed(const Transaction& tx, VanRoute route, int result, const std::string& error) = 0;
    // The reply the POS will get was built (the payment flow calls this).
    virtual void Replied(const Transaction& /*tx*/, const std::string& /*reply*/) {}
    // The transaction's rows are written (the payment flow calls this).
    virtual void Stored(const Transaction& /*tx*/) {}
};

struct ApprovalContext
{
    const device::PexaApi* pexa = nullptr; // the Pexa library's entry points
    VanLibraries* vans = nullptr;          // the bridge and relay libraries
    config::VanRow van;                    // the selected VAN row
    int vanIdx = 0;                        // its number 1..10; 0: none
    ApprovalSettings settings;
    std::string libraryFolder; // the Pexa library's working folder for relative names ("" program folder)
    // Status messages to the POS window (CP949 text).
    std::function<void(int code, const std::string& text)> post;
    std::function<void(const LogEntry&)> log;
    // The selected row failed its exchange: the VAN rotation moves on.
    std::function<void()> reportFailure;
    // Optional: follows each approval request (the sale journal).
    ExchangeObserver* observer = nullptr;
};

// The approval flows' settings, copied from the agent's settings.
FlowSettings FlowSettingsOf(const config::SetupValues& setup);

// The fixed reply texts of this module.
namespace reply {
std::string Failure(std::string_view message); // ({'SUC':'01','MSG':'<escaped message>'})
extern const char* const kMakeRequestError;    // "Make Request Error! "
extern const char* const kCheckVanOrTid;       // "Check VAN or TID ! "
extern const char* const kInvalidVanCode;      // "Invalid VAN Code !"
extern const char* const kApprovalOk;          // "Approval OK  ! " (SUC 00)
extern const char* const kSimplePayError;      // "SimplePay Approval Error"
} // namespace reply

// The library route of a VAN code.
enum class VanRoute : int {
    None,
    Pexa,
    Bridge, // VEL
    Relay,  // QUENTR
};
VanRoute RouteOf(std::string_view vanCode);

// The fixed check string of the library approval: 1 to 10 written one after another.
constexpr const char* kFixedCheck = "12345678910";

class TAPPRODM final
{
public:
    explicit TAPPRODM(ApprovalContext ctx);
    ~TAPPRODM();
    TAPPRODM(const TAPPRODM&) = delete;
    TAPPRODM& operator=(const TAPPRODM&) = delete;

    // The reply text left by the last operation (failure replies, or the
    // intermediate "Approval OK  ! " the dispatcher replaces).
    const std::string& Reply() const { return m_reply; }

    // Finalises the send fields in place (steps 1-12) and serialises them
    // (step 13). Failure: the reason for the log; the reply is "Make Request Error! ".
    common::Expected<std::string> FinaliseRecord(Transaction& tx);

    // Clears S50 and R01..R50, finalises, exchanges with the VAN of the
    // selected row and parses the answer. True when the VAN answered
    // (approved or refused: read R07).
    bool Approve(Transaction& tx);

    // The simple-payment pre-approval: on success S02, S04, S06, S08, S09,
    // S31 and `tx.SignReq` are set from the host's nested answer.
    bool PreApprove(Transaction& tx);

    // The merchant download: the trimmed result text on success, else the error text.
    common::Expected<std::string> DownShop(const std::string& businessNo, const std::string& terminalNo,
                                           const std::string& vendorCode, const std::string& phone,
                                           const std::string& host, int port);

private:
    struct Exchange
    {
        int result = -1;
        std::string answer;
        std::string error;
    };
    Exchange viaPexa(int mode, const std::string& record);
    Exchange viaBridge(const std::string& record);
    Exchange viaRelay(const std::string& record);
    Exchange viaTelegram(const std::string& record, bool bridge);
    void log(std::string name, std::vector<std::string> fields);
    void post(int code, const std::string& text);
    void sending(VanRoute route, std::string_view telegram);

    ApprovalContext m_ctx;
    const Transaction* m_observed = nullptr; // the transaction of a running Approve
    bool m_sent = false;                     // the observer was told the request leaves
    std::string m_reply;
};

} // namespace transaction
