#pragma once
// The approval flows' decisions, without devices or windows: the transaction
// codes and what they are sent as, the record fill from the request, the 12
// customer-input plans and the rules that choose one, the skips of the PIN
// and signature steps, the terminal release after a plan, whether a
// simple-payment pre-approval runs and whether a receipt prints.
//
// The running transaction is passed in; the settings are values. The only
// outside call is the signature conversion of the Pexa library, passed as a
// function so the rules stay testable without it.

#include "common/expected.h"
#include "transaction/Transaction.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace transaction {

// Transaction codes the flows accept, what each is sent to the VAN as (S02)
// and what it implies. The receipt title of the code as sent is the receipt
// builder's (print::ReceiptTitle). X(request code, sent as)
#define ORVANTIS_TRANSACTION_CODES(X)                                                                        \
    X("D1", "D1") /* credit purchase; I1 with chip data */                                                   \
    X("D2", "D2") /* credit cancellation */                                                                  \
    X("D4", "D4") /* credit return refund */                                                                 \
    X("U1", "D1") /* UnionPay purchase, S04 CU */                                                            \
    X("U4", "D4") /* UnionPay return, S04 CU */                                                              \
    X("A4", "D4") /* return of a simple payment: S06 "B A", S08 "@" */                                       \
    X("JB", "D5") /* S04 JB, plan 2 */                                                                       \
    X("D5", "D5")                                                                                            \
    X("DA", "DA")                                                                                            \
    X("B1", "B1") /* cash receipt, plan 3 */                                                                 \
    X("B2", "B2") /* cash receipt cancellation */                                                            \
    X("B3", "B1") /* self-issued cash receipt */                                                             \
    X("B4", "B2") /* its cancellation */                                                                     \
    X("C1", "C1") /* cheque inquiry */                                                                       \
    X("M1", "M1") /* point accrual */                                                                        \
    X("M2", "M2")                                                                                            \
    X("M3", "M3") /* point use */                                                                            \
    X("M4", "M4")                                                                                            \
    X("M5", "M5")                                                                                            \
    X("M6", "M6")                                                                                            \
    X("M8", "M8") /* point inquiry */                                                                        \
    X("J1", "J1") /* cash IC, plan 7 */                                                                      \
    X("J4", "J4")                                                                                            \
    X("J9", "J9")                                                                                            \
    X("P1", "P1") /* PayBack */                                                                              \
    X("P4", "P4")                                                                                            \
    X("P8", "P8")                                                                                            \
    X("S1", "S1") /* prepaid use */                                                                          \
    X("S2", "S2")                                                                                            \
    X("S7", "S7") /* prepaid balance refund */                                                               \
    X("SA", "SA") /* prepaid cash charge */                                                                  \
    X("SH", "SB")                                                                                            \
    X("S8", "S8")                                                                                            \
    X("SC", "SC") /* prepaid credit charge */                                                                \
    X("SI", "SD")                                                                                            \
    X("TR", "TR")                                                                                            \
    X("Z1", "Z1")                                                                                            \
    X("Z2", "Z2")

// The code sent as S02 for a request code; nullopt for a code the flows refuse
// ("U2", "KB" and anything not listed).
std::optional<std::string> SentCodeOf(std::string_view requestCode);

// Input steps of a plan slot.
enum Step : uint8_t {
    kNoStep = 0,
    kReadCard = 1,
    kPin = 2,
    kCashReceiptNo = 3,
    kSignature = 4,
    kCashIc = 5,
    kNothing = 6,
    kPassCode = 7,
    kPointCard = 8,
};
// The steps of plan 1..12; nullopt outside.
std::optional<Plan> PlanSteps(int planNo);

// Settings the flows read (values as in OPTION.ini, CP949).
struct FlowSettings
{
    std::string DSC_YN = "Y";
    std::string NOCVM_YN; // CP949 "무서명" or "서명"; see NoCvmWord()
    std::string QUICKPASS_YN = "N";
    std::string SLIP_YN = "N";
    std::string TIT_YN = "N", TIT_MOTOR_YN = "N", ED907_YN = "N", TIT_MOUT_YN = "N";
};
// The NOCVM_YN value that lets small amounts go without a signature (CP949).
const std::string& NoCvmWord();

// The plan number for a filled record (before the range check).
int ChoosePlan(const Transaction& tx, const FlowSettings& set);

// The Pexa library's signature conversion: an image ("$" + hexadecimal of a
// bitmap file) to a signature record; result < 0 for an invalid image.
using SignConverter = std::function<int(std::string_view image, std::string& record)>;
// The device code the conversion writes into the record.
constexpr const char* kSignDeviceCode = "1000001";

// What field 25 holds: a finished record, or image data to convert.
struct PosSignature
{
    bool record = false; // true: `text` is the finished record
    std::string text;    // the record, or "$" + hexadecimal image data
};
// Reads field 25. "Invalid SignData Type" for an unknown form, "Invalid
// SignData" for Base64 that does not decode.
common::Expected<PosSignature> ReadPosSignature(std::string_view field25);

// A barcode from field 22 after its "$" decoding: S08 and S09, or nullopt
// when it begins neither "B" nor "@" ("BARCODE VALUE ERROR").
struct Barcode
{
    std::string inputType; // "B" or "@"
    std::string data;
};
std::optional<Barcode> ReadBarcode(std::string_view field22);

// Fills S01..S50 from the request slots and chooses the plan (number and
// steps into `tx`). `vanTid` is the selected VAN row's terminal id. On
// failure the error is the reply text.
common::Expected<int> FillRecord(Transaction& tx, const std::string& vanTid, const FlowSettings& set,
                                 const SignConverter& convert);

// The fixed replies of the flows.
namespace flowreply {
std::string MakeReqMessageError(); // ({'SUC':'01','MSG':'Make Req Message Error!'})
std::string TokenValueError();
std::string BarcodeValueError();
std::string InvalidSignDataType();
std::string InvalidSignData();
std::string OptionError();      // ORVANTISR OPTION ERROR
std::string UserCancelPreset(); // SUC 00: a step gave up without a reply of its own
} // namespace flowreply

// Whether an input step of the plan runs.
enum class StepRun {
    Run,
    Skip,
};
StepRun DecideStep(uint8_t step, const Transaction& tx, const FlowSettings& set);

// Runs the plan's five slots in order through `runStep`, skipping what
// DecideStep skips. `reply` is preset to "User Cancel !" with SUC "00"; a
// step that fails may replace it with its own reply and ends the plan.
// True when every step that ran succeeded. The caller releases the terminal
// afterwards (ReleaseAfterPlan), whatever the outcome.
using StepRunner = std::function<bool(uint8_t step, std::string& reply)>;
bool RunPlan(Transaction& tx, const FlowSettings& set, const StepRunner& runStep, std::string& reply);

// What releases the terminal after the plan, succeeded or not.
struct Release
{
    bool eject = false; // FB/11 job 34 data "01", logged "[Card Eject     ]"
    int idle = 0;       // how many idle commands F6 to send
};
Release ReleaseAfterPlan(const FlowSettings& set, int counter);

// The simple-payment pre-approval runs for this record.
bool NeedsPreApproval(const Transaction& tx);
// After the pre-approval: the signature it asked for is captured.
bool NeedsPreApprovalSignature(const Transaction& tx);

// A receipt prints after the approval.
bool ShouldPrintReceipt(const Transaction& tx, const FlowSettings& set);

// The amount as the rules read it: S12 in decimal, 0 when not a number.
long long AmountOf(const Transaction& tx);

} // namespace transaction
