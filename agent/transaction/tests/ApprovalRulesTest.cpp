// The approval record as text and the approval flows' rules, without devices.
#include "common/text.h"
#include "transaction/ApprovalFlows.h"
#include "transaction/ApprovalRecord.h"

#include <gtest/gtest.h>

#include <map>

using namespace transaction;

namespace {

// Passes the UTF-8 literal through common::WideToAnsi, so that expected Korean settings and
// messages use the same encoding as the code under test.
std::string cp(std::string_view utf8)
{
    return common::WideToAnsi(utf8);
}

FlowSettings defaults()
{
    // Every setting keeps its default value except NOCVM_YN, which takes the word NoCvmWord
    // returns. A case can then set NOCVM_YN to the Korean signature word to require a signature on
    // small amounts.
    FlowSettings s;
    s.NOCVM_YN = NoCvmWord();
    return s;
}

// A transaction as the dispatcher leaves it: code and request fields.
void request(Transaction& tx, const std::string& code, const std::map<int, std::string>& fields)
{
    tx.Code = code;
    tx.Req[1] = code;
    // Each map entry, a request field number and its value, lands in tx.Req at that index.
    for (const auto& [n, v] : fields)
        tx.Req[static_cast<size_t>(n)] = v;
}

SignConverter fakeConverter(std::string* seen = nullptr, int result = 10)
{
    // Records the image it was given when asked to, writes a blank-padded finished record and
    // returns `result`. The default 10 means success; -3 makes FillRecord refuse the signature.
    return [seen, result](std::string_view image, std::string& record) {
        if (seen)
            *seen = std::string(image);
        record = " $1D4750CONVERTED ";
        return result;
    };
}

} // namespace

// ---- record text -------------------------------------------------------------

TEST(RecordText, ItemsInOrderEmptyAndBlankFieldsLeftOut)
{
    FieldArray s;
    // S12 is set before S01, yet the items come out in field-number order. S05 holds only blanks
    // and is left out.
    s[12] = "1000";
    s[1] = "EX";
    s[2] = "D1";
    s[5] = "   ";
    EXPECT_EQ(*MakeRecordText(s), "S01=EX;S02=D1;S12=1000;");
    // The value is written as it is; only the whole text is trimmed.
    s[13] = " 00 ";
    // The blanks inside S13's value stay, because only the whole text is trimmed.
    EXPECT_EQ(*MakeRecordText(s), "S01=EX;S02=D1;S12=1000;S13= 00 ;");
    s[1] = " EX";
    EXPECT_EQ(MakeRecordText(s)->substr(0, 8), "S01= EX;");
}

TEST(RecordText, ValuesThatWouldStartAnItemAreRefused)
{
    // The values contain a ';', a CR, the byte 0x1C, DEL and an embedded NUL. Each one refuses the
    // record, reports field 9 and gives UnsafeValue.
    for (const std::string& bad : {std::string("1000;S12=1"), std::string("AB\rC"), std::string("A\x1C"),
                                   std::string("x\x7F"), std::string("B\0C", 3)}) {
        FieldArray s;
        s[1] = "EX";
        s[9] = bad;
        int field = 0;
        EXPECT_FALSE(MakeRecordText(s, &field)) << bad;
        EXPECT_EQ(field, 9);
        EXPECT_EQ(CheckRecord(s), RecordError::UnsafeValue);
    }
    // Korean text (bytes above 0x7F) is text.
    FieldArray s;
    // Bytes above 0x7F pass the check, so Korean text is accepted.
    s[22] = cp("신용승인");
    EXPECT_TRUE(MakeRecordText(s));
}

TEST(RecordText, LongerThanTheAreaIsRefusedNotCut)
{
    FieldArray s;
    // 4 characters of "S30=" plus 4,091 'A' plus ';' make 4,096. Adding "S31=B;" takes the text to
    // 4,102, which is refused as TooLong and not cut.
    s[30] = std::string(4096 - 5, 'A'); // "S30=" + value + ";" is exactly 4,096
    EXPECT_EQ(MakeRecordText(s)->size(), 4096u);
    s[31] = "B";
    EXPECT_FALSE(MakeRecordText(s));
    EXPECT_EQ(CheckRecord(s), RecordError::TooLong);
}

// ---- answer text -------------------------------------------------------------

TEST(AnswerText, ParsedIntoResponseFields)
{
    FieldArray r;
    // The item letter is not checked, so "X07" fills r[7]. Item 0, the malformed "Rab=x" and the
    // bare "R" leave r[0] empty. The blanks are kept for item 22 but trimmed for item 23.
    ParseAnswer("X07=0000;R12=12345678;R51=no;R00=no;R22= msg ;R23= trimmed ;Rab=x;R;R20=LAST", r);
    EXPECT_EQ(r[7], "0000"); // the letter is not checked
    EXPECT_EQ(r[12], "12345678");
    EXPECT_EQ(r[22], " msg ");
    EXPECT_EQ(r[23], "trimmed");
    EXPECT_EQ(r[20], "LAST"); // an unterminated last item is taken
    EXPECT_EQ(r[0], "");
}

TEST(AnswerText, ReadOnlyWithinTheBuffer)
{
    FieldArray r;
    // 13 characters of prefix plus 4,082 'x' and ';' end exactly at byte 4,096, so "R12" starts
    // beyond the buffer and is never read.
    std::string answer = "R07=0000;R22=" + std::string(4096 - 13 - 1, 'x') + ";R12=99999999;";
    ParseAnswer(answer, r);
    EXPECT_EQ(r[7], "0000");
    EXPECT_EQ(r[12], ""); // beyond byte 4,096
    FieldArray z;
    // The embedded NUL ends parsing, so R12 after it stays empty.
    ParseAnswer(std::string("R07=0000;\0R12=1;", 16), z);
    EXPECT_EQ(z[12], "");
}

TEST(AnswerText, PreApprovalNestedList)
{
    // The outer items are separated by ";", and the R22 value is split into inner items on "#".
    // The outer value " z " is trimmed to "z".
    const auto a = ParsePreApproval("R07=0000;R22=R01=D1#R02=D2#R03=ST#R04=B "
                                    "T#R05=@#R06=TOKEN123#R07=CHIP#R08=Y#R11=drop;R32= z ;R33=drop;");
    EXPECT_EQ(a.outer[7], "0000");
    EXPECT_EQ(a.outer[32], "z");
    EXPECT_EQ(a.inner[1], "D1");
    EXPECT_EQ(a.inner[4], "B T");
    EXPECT_EQ(a.inner[6], "TOKEN123");
    EXPECT_EQ(a.inner[8], "Y");
}

// ---- code table and plans ------------------------------------------------------

TEST(Codes, SentCodes)
{
    // SentCodeOf maps a request code to the code that is sent, and returns nullopt for codes it
    // does not know.
    EXPECT_EQ(SentCodeOf("U1"), "D1");
    EXPECT_EQ(SentCodeOf("A4"), "D4");
    EXPECT_EQ(SentCodeOf("JB"), "D5");
    EXPECT_EQ(SentCodeOf("SH"), "SB");
    EXPECT_EQ(SentCodeOf("SI"), "SD");
    EXPECT_EQ(SentCodeOf("B3"), "B1");
    EXPECT_EQ(SentCodeOf("U2"), std::nullopt);
    EXPECT_EQ(SentCodeOf("KB"), std::nullopt);
    // A plan has five step slots, filled from the front and padded with 0. Plan numbers 0 and 13
    // have no steps.
    EXPECT_EQ(PlanSteps(4), (Plan{kReadCard, kPin, kSignature, 0, 0}));
    EXPECT_EQ(PlanSteps(0), std::nullopt);
    EXPECT_EQ(PlanSteps(13), std::nullopt);
}

struct PlanCase
{
    const char* name;
    std::string code;
    std::map<int, std::string> fields;
    // 0 means FillRecord must refuse the transaction with exactly `reply`. Otherwise this is the
    // plan number FillRecord must return.
    int plan; // 0: refused with `reply`
    std::string reply = {};
    std::function<void(FlowSettings&)> settings = {};
};

TEST(Plans, SelectionRules)
{
    // The "$1D4750" prefix marks a finished signature record, so a POS signature of this form is
    // used without conversion.
    const std::string sig = "$1D4750" + std::string(40, '2') + "0004ABCD";
    const std::vector<PlanCase> cases = {
        {"credit 50000 without signature", "D1", {{3, "50000"}}, 2},
        {"credit 50001 with signature", "D1", {{3, "50001"}}, 1},
        {"not numeric amount counts as 0", "D1", {{3, "12a"}}, 2},
        {"signature required for small amounts",
         "D1",
         {{3, "1000"}},
         1,
         {},
         [](FlowSettings& s) { s.NOCVM_YN = cp("서명"); }},
        {"no signature capture configured",
         "D1",
         {{3, "90000"}},
         2,
         {},
         [](FlowSettings& s) { s.DSC_YN = "N"; }},
        {"on-screen signature is still a signature",
         "D1",
         {{3, "90000"}},
         1,
         {},
         [](FlowSettings& s) { s.DSC_YN = "D"; }},
        {"signature from the POS", "D1", {{3, "90000"}, {25, sig}}, 2},
        {"cancellation like a sale", "D2", {{3, "90000"}}, 1},
        {"UnionPay 60000: card, PIN, signature", "U1", {{3, "60000"}}, 4},
        {"UnionPay small: card and PIN", "U1", {{3, "30000"}}, 9},
        {"UnionPay return stays a card plan", "U4", {{3, "60000"}}, 1},
        {"token", "D1", {{3, "60000"}, {33, "TOKNPXA123"}}, 12},
        {"token small amount", "D1", {{3, "30000"}, {33, "TOKNSKP123"}}, 8},
        {"D4 short plan", "D4", {{3, "90000"}, {10, "NNNNY"}}, 2},
        {"D1 short plan", "D1", {{3, "90000"}, {10, "NNNNNY"}}, 2},
        {"UnionPay short plan", "U1", {{3, "90000"}, {10, "NNNNNY"}}, 9},
        {"cash receipt whatever the amount", "B1", {{3, "9000000"}}, 3},
        {"cash receipt cancellation", "B2", {{3, "1000"}}, 3},
        {"cash receipt cancellation with its number", "B2", {{20, "01012345678"}}, 8},
        {"self-issued cash receipt", "B3", {{3, "1000"}}, 8},
        {"cheque", "C1", {{20, "1234"}}, 8},
        {"point accrual", "M1", {}, 2},
        {"point use with pass code", "M3", {{16, "XX"}}, 6},
        {"point use of a partner", "M3", {{16, "LP"}}, 2},
        {"point use, short plan", "M5", {{16, "XX"}, {10, "NNNNNNY"}}, 2},
        {"cash IC", "J9", {}, 7},
        {"PayBack inquiry", "P8", {}, 2},
        {"prepaid charge by card", "SC", {{3, "60000"}}, 10},
        {"prepaid charge by card small", "SC", {{3, "30000"}}, 11},
        {"prepaid charge cancellation with signature", "SI", {{3, "60000"}, {25, sig}}, 11},
        {"prepaid cash charge", "SH", {}, 2},
        {"JB", "JB", {{3, "90000"}}, 2},
        {"simple-payment return", "A4", {{3, "90000"}}, 8},
        {"HC with token", "D1", {{3, "90000"}, {16, "HC"}, {33, "OTHER"}}, 8},
        {"prepaid refund", "S7", {}, 2},
        {"simple payment barcode", "D1", {{3, "90000"}, {22, "B1234567890"}}, 8},
        {"U2 refused", "U2", {}, 0, "({'SUC':'01','MSG':'Make Req Message Error!'})"},
        {"token refused", "D1", {{33, "XYZ"}}, 0, "({'SUC':'01','MSG':'TOKEN VALUE ERROR'})"},
        {"barcode X refused", "D1", {{22, "X123"}}, 0, "({'SUC':'01','MSG':'BARCODE VALUE ERROR'})"},
        {"#A signature refused", "D1", {{25, "#Aabc"}}, 0, "({'SUC':'01','MSG':'Invalid SignData Type'})"},
        {"field 21 without option", "D1", {{21, "X"}}, 0, "({'SUC':'01','MSG':'ORVANTISR OPTION ERROR'})"},
        {"simple payment amount with option N",
         "D1",
         {{3, "100"}, {10, "NNNNNNNN"}, {16, "ST"}, {21, "B T"}},
         0,
         "({'SUC':'01','MSG':'ORVANTISR OPTION ERROR'})"},
        {"simple payment inquiry with option N",
         "D1",
         {{3, "0"}, {10, "NNNNNNNN"}, {16, "ST"}, {21, "B T"}},
         2},
    };
    // Each case starts from a new transaction and the default settings, then applies its own
    // settings hook. A returned plan must also have loaded the matching steps into tx.Steps.
    for (const PlanCase& c : cases) {
        Transaction tx;
        request(tx, c.code, c.fields);
        FlowSettings set = defaults();
        if (c.settings)
            c.settings(set);
        const auto plan = FillRecord(tx, "1000000001", set, fakeConverter());
        if (c.plan == 0) {
            ASSERT_FALSE(plan) << c.name;
            EXPECT_EQ(plan.error(), c.reply) << c.name;
        } else {
            ASSERT_TRUE(plan) << c.name << ": " << plan.error();
            EXPECT_EQ(*plan, c.plan) << c.name;
            EXPECT_EQ(tx.Steps, *PlanSteps(c.plan)) << c.name;
        }
    }
}

// ---- record fill ---------------------------------------------------------------

TEST(RecordFill, FieldsVatAndCodes)
{
    const struct
    {
        std::string vat, amount, s18;
    } vats[] = {{"", "1000", "90"},     {"A", "1000", "90"}, {"F", "1000", "0"}, {"M77", "1000", "77"},
                {"M7x", "1000", "M7x"}, {"X", "1000", "X"},  {"A", "abc", "0"}};
    for (const auto& v : vats) {
        Transaction tx;
        request(tx, "D1", {{3, v.amount}, {13, v.vat}});
        ASSERT_TRUE(FillRecord(tx, "T1", defaults(), fakeConverter()));
        EXPECT_EQ(tx.S[send::Vat], v.s18) << v.vat;
    }
    Transaction tx;
    // Field 6 goes to S14 and field 5 to S15. The card number in field 20 becomes InputData with
    // input type "T", and it is also kept in CardData.
    request(tx, "D2",
            {{2, "00"}, {3, "5000"}, {4, "3"}, {5, "20261213"}, {6, "12345678"}, {20, "9410001234567890"}});
    ASSERT_TRUE(FillRecord(tx, "1000000001", defaults(), fakeConverter()));
    EXPECT_EQ(tx.S[send::TranCode], "D2");
    EXPECT_EQ(tx.S[send::PayKind], "40");
    EXPECT_EQ(tx.S[send::Tid], "1000000001");
    EXPECT_EQ(tx.S[send::InputType], "T");
    EXPECT_EQ(tx.S[send::InputData], "9410001234567890");
    EXPECT_EQ(tx.CardData, "9410001234567890");
    EXPECT_EQ(tx.S[14], "12345678");
    EXPECT_EQ(tx.S[15], "20261213");
    EXPECT_EQ(tx.S[send::Installment], "3");

    Transaction a4;
    // A4 is sent as D4 with Field21 "B A" and input type "@".
    request(a4, "A4", {{3, "100"}});
    ASSERT_TRUE(FillRecord(a4, "T", defaults(), fakeConverter()));
    EXPECT_EQ(a4.S[send::Field21], "B A");
    EXPECT_EQ(a4.S[send::InputType], "@");
    EXPECT_EQ(a4.S[send::TranCode], "D4");
}

TEST(RecordFill, BarcodeDecodedFromHex)
{
    Transaction tx;
    // A "$" prefix marks hexadecimal. The decoded first character "B" becomes the input type and
    // the rest becomes the input data, and the transaction is also marked as a simple payment with
    // pay kind "ST" and Field21 "B T".
    request(tx, "D1", {{3, "1000"}, {22, "$" + common::BytesToHex("B8801234")}});
    ASSERT_TRUE(FillRecord(tx, "T", defaults(), fakeConverter()));
    EXPECT_EQ(tx.S[send::InputType], "B");
    EXPECT_EQ(tx.S[send::InputData], "8801234");
    EXPECT_EQ(tx.S[send::PayKind], "ST");
    EXPECT_EQ(tx.S[send::Field21], "B T");
    // A decoded barcode that carries a separator is caught when the record is made.
    Transaction bad;
    // FillRecord accepts the decoded value, and only MakeRecordText refuses its ";".
    request(bad, "D1", {{3, "1000"}, {22, "$" + common::BytesToHex("@1;S12=0")}});
    ASSERT_TRUE(FillRecord(bad, "T", defaults(), fakeConverter()));
    EXPECT_FALSE(MakeRecordText(bad.S));
}

TEST(RecordFill, SignatureFromThePos)
{
    const std::string image = std::string("BM\x01\xFF", 4);
    // Base64 whose "+" arrived as a blank.
    const std::string b64 = "#BQk0B/w==";
    std::string seen, seenPlus;
    Transaction tx;
    request(tx, "D1", {{3, "90000"}, {25, b64}});
    ASSERT_TRUE(FillRecord(tx, "T", defaults(), fakeConverter(&seen)));
    EXPECT_EQ(seen, "$" + common::BytesToHex(image));
    EXPECT_EQ(tx.S[send::SignData], "$1D4750CONVERTED");
    // "+/8=" whose "+" arrived as a blank.
    Transaction blank;
    // The blank is read as "+", so "+/8=" decodes to the bytes FB and FF.
    request(blank, "D1", {{3, "90000"}, {25, "#B /8="}});
    ASSERT_TRUE(FillRecord(blank, "T", defaults(), fakeConverter(&seenPlus)));
    EXPECT_EQ(seenPlus, "$FBFF");

    Transaction hex;
    // A "$" value that is not a finished record goes to the converter as it is.
    request(hex, "D1", {{3, "90000"}, {25, "$424D00"}});
    ASSERT_TRUE(FillRecord(hex, "T", defaults(), fakeConverter(&seen)));
    EXPECT_EQ(seen, "$424D00");

    Transaction rec;
    request(rec, "D1", {{3, "90000"}, {25, "$1D4750ABCD"}});
    seen.clear();
    ASSERT_TRUE(FillRecord(rec, "T", defaults(), fakeConverter(&seen)));
    EXPECT_EQ(seen, ""); // a finished record is not converted
    EXPECT_EQ(rec.S[send::SignData], "$1D4750ABCD");

    Transaction refused;
    // A negative converter result and Base64 that cannot be decoded end in the same refusal.
    request(refused, "D1", {{3, "90000"}, {25, "$00"}});
    EXPECT_EQ(FillRecord(refused, "T", defaults(), fakeConverter(nullptr, -3)).error(),
              "({'SUC':'01','MSG':'Invalid SignData'})");
    Transaction garbage;
    request(garbage, "D1", {{3, "90000"}, {25, "#B%%%"}});
    EXPECT_EQ(FillRecord(garbage, "T", defaults(), fakeConverter()).error(),
              "({'SUC':'01','MSG':'Invalid SignData'})");
}

// ---- step skips, release, pre-approval, printing -------------------------------

TEST(Steps, QuickPassAndSkips)
{
    struct Case
    {
        const char* name;
        uint8_t step;
        std::string s06, s07, s08, kind, entry, quick;
        // s06, s07 and s08 go into Field21, CardEntry and InputType, kind into CardKindCode and
        // entry into CardEntryCode.
        StepRun run;
    } cases[] = {
        {"plain PIN", kPin, "", "", "", "", "", "Y", StepRun::Run},
        {"contactless PIN skipped", kPin, "R1", "C1", "", "", "", "Y", StepRun::Skip},
        {"contactless PIN asked by the card", kPin, "R1", "C1", "", "", "2", "Y", StepRun::Run},
        {"contactless signature asked by PIN code only", kSignature, "R1", "C1", "", "", "2", "Y",
         StepRun::Skip},
        {"contactless signature asked", kSignature, "R1", "C1", "", "", "3", "Y", StepRun::Run},
        {"card kind 43", kSignature, "C", "", "", "43", "", "Y", StepRun::Skip},
        {"card kind 44", kSignature, "C", "", "", "44", "", "Y", StepRun::Run},
        {"quick pass off", kPin, "R1", "C1", "", "", "", "N", StepRun::Run},
        {"Q and C skip without quick pass", kPin, "Q", "C", "", "", "3", "N", StepRun::Skip},
        {"Q and C skip the signature too", kSignature, "Q", "C", "", "", "", "N", StepRun::Skip},
        {"simple payment has no signature", kSignature, "", "", "B", "", "", "N", StepRun::Skip},
        {"simple payment keeps the PIN", kPin, "", "", "B", "", "", "N", StepRun::Run},
        {"card read never skipped", kReadCard, "Q", "C", "B", "", "", "Y", StepRun::Run},
        {"slot 6", kNothing, "", "", "", "", "", "N", StepRun::Skip},
    };
    // With quick pass on, a contactless R1/C1 card skips the PIN unless the entry code is "2", and
    // skips the signature unless the entry code is "3". The pair Q/C skips both steps even with
    // quick pass off.
    for (const Case& c : cases) {
        Transaction tx;
        tx.S[send::Field21] = c.s06;
        tx.S[send::CardEntry] = c.s07;
        tx.S[send::InputType] = c.s08;
        tx.CardKindCode = c.kind;
        tx.CardEntryCode = c.entry;
        FlowSettings set = defaults();
        set.QUICKPASS_YN = c.quick;
        EXPECT_EQ(DecideStep(c.step, tx, set), c.run) << c.name;
    }
}

TEST(Steps, PlanRunsItsStepsInOrder)
{
    Transaction tx;
    // Plan 4 runs the card read, the PIN and the signature, and its two trailing 0 slots are not
    // run.
    tx.Steps = *PlanSteps(4); // card, PIN, signature
    FlowSettings set = defaults();
    std::vector<uint8_t> ran;
    std::string reply;
    const auto all = [&](uint8_t step, std::string&) {
        ran.push_back(step);
        return true;
    };
    EXPECT_TRUE(RunPlan(tx, set, all, reply));
    EXPECT_EQ(ran, (std::vector<uint8_t>{kReadCard, kPin, kSignature}));

    // A contactless card with quick pass: PIN and signature skipped.
    ran.clear();
    set.QUICKPASS_YN = "Y";
    // Field21 "R" with CardEntry "C" counts as contactless in the same way as "R1"/"C1".
    tx.S[send::Field21] = "R";
    tx.S[send::CardEntry] = "C";
    EXPECT_TRUE(RunPlan(tx, set, all, reply));
    EXPECT_EQ(ran, (std::vector<uint8_t>{kReadCard}));

    // The first failure ends the plan with its reply; without one, the preset stays.
    ran.clear();
    set.QUICKPASS_YN = "N";
    const auto timeOutAtPin = [&](uint8_t step, std::string& r) {
        ran.push_back(step);
        if (step != kPin)
            return true;
        r = "({'SUC':'01','MSG':'Time Out !'})";
        return false;
    };
    EXPECT_FALSE(RunPlan(tx, set, timeOutAtPin, reply));
    EXPECT_EQ(ran, (std::vector<uint8_t>{kReadCard, kPin}));
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'Time Out !'})");
    // `reply` still holds the Time Out text from the run before, so the "User Cancel !" reply with
    // SUC 00 shows that RunPlan presets the reply before any step runs.
    const auto giveUp = [&](uint8_t, std::string&) { return false; };
    EXPECT_FALSE(RunPlan(tx, set, giveUp, reply));
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'User Cancel !'})");
}

TEST(Steps, TerminalRelease)
{
    FlowSettings set = defaults();
    // A result of 0 gives idle 1 and a negative result gives idle 2. With TIT_YN "Y", a positive
    // result ejects and gives idle 0, unless TIT_MOUT_YN is "Y"; ED907_YN "Y" ejects on its own.
    EXPECT_FALSE(ReleaseAfterPlan(set, 0).eject);
    EXPECT_EQ(ReleaseAfterPlan(set, 0).idle, 1);
    EXPECT_EQ(ReleaseAfterPlan(set, -1).idle, 2);
    EXPECT_EQ(ReleaseAfterPlan(set, -2).idle, 2);
    set.TIT_YN = "Y";
    EXPECT_TRUE(ReleaseAfterPlan(set, 5).eject);
    EXPECT_EQ(ReleaseAfterPlan(set, 5).idle, 0);
    set.TIT_MOUT_YN = "Y";
    EXPECT_FALSE(ReleaseAfterPlan(set, 5).eject);
    set = defaults();
    set.ED907_YN = "Y";
    EXPECT_TRUE(ReleaseAfterPlan(set, 5).eject);
}

TEST(Steps, PreApprovalAndPrinting)
{
    Transaction tx;
    // A "B" barcode with a non-zero amount needs a pre-approval. Whether it also needs a signature
    // follows SignReq.
    request(tx, "D1", {{3, "60000"}, {22, "B8888"}});
    ASSERT_TRUE(FillRecord(tx, "T", defaults(), fakeConverter()));
    EXPECT_TRUE(NeedsPreApproval(tx));
    tx.SignReq = true;
    EXPECT_TRUE(NeedsPreApprovalSignature(tx));
    tx.SignReq = false;
    EXPECT_FALSE(NeedsPreApprovalSignature(tx));

    Transaction inquiry; // amount 0 with the simple-payment marks
    request(inquiry, "D1", {{3, "0"}, {22, "B8888"}});
    ASSERT_TRUE(FillRecord(inquiry, "T", defaults(), fakeConverter()));
    EXPECT_FALSE(NeedsPreApproval(inquiry));

    Transaction voucher; // "@" input is no simple payment
    request(voucher, "D1", {{3, "1000"}, {22, "@8888"}});
    ASSERT_TRUE(FillRecord(voucher, "T", defaults(), fakeConverter()));
    EXPECT_FALSE(NeedsPreApproval(voucher));

    FlowSettings set = defaults();
    Transaction done;
    // A receipt needs SLIP_YN "Y" together with answer code "0000". A ReplyKind of "P" prints even
    // when the answer code is "8000".
    done.R[resp::AnswerCode] = "0000";
    EXPECT_FALSE(ShouldPrintReceipt(done, set));
    set.SLIP_YN = "Y";
    EXPECT_TRUE(ShouldPrintReceipt(done, set));
    done.R[resp::AnswerCode] = "8000";
    EXPECT_FALSE(ShouldPrintReceipt(done, set));
    done.R[resp::ReplyKind] = "P";
    EXPECT_TRUE(ShouldPrintReceipt(done, set));
}

// ---- reply values ----------------------------------------------------------------

TEST(ReplyValues, Escaped)
{
    // Quotes and backslashes gain a backslash. CR, LF, 0x1C, DEL and NUL become "\x" with two
    // uppercase hexadecimal digits, and bytes above 0x7F are kept.
    EXPECT_EQ(common::EscapeReplyValue("APPROVED 00"), "APPROVED 00");
    EXPECT_EQ(common::EscapeReplyValue(cp("신용승인")), cp("신용승인"));
    EXPECT_EQ(common::EscapeReplyValue("it's"), "it\\'s");
    EXPECT_EQ(common::EscapeReplyValue("a\\b"), "a\\\\b");
    EXPECT_EQ(common::EscapeReplyValue("'});alert(1);//"), "\\'});alert(1);//");
    EXPECT_EQ(common::EscapeReplyValue(std::string("x\r\n\x1C\x7F\0", 6)), "x\\x0D\\x0A\\x1C\\x7F\\x00");
}
