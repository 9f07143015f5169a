/*
 * Maps one POS request onto the send fields and the customer-input plan, and answers the questions
 * the payment flow asks between its steps. FillRecord copies request fields into S, then applies
 * VAT, fixed-input codes, the token, the barcode and the POS signature, checks option 8, and
 * finally calls ChoosePlan, storing the plan number and its steps on the transaction. RunPlan then
 * walks those steps, and DecideStep skips a PIN or signature step the card data make unnecessary.
 * ReleaseAfterPlan, NeedsPreApproval and ShouldPrintReceipt decide what follows the plan. Failures
 * come back as the fixed flowreply texts.
 */
#include "transaction/ApprovalFlows.h"

#include "common/text.h"
#include "common/wipe.h"

#include <QByteArray>

#include <array>
#include <charconv>
#include <climits>

namespace transaction {

namespace {
bool startsWith(std::string_view s, std::string_view p)
{
    return s.substr(0, p.size()) == p;
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list)
{
    for (std::string_view c : list)
        if (s == c)
            return true;
    return false;
}

std::string msg(const char* suc, std::string_view text)
{
    return "({'SUC':'" + std::string(suc) + "','MSG':'" + std::string(text) + "'})";
}

// Row 0 is left unused so that a plan number indexes its row directly. Each row holds the input
// steps in the order RunPlan runs them. Row 8 lists no input step, so plan 8 sends without asking
// the customer for anything.
constexpr std::array<Plan, 13> kPlans = {{
    {0, 0, 0, 0, 0},                                 // unused
    {kReadCard, kSignature, 0, 0, 0},                // 1
    {kReadCard, 0, 0, 0, 0},                         // 2
    {kCashReceiptNo, 0, 0, 0, 0},                    // 3
    {kReadCard, kPin, kSignature, 0, 0},             // 4
    {kReadCard, kSignature, kNothing, kReadCard, 0}, // 5 (no code selects it)
    {kReadCard, kPassCode, 0, 0, 0},                 // 6
    {kCashIc, 0, 0, 0, 0},                           // 7
    {0, 0, 0, 0, 0},                                 // 8
    {kReadCard, kPin, 0, 0, 0},                      // 9
    {kPointCard, kReadCard, kSignature, 0, 0},       // 10
    {kPointCard, kReadCard, 0, 0, 0},                // 11
    {kSignature, 0, 0, 0, 0},                        // 12
}};

// The request code as received is used when it is set; otherwise field 1 is used. ChoosePlan and
// FillRecord match on this value, not on the sent code in S02.
const std::string& requestCode(const Transaction& tx)
{
    return tx.Code.empty() ? tx.Field(1) : tx.Code;
}

bool isToken(std::string_view token)
{
    return startsWith(token, "TOKNPXA") || startsWith(token, "TOKNSKP");
}

bool allDigits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}
} // namespace

std::optional<std::string> SentCodeOf(std::string_view requestCode)
{
// Expands to one comparison per pair in the code list. A request code that is not listed yields
// nullopt, which FillRecord turns into "Make Req Message Error!".
#define ORVANTIS_X(code, sent)                                                                               \
    if (requestCode == code)                                                                                 \
        return std::string(sent);
    ORVANTIS_TRANSACTION_CODES(ORVANTIS_X)
#undef ORVANTIS_X
    return std::nullopt;
}

std::optional<Plan> PlanSteps(int planNo)
{
    if (planNo < 1 || planNo > 12)
        return std::nullopt;
    return kPlans[static_cast<size_t>(planNo)];
}

const std::string& NoCvmWord()
{
    // Converted once and kept. NOCVM_YN is compared with this word, not with "Y", so the setting
    // must hold it in the same ANSI encoding.
    static const std::string word = common::WideToAnsi("무서명");
    return word;
}

// Reads S Amount, so it gives a meaningful value only after FillRecord has copied field 3 there.
// Empty or partly numeric text gives 0: "15000" gives 15000, but "15000 " gives 0. A value too
// large for long long gives LLONG_MAX, so it never counts as a small amount.
long long AmountOf(const Transaction& tx)
{
    const std::string& text = tx.S[send::Amount];
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return LLONG_MAX;
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

// Rules run in order, and a later match overwrites an earlier one, so the blocks further down win.
// Example: S02 "D1", amount 30000, NOCVM_YN set to the word, DSC_YN "Y" and no signature data give
// h = 2, hence plan 2. With pay kind "CU" this becomes 9. A result of 0 has no plan, and
// FillRecord refuses it.
int ChoosePlan(const Transaction& tx, const FlowSettings& set)
{
    const std::string& code = requestCode(tx);
    const std::string& s02 = tx.S[send::TranCode];
    const bool unionPay = s02 == "D1" && tx.S[send::PayKind] == "CU";
    const bool smallNoCvm = AmountOf(tx) <= 50000 && set.NOCVM_YN == NoCvmWord();
    int plan = 0;
    // 1. Card payments: card and signature, or card only.
    if (oneOf(s02, {"D1", "D2", "D4", "P1", "P4", "S1", "S2", "D5", "DA"})) {
        const int h = smallNoCvm ? 2 : 1;
        // Card and signature (h) only when the signature pad is not switched off and no signature
        // came with the request. Otherwise the plan is card only.
        plan = set.DSC_YN != "N" && common::Trim(tx.S[send::SignData]).empty() ? h : 2;
        if (unionPay)
            plan = plan == 1 ? 4 : plan == 2 ? 9 : plan;
        if (!tx.Field(33).empty()) {
            if (isToken(tx.Field(33)))
                plan = 12;
            if (smallNoCvm)
                plan = 8;
        }
    }
    // 2. The POS asks for the shorter plan.
    if (s02 == "D4" && tx.Option(5) == 'Y')
        plan = 2;
    if (s02 == "D1" && tx.Option(6) == 'Y')
        plan = unionPay ? 9 : 2;
    // 3. Points, cash receipts, cash IC (codes as received).
    if (oneOf(code, {"M1", "M2", "M4", "M6", "M8", "P8"}))
        plan = 2;
    if (oneOf(code, {"B1", "B2"}))
        plan = 3;
    if (oneOf(code, {"M3", "M5"})) {
        plan = oneOf(tx.S[send::PayKind], {"LP", "KT", "T1"}) ? 2 : 6;
        if (tx.Option(7) == 'Y')
            plan = 2;
    }
    if (oneOf(code, {"J1", "J4", "J9"}))
        plan = 7;
    if (oneOf(code, {"B3", "B4", "C1"}))
        plan = 8;
    // A long field 20 was already put in as track data ("T") by FillRecord, so no card read is
    // needed.
    if (code == "B2" && tx.Field(20).size() > 10)
        plan = 8;
    // 4. Prepaid.
    if (oneOf(code, {"S8", "SA", "SH", "TR"}))
        plan = 2;
    if (oneOf(code, {"SC", "SI"})) {
        plan = 10;
        if (smallNoCvm || !tx.S[send::SignData].empty())
            plan = 11;
    }
    // 5.
    if (code == "JB")
        plan = 2;
    if (code == "A4")
        plan = 8;
    if (tx.Field(16) == "HC" && !tx.Field(33).empty())
        plan = 8;
    // 6.
    if (oneOf(code, {"S7", "Z1", "Z2"}))
        plan = 2;
    // Barcode input never needs a customer step, whatever was chosen above.
    if (tx.S[send::InputType] == "B")
        plan = 8;
    return plan;
}

// Three accepted shapes. A text with the "$1D4750" prefix is already a finished record and is only
// trimmed. Any other "$" text must go through the converter. "#B" is Base64, which is decoded and
// turned into "$" plus hex. Anything else is refused as a wrong type.
common::Expected<PosSignature> ReadPosSignature(std::string_view field25)
{
    PosSignature sig;
    if (startsWith(field25, "$1D4750")) {
        sig.record = true;
        sig.text = common::Trim(field25);
    } else if (startsWith(field25, "$")) {
        sig.text = std::string(field25);
    } else if (startsWith(field25, "#B")) {
        // Base64 that passed through a URL query: its "+" arrive as blanks.
        QByteArray b64(field25.data() + 2, static_cast<qsizetype>(field25.size() - 2));
        b64.replace(' ', '+');
        // Any invalid Base64 character aborts decoding. An empty result is refused too, so "#B"
        // alone gives "Invalid SignData".
        auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty())
            return common::unexpected(flowreply::InvalidSignData());
        sig.text = "$" + common::BytesToHex(std::string_view(decoded.decoded.constData(),
                                                             static_cast<size_t>(decoded.decoded.size())));
        // The decoded signature bytes are zeroed once their hex copy exists.
        decoded.decoded.fill('\0');
    } else {
        return common::unexpected(flowreply::InvalidSignDataType());
    }
    return sig;
}

// The first character of the decoded text ("B" or "@") becomes the input type, and the rest
// becomes the data. An empty decoded text, or any other first character, gives nullopt. The
// decoded copy is wiped on both paths.
std::optional<Barcode> ReadBarcode(std::string_view field22)
{
    std::string decoded = common::DollarHexDecode(field22);
    Barcode b;
    if (startsWith(decoded, "B"))
        b.inputType = "B";
    else if (startsWith(decoded, "@"))
        b.inputType = "@";
    else {
        common::WipeString(decoded);
        return std::nullopt;
    }
    b.data = decoded.substr(1);
    common::WipeString(decoded);
    return b;
}

namespace flowreply {
std::string MakeReqMessageError()
{
    return msg("01", "Make Req Message Error!");
}
std::string TokenValueError()
{
    return msg("01", "TOKEN VALUE ERROR");
}
std::string BarcodeValueError()
{
    return msg("01", "BARCODE VALUE ERROR");
}
std::string InvalidSignDataType()
{
    return msg("01", "Invalid SignData Type");
}
std::string InvalidSignData()
{
    return msg("01", "Invalid SignData");
}
std::string OptionError()
{
    return msg("01", "ORVANTISR OPTION ERROR");
}
std::string UserCancelPreset()
{
    return msg("00", "User Cancel !");
}
} // namespace flowreply

// Later steps overwrite earlier ones, so a barcode replaces a token's input, and the plan is
// chosen last because ChoosePlan reads the S fields set here. The plan number is returned and also
// stored in tx.PlanNo and tx.Steps.
common::Expected<int> FillRecord(Transaction& tx, const std::string& vanTid, const FlowSettings& set,
                                 const SignConverter& convert)
{
    auto& S = tx.S;
    const std::string code = requestCode(tx);
    // 1.
    const auto sent = SentCodeOf(code);
    if (!sent)
        return common::unexpected(flowreply::MakeReqMessageError());
    S[send::TranCode] = *sent;
    // 2.
    S[send::PayKind] = tx.Field(16).empty() ? std::string("40") : tx.Field(16);
    S[send::Tid] = vanTid;
    S[send::Field21] = tx.Field(21);
    S[send::Installment] = tx.Field(4);
    S[send::Amount] = tx.Field(3);
    S[send::SubType] = tx.Field(2);
    S[14] = tx.Field(6);
    S[15] = tx.Field(5);
    S[16] = tx.Field(18);
    S[send::ServiceCharge] = tx.Field(23);
    S[26] = tx.Field(14);
    S[send::ExtraData] = tx.Field(19);
    S[23] = tx.Field(31);
    // 3. VAT.
    const std::string& vat = tx.Field(13);
    if (vat.empty() || vat == "A")
        S[send::Vat] = std::to_string(AmountOf(tx) / 11);
    else if (vat == "F")
        S[send::Vat] = "0";
    else if (vat.size() > 1 && vat[0] == 'M' && allDigits(std::string_view(vat).substr(1)))
        S[send::Vat] = vat.substr(1);
    else
        S[send::Vat] = vat;
    // 4. Codes with fixed input.
    if (code == "U1" || code == "U4")
        S[send::PayKind] = "CU";
    if (code == "B3" || code == "B4") {
        S[send::InputType] = "@";
        S[send::InputData] = "0100001234";
    }
    // A field 20 longer than 10 characters counts as track data for these codes. It is also kept
    // in CardData.
    if (oneOf(code, {"D2", "D4", "B2", "P4", "M2", "M4", "M6", "Z2"}) && tx.Field(20).size() > 10) {
        S[send::InputType] = "T";
        S[send::InputData] = tx.Field(20);
        tx.CardData = tx.Field(20);
    }
    if (code == "C1") {
        S[send::InputType] = "O";
        S[send::InputData] = tx.Field(20);
    }
    if (code == "A4") {
        S[send::Field21] = "B A";
        S[send::InputType] = "@";
    }
    // 5. Token.
    const std::string& token = tx.Field(33);
    // A value that is not a token is accepted only with pay kind "HC", and then it is not put into
    // the record.
    if (!token.empty()) {
        if (isToken(token)) {
            S[send::InputType] = "@";
            S[send::InputData] = token;
        } else if (tx.Field(16) != "HC") {
            return common::unexpected(flowreply::TokenValueError());
        }
    }
    // 6.
    if (code == "P1" || code == "P4" || code == "P8")
        S[send::PayKind] = tx.Field(16).empty() ? std::string("PN") : tx.Field(16);
    if (code == "JB")
        S[send::PayKind] = "JB";
    if (code == "S1" || code == "S2") {
        if (!tx.Field(35).empty())
            S[20] = tx.Field(35);
        if (!tx.Field(36).empty())
            S[21] = tx.Field(36);
    }
    // 7. Barcode.
    if (!tx.Field(22).empty()) {
        auto barcode = ReadBarcode(tx.Field(22));
        if (!barcode)
            return common::unexpected(flowreply::BarcodeValueError());
        // A "B" barcode on a plain card sale becomes the simple payment that NeedsPreApproval
        // looks for.
        if (barcode->inputType == "B" && code == "D1") {
            S[send::PayKind] = "ST";
            S[send::Field21] = "B T";
        }
        S[send::InputType] = barcode->inputType;
        S[send::InputData] = barcode->data;
        common::WipeString(barcode->data);
    }
    // 8. Signature from the POS.
    if (!tx.Field(25).empty()) {
        auto sig = ReadPosSignature(tx.Field(25));
        if (!sig)
            return common::unexpected(sig.error());
        if (sig->record) {
            S[send::SignData] = sig->text;
        } else {
            std::string record;
            // A missing converter or a negative result from it both give "Invalid SignData".
            if (!convert || convert(sig->text, record) < 0)
                return common::unexpected(flowreply::InvalidSignData());
            S[send::SignData] = common::Trim(record);
        }
    }
    // 9. Option check of field 21.
    const char pos8 = tx.Option(8);
    // Field 21 is accepted only with option 8 set to 'N'. With that option, "ST" with "B T" is
    // allowed only when the amount text is exactly "0".
    if (tx.Field(16) == "ST" && tx.Field(21) == "B T" && pos8 == 'N' && tx.Field(3) != "0")
        return common::unexpected(flowreply::OptionError());
    if (pos8 != 'N' && !tx.Field(21).empty())
        return common::unexpected(flowreply::OptionError());
    // 10, 11. The plan.
    const int planNo = ChoosePlan(tx, set);
    const auto steps = PlanSteps(planNo);
    if (!steps)
        return common::unexpected(flowreply::MakeReqMessageError());
    tx.PlanNo = planNo;
    tx.Steps = *steps;
    return planNo;
}

// Only PIN and signature steps can be skipped by card data; every other real step always runs.
StepRun DecideStep(uint8_t step, const Transaction& tx, const FlowSettings& set)
{
    if (step == kNoStep || step == kNothing)
        return StepRun::Skip;
    if (step != kPin && step != kSignature)
        return StepRun::Run;
    const std::string& s06 = tx.S[send::Field21];
    const std::string& s07 = tx.S[send::CardEntry];
    if (startsWith(s06, "Q") && startsWith(s07, "C"))
        return StepRun::Skip;
    if (step == kSignature && tx.S[send::InputType] == "B")
        return StepRun::Skip;
    if (set.QUICKPASS_YN == "Y" && ((startsWith(s06, "R") && startsWith(s07, "C")) ||
                                    (startsWith(s06, "C") && tx.CardKindCode == "43"))) {
        // The card itself may still ask for the step; then it runs as usual.
        const std::string& entry = tx.CardEntryCode;
        // CardEntryCode "3" asks for both the PIN and the signature, "2" for the PIN only and "1"
        // for the signature only. For example, "1" skips the PIN step and runs the signature step.
        const bool asked = step == kPin ? (entry == "2" || entry == "3") : (entry == "1" || entry == "3");
        return asked ? StepRun::Run : StepRun::Skip;
    }
    return StepRun::Run;
}

// The reply is preset to "User Cancel !" with SUC 00, so a step that fails without writing its own
// reply leaves that text. A missing runner fails at the first step that is not skipped. A plan
// whose steps are all skipped succeeds.
bool RunPlan(Transaction& tx, const FlowSettings& set, const StepRunner& runStep, std::string& reply)
{
    reply = flowreply::UserCancelPreset();
    for (uint8_t step : tx.Steps) {
        if (DecideStep(step, tx, set) == StepRun::Skip)
            continue;
        if (!runStep || !runStep(step, reply))
            return false;
    }
    return true;
}

// Ejection needs one of the three reader settings and no TIT_MOUT_YN. The idle count ranges from 0
// to 2: TIT_YN "N" with counter -1 gives 2.
Release ReleaseAfterPlan(const FlowSettings& set, int counter)
{
    Release r;
    r.eject = (set.TIT_YN == "Y" || set.TIT_MOTOR_YN == "Y" || set.ED907_YN == "Y") && set.TIT_MOUT_YN != "Y";
    if (set.TIT_YN != "Y")
        ++r.idle;
    if (counter == -1 || counter == -2)
        ++r.idle;
    return r;
}

// Only a "D1" sale with trimmed input type "B" qualifies. The amount-0 simple-payment inquiry is
// excluded, and with option 8 'N' only a simple payment goes on.
bool NeedsPreApproval(const Transaction& tx)
{
    const auto& S = tx.S;
    if (S[send::TranCode] != "D1" || common::Trim(S[send::InputType]) != "B")
        return false;
    const bool simplePay = S[send::PayKind] == "ST" && S[send::Field21] == "B T";
    if (S[send::Amount] == "0" && simplePay)
        return false; // the amount-0 inquiry
    if (tx.Option(8) == 'N' && !simplePay)
        return false;
    return true;
}

bool NeedsPreApprovalSignature(const Transaction& tx)
{
    // The limit is strict: 50000 needs no signature, 50001 does.
    return tx.SignReq && AmountOf(tx) > 50000;
}

bool ShouldPrintReceipt(const Transaction& tx, const FlowSettings& set)
{
    // A reply kind of "P" prints even without answer code "0000", but only when SLIP_YN is "Y".
    return (tx.R[resp::ReplyKind] == "P" || tx.R[resp::AnswerCode] == "0000") && set.SLIP_YN == "Y";
}

} // namespace transaction
