// The VAN approval module with the libraries replaced: finalising, the
// routes, the failure paths and what reaches the status messages and the log.
#include "common/text.h"
#include "device/PexaLibrary.h"
#include "transaction/TAPPRODM.h"
#include "transaction/VanLibraries.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace transaction;

namespace {

// Passes the UTF-8 literal through common::WideToAnsi, so that expected Korean texts are compared
// in the same encoding as the texts the module posts and returns in its reply.
std::string cp(std::string_view utf8)
{
    return common::WideToAnsi(utf8);
}

// What the module told the outside world.
struct Seen
{
    // Each call of the context's post callback appends one (code, text) pair in call order. Tests
    // can therefore check both how many status messages there were and in what order they came.
    std::vector<std::pair<int, std::string>> messages;
    std::vector<LogEntry> logs;
    // Counts calls of reportFailure. The tests compare it with the number of failed approvals to
    // see which failures the module reports and which it keeps to itself.
    int failures = 0;
    // Flattens every log entry into one line: its name, then each field after a "|". Tests can
    // then search all logs for a substring such as "APPRODM|Invalid TID!".
    std::string allLogs() const
    {
        std::string s;
        for (const auto& e : logs) {
            s += e.name;
            for (const auto& f : e.fields)
                s += "|" + f;
            s += "\n";
        }
        return s;
    }
};

// The callbacks capture `seen` by reference, so `seen` must outlive every TAPPRODM built from this
// context. Tests that need another setting copy the result and change single members, such as
// vanIdx or settings.bins.
ApprovalContext context(Seen& seen, const device::PexaApi* api, VanLibraries* vans, const std::string& van)
{
    ApprovalContext ctx;
    ctx.pexa = api;
    ctx.vans = vans;
    ctx.van.VAN = van;
    // StepsInOrder expects this TID in Tid after finalising, and the bin table test lists it among
    // the registered TIDs.
    ctx.van.TID = "1000000001";
    ctx.van.VAN_IP = "127.0.0.1";
    ctx.van.VAN_PORT = "4120";
    // With this value the route test sees a line flag of 1.
    ctx.van.TCP_YN = "Y";
    // A VAN row index of 1 lets Approve reach the library. The failure test sets it to 0 to get
    // the "Check VAN or TID" reply.
    ctx.vanIdx = 1;
    // StepsInOrder expects this version as VersionTag "QV1234".
    ctx.settings.fileVersion = "1.2.3.4";
    ctx.post = [&seen](int code, const std::string& text) { seen.messages.emplace_back(code, text); };
    ctx.log = [&seen](const LogEntry& e) { seen.logs.push_back(e); };
    ctx.reportFailure = [&seen] { ++seen.failures; };
    return ctx;
}

// Fills a minimal keyed sale: the code goes into Code, Req[1] and TranCode, with amount 1000, pay
// kind 40, input type "K" and a card number. Each test then overrides only the fields it examines.
void sale(Transaction& tx, const std::string& code = "D1")
{
    tx.Code = code;
    tx.Req[1] = code;
    tx.S[send::TranCode] = code;
    tx.S[send::Amount] = "1000";
    tx.S[send::PayKind] = "40";
    tx.S[send::InputType] = "K";
    tx.S[send::InputData] = "9410001234567890";
}

// A Pexa library that records what it was asked.
struct FakePexa
{
    // These are overwritten with the arguments of the latest Approval call, so a test sees only
    // the most recent request.
    int mode = 0, port = 0, lineFlag = 0;
    std::string record, host;
    int result = 0;
    // Parsed by the module into AnswerCode "0000", ApprovalNo "00000042" and a CardNumber whose
    // surrounding blanks are trimmed.
    std::string answer = "R02=P;R07=0000;R12=00000042;R22=APPROVED;R26= 941000****** ;";
    std::string error;
    device::PexaApi api()
    {
        device::PexaApi a;
        // The lambda captures `this`, so the FakePexa must outlive the PexaApi returned here.
        a.Approval = [this](int m, std::string_view r, std::string_view, std::string_view,
                            const std::string& h, int p, int lf, std::string& ans, std::string& err,
                            const std::string&) {
            mode = m;
            record = std::string(r);
            host = h;
            port = p;
            lineFlag = lf;
            ans = answer;
            err = error;
            return result;
        };
        // Send and receive only convert between bytes and hexadecimal text, and each returns the
        // length of the text it produced.
        a.MessageSend = [](std::string_view r, std::string& hex) {
            hex = common::BytesToHex(r);
            return static_cast<int>(hex.size());
        };
        a.MessageRecv = [](std::string_view hex, std::string& ans) {
            ans = common::HexToBytes(hex);
            return static_cast<int>(ans.size());
        };
        return a;
    }
};

// Bridge and relay entry points of the tests: they answer what `g_reply` holds.
std::string g_sent, g_reply, g_status;
int g_result = 0;
// 9999 is used to claim more than the 4,096-byte receive area. The value is reset to -1 at the end
// of the test that sets it.
int g_claimed = -1; // a length the library claims beyond what it wrote; -1: the truth

// Records the telegram, copies g_reply into the caller's reply area and writes the reply length as
// four zero-padded digits. The status text is cut to 50 characters.
int fakeBeroltas(int, char* telegram, int len, const char*, int, const char*, const char*, int, char* reply,
                 char* message, const char*, int, int, const char*, char* replyLen)
{
    g_sent.assign(telegram, static_cast<size_t>(len));
    std::memcpy(reply, g_reply.data(), g_reply.size());
    // For example, a 22-byte reply gives "0022", and g_claimed 9999 gives "9999", which still fits
    // the four digits plus the terminator.
    std::snprintf(replyLen, 5, "%04zu", g_claimed >= 0 ? static_cast<size_t>(g_claimed) : g_reply.size());
    std::snprintf(message, 51, "%s", g_status.c_str());
    return g_result;
}

// Unlike the bridge, the relay reports the reply length as its return value rather than as text.
int fakeQnt(const char* request, int len, char* reply, char* status, const char*, int, int)
{
    g_sent.assign(request, static_cast<size_t>(len));
    std::memcpy(reply, g_reply.data(), g_reply.size());
    std::snprintf(status, 32, "%s", g_status.c_str());
    // A negative g_result is returned as it is. Otherwise the claimed length is returned, or the
    // true size when nothing is claimed.
    return g_result < 0 ? g_result : g_claimed >= 0 ? g_claimed : static_cast<int>(g_reply.size());
}

} // namespace

TEST(Finalise, StepsInOrder)
{
    Seen seen;
    FakePexa pexa;
    const auto api = pexa.api();
    TAPPRODM m(context(seen, &api, nullptr, "PEXA"));

    Transaction tx;
    sale(tx);
    // Chip data trims to 6 characters, "123456", which turns D1 into I1. The 5-character case
    // below keeps D1.
    tx.S[send::ChipData] = "  123456 ";
    // The blanks are trimmed away, and the presence of signature data sets SignYn to "Y".
    tx.S[send::SignData] = " $1D4750AB ";
    // Together with Req[19], this gives ExtraData "ARQC=1#EXTRA".
    tx.Req[10] = "NY";
    tx.Req[19] = "EXTRA";
    tx.S[send::Field21] = "RF";
    auto rec = m.FinaliseRecord(tx);
    ASSERT_TRUE(rec);
    EXPECT_EQ(tx.S[send::MsgClass], "EX");
    EXPECT_EQ(tx.S[send::TranCode], "I1"); // chip data of 6 characters
    EXPECT_EQ(tx.S[send::EntryMode], "D");
    EXPECT_EQ(tx.S[send::Tid], "1000000001");
    EXPECT_EQ(tx.S[send::VersionTag], "QV1234");
    EXPECT_EQ(tx.S[send::SoftwareId], "ORVANTISR0001");
    EXPECT_EQ(tx.S[send::SignData], "$1D4750AB");
    EXPECT_EQ(tx.S[send::SignYn], "Y");
    EXPECT_EQ(tx.S[send::ExtraData], "ARQC=1#EXTRA");
    // The record text lists the items by field number, starting with S01, S02 and S03.
    EXPECT_EQ(rec->substr(0, 21), "S01=EX;S02=I1;S03=D;S");

    Transaction short5;
    sale(short5);
    short5.S[send::ChipData] = "12345";
    ASSERT_TRUE(m.FinaliseRecord(short5));
    EXPECT_EQ(short5.S[send::TranCode], "D1");
    EXPECT_EQ(short5.S[send::SignYn], "N");

    Transaction da; // D5 and DA keep their code
    sale(da, "DA");
    da.S[send::ChipData] = "1234567";
    ASSERT_TRUE(m.FinaliseRecord(da));
    EXPECT_EQ(da.S[send::TranCode], "DA");

    Transaction own; // "#T" names the terminal
    sale(own, "B4");
    // A "#T" prefix supplies the TID. With an installment value present, B4 becomes B2 and the
    // installment is cleared.
    own.Req[11] = "#T7777777777";
    own.S[send::Installment] = "3";
    ASSERT_TRUE(m.FinaliseRecord(own));
    EXPECT_EQ(own.S[send::Tid], "7777777777");
    EXPECT_EQ(own.S[send::TranCode], "B2");
    EXPECT_EQ(own.S[send::Installment], "");

    Transaction points;
    // M4 turns keyed input "K" into "Q". In the accrual case below, M2 with Req[20] set gives "T".
    sale(points, "M4");
    points.S[send::InputType] = "K";
    ASSERT_TRUE(m.FinaliseRecord(points));
    EXPECT_EQ(points.S[send::InputType], "Q");
    Transaction accrual;
    sale(accrual, "M2");
    accrual.Req[20] = "X";
    ASSERT_TRUE(m.FinaliseRecord(accrual));
    EXPECT_EQ(accrual.S[send::InputType], "T");

    Transaction online;
    sale(online, "M1");
    // Eleven characters split as 2, 2, 2 and 5 into S33 to S36. The message class becomes "OL",
    // and the card number moves from InputData to S21.
    online.Req[32] = "AABBCCDDDDD";
    ASSERT_TRUE(m.FinaliseRecord(online));
    EXPECT_EQ(online.S[send::MsgClass], "OL");
    EXPECT_EQ(online.S[33], "AA");
    EXPECT_EQ(online.S[34], "BB");
    EXPECT_EQ(online.S[35], "CC");
    EXPECT_EQ(online.S[36], "DDDDD");
    EXPECT_EQ(online.S[20], "A");
    EXPECT_EQ(online.S[21], "9410001234567890");
    EXPECT_EQ(online.S[send::InputData], "");
    Transaction shortOnline;
    sale(shortOnline);
    // Ten characters are one too few, and FinaliseRecord refuses the transaction.
    shortOnline.Req[32] = "AABBCCDDDD";
    EXPECT_FALSE(m.FinaliseRecord(shortOnline));

    Transaction qc;
    sale(qc);
    // Field21 "Q" together with CardEntry "C" replaces pay kind 40 with "CU".
    qc.S[send::Field21] = "Q";
    qc.S[send::CardEntry] = "C";
    ASSERT_TRUE(m.FinaliseRecord(qc));
    EXPECT_EQ(qc.S[send::PayKind], "CU");
}

TEST(Finalise, VoucherCardsFromTheBinTable)
{
    Seen seen;
    FakePexa pexa;
    const auto api = pexa.api();
    auto ctx = context(seen, &api, nullptr, "PEXA");
    // This module has no bin table, so a VL pay kind is refused and "VALET DATA NULL!" is logged.
    TAPPRODM empty(ctx);
    Transaction tx;
    sale(tx);
    tx.S[send::PayKind] = "VL";
    tx.CardBin = "940915";
    EXPECT_FALSE(empty.FinaliseRecord(tx));
    EXPECT_NE(seen.allLogs().find("APPRODM|VALET DATA NULL!"), std::string::npos);

    // Each bin row holds a BIN, a TID and a pay kind. 940916 maps to a TID that is not in
    // registeredTids.
    ctx.settings.bins = {{"940915", "1000000002", "01"}, {"940916", "9999999999", "02"}};
    ctx.settings.registeredTids = {"1000000001", "1000000002"};
    // This module is built after the bin table and the registered TIDs were filled in.
    TAPPRODM m(ctx);
    Transaction found;
    sale(found);
    found.S[send::PayKind] = "VL";
    found.S[send::Vat] = "90";
    found.CardBin = "940915";
    // A matching BIN replaces the TID and the pay kind, and zeroes the amount and VAT.
    ASSERT_TRUE(m.FinaliseRecord(found));
    EXPECT_EQ(found.S[send::Tid], "1000000002");
    EXPECT_EQ(found.S[send::PayKind], "01");
    EXPECT_EQ(found.S[send::Amount], "0");
    EXPECT_EQ(found.S[send::Vat], "0");

    Transaction unknownTid;
    sale(unknownTid);
    unknownTid.S[send::PayKind] = "VL";
    unknownTid.CardBin = "940916";
    EXPECT_FALSE(m.FinaliseRecord(unknownTid));
    EXPECT_NE(seen.allLogs().find("APPRODM|Invalid TID!"), std::string::npos);

    Transaction notFound;
    sale(notFound);
    notFound.S[send::PayKind] = "VL";
    notFound.CardBin = "123456";
    // A BIN missing from the table is not an error; the pay kind stays 40.
    ASSERT_TRUE(m.FinaliseRecord(notFound));
    EXPECT_EQ(notFound.S[send::PayKind], "40");
}

TEST(Approve, PexaRouteAndAnswer)
{
    Seen seen;
    FakePexa pexa;
    const auto api = pexa.api();
    // This VAN code is not PEXA, so the approval goes out in mode 3 even though the message class
    // is OL.
    TAPPRODM m(context(seen, &api, nullptr, "KSNET"));
    Transaction tx;
    sale(tx);
    tx.S[send::MsgClass] = "OL"; // online, but only PEXA uses mode 6
    // Stale values are planted here. S50 must not appear in the record, and the answer fields are
    // checked against the new answer afterwards.
    tx.R[7] = "stale";
    tx.S[50] = "stale";
    ASSERT_TRUE(m.Approve(tx));
    EXPECT_EQ(pexa.mode, 3);
    EXPECT_EQ(pexa.host, "127.0.0.1");
    EXPECT_EQ(pexa.port, 4120);
    EXPECT_EQ(pexa.lineFlag, 1);
    EXPECT_EQ(pexa.record.find("S50"), std::string::npos);
    EXPECT_EQ(tx.R[resp::AnswerCode], "0000");
    EXPECT_EQ(tx.R[resp::ApprovalNo], "00000042");
    EXPECT_EQ(tx.R[resp::CardNumber], "941000******");
    EXPECT_EQ(tx.RawAnswer, pexa.answer);
    EXPECT_EQ(m.Reply(), "({'SUC':'00','MSG':'Approval OK  ! '})");
    // A success posts exactly two messages: code 1006 before the call and code 1008 after it.
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0], std::make_pair(1006, cp("신용승인 요청")));
    EXPECT_EQ(seen.messages[1], std::make_pair(1008, cp("신용승인 완료")));

    // `seen` is shared with the first module, so its messages keep growing here. Only the mode is
    // checked.
    TAPPRODM online(context(seen, &api, nullptr, "PEXA"));
    Transaction ol;
    sale(ol);
    ol.S[send::MsgClass] = "OL";
    ASSERT_TRUE(online.Approve(ol));
    EXPECT_EQ(pexa.mode, 6);
}

TEST(Approve, Failures)
{
    Seen seen;
    FakePexa pexa;
    // A negative result makes Approve fail. The reply carries the library's error text with its
    // quotes escaped, one failure is reported, and a 1007 message is posted with that text
    // appended.
    pexa.result = -5;
    pexa.error = "Server Connect Error '1'";
    const auto api = pexa.api();
    TAPPRODM m(context(seen, &api, nullptr, "PEXA"));
    Transaction tx;
    sale(tx);
    EXPECT_FALSE(m.Approve(tx));
    EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'Server Connect Error \\'1\\''})");
    EXPECT_EQ(seen.failures, 1);
    EXPECT_EQ(seen.messages.back(), std::make_pair(1007, cp("신용승인 실패") + "Server Connect Error '1'"));

    // Unknown VAN code: nothing is sent and the rotation is not told.
    Seen s2;
    // The record is cleared so that an empty record afterwards proves no approval call was made.
    pexa.record.clear();
    TAPPRODM unknown(context(s2, &api, nullptr, "NOPE"));
    Transaction t2;
    sale(t2);
    EXPECT_FALSE(unknown.Approve(t2));
    EXPECT_EQ(unknown.Reply(), "({'SUC':'01','MSG':'Invalid VAN Code !'})");
    EXPECT_EQ(pexa.record, "");
    EXPECT_EQ(s2.failures, 0);

    // The context reuses s2, and vanIdx 0 selects no VAN row.
    auto ctx = context(s2, &api, nullptr, "PEXA");
    ctx.vanIdx = 0;
    TAPPRODM noRow(ctx);
    Transaction t3;
    sale(t3);
    EXPECT_FALSE(noRow.Approve(t3));
    EXPECT_EQ(noRow.Reply(), "({'SUC':'01','MSG':'Check VAN or TID ! '})");

    // A value that would add an item is never sent, and its value never logged.
    Transaction t4;
    sale(t4);
    // ";S12=1" would add an item of its own. The module with no VAN row still answers with the
    // record error, so the record is checked before the VAN row. The log names the field "S09
    // (InputData)" but not its value.
    t4.S[send::InputData] = "9410;S12=1";
    EXPECT_FALSE(noRow.Approve(t4));
    EXPECT_EQ(noRow.Reply(), "({'SUC':'01','MSG':'Make Request Error! '})");
    EXPECT_EQ(pexa.record, "");
    EXPECT_NE(s2.allLogs().find("S09 (InputData)"), std::string::npos);
    EXPECT_EQ(s2.allLogs().find("9410"), std::string::npos);
}

TEST(Approve, BridgeAndRelayWithTheirAnswers)
{
    Seen seen;
    FakePexa pexa;
    const auto api = pexa.api();
    VanLibraries vans;
    // Installs the fake entry points in place of the loaded libraries.
    vans.SetForTest(&fakeBeroltas, &fakeQnt);

    // The same three checks run for each VAN code, with a new module each time but a shared
    // `seen`.
    for (const char* van : {"VEL", "QUENTR"}) {
        g_reply = "R07=0000;R12=77777777;";
        g_result = 0;
        g_status = "Good";
        TAPPRODM m(context(seen, &api, &vans, van));
        Transaction tx;
        sale(tx);
        ASSERT_TRUE(m.Approve(tx)) << van << m.Reply();
        // The fakes echo the telegram they were given, and it begins with the record text.
        EXPECT_EQ(g_sent.substr(0, 14), "S01=EX;S02=D1;") << van; // the fake telegram is the record
        EXPECT_EQ(tx.R[resp::ApprovalNo], "77777777") << van;

        // Four bytes back (8 hexadecimal characters) is too short to be an answer.
        g_reply = "R07=";
        Transaction shortAnswer;
        sale(shortAnswer);
        EXPECT_FALSE(m.Approve(shortAnswer));
        EXPECT_EQ(m.Reply(),
                  "({'SUC':'01','MSG':'" +
                      cp(std::string(van) == "VEL" ? "VEL 승인 모듈 ERR" : "QUENTOR 승인 모듈 ERR") + "'})");

        // A negative result carries the library's text.
        g_result = -2;
        g_status = "Server Connect Error";
        Transaction failed;
        sale(failed);
        EXPECT_FALSE(m.Approve(failed));
        EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'Server Connect Error'})");
    }
    // Each VAN code fails twice, once on the short answer and once on the negative result, so two
    // codes give 4 reported failures; the successful approvals add none.
    EXPECT_EQ(seen.failures, 4);

    // A length beyond the 4,096-byte receive area reads only the area.
    for (const char* van : {"VEL", "QUENTR"}) {
        g_result = 0;
        // 13 characters of prefix plus 4,083 'x' make exactly 4,096 bytes. The claimed 9999 goes
        // beyond that, yet only the area is read, and VanMessage holds the 4,083 characters.
        g_reply = "R07=0000;R22=" + std::string(4096 - 13, 'x');
        g_claimed = 9999;
        TAPPRODM m(context(seen, &api, &vans, van));
        Transaction tx;
        sale(tx);
        ASSERT_TRUE(m.Approve(tx)) << van;
        EXPECT_EQ(tx.R[resp::AnswerCode], "0000");
        EXPECT_EQ(tx.R[resp::VanMessage].size(), 4096u - 13) << van;
    }
    // Resets the claim so that later uses of the fakes report the true length.
    g_claimed = -1;
}

TEST(Approve, MissingLibraryIsAFailureReplyAndALogLine)
{
    Seen seen;
    FakePexa pexa;
    const auto api = pexa.api();
    VanLibraries vans;
    // This directory holds no libraries, so Load leaves both entry points null.
    const std::string empty = ::testing::TempDir() + "/no-libraries";
    vans.Load({empty, "", ""});
    EXPECT_EQ(vans.Beroltas(), nullptr);
    EXPECT_EQ(vans.QntApproval(), nullptr);
    for (const char* van : {"VEL", "QUENTR"}) {
        TAPPRODM m(context(seen, &api, &vans, van));
        Transaction tx;
        sale(tx);
        EXPECT_FALSE(m.Approve(tx));
        // Only the failure prefix of the reply is checked, because its message text is not fixed
        // here.
        EXPECT_EQ(m.Reply().substr(0, 20), "({'SUC':'01','MSG':'");
    }
    // Each missing library leaves a log line that names its file followed by ": ".
    EXPECT_NE(seen.allLogs().find("libvanbridge.so: "), std::string::npos) << seen.allLogs();
    EXPECT_NE(seen.allLogs().find("libvanrelay.so: "), std::string::npos) << seen.allLogs();
    EXPECT_EQ(seen.failures, 2);

    // No Pexa library at all.
    TAPPRODM none(context(seen, nullptr, &vans, "PEXA"));
    Transaction tx;
    sale(tx);
    // With no PexaApi at all, Approve returns false.
    EXPECT_FALSE(none.Approve(tx));
}

TEST(PreApprove, NestedAnswerSetsTheRecord)
{
    Seen seen;
    FakePexa pexa;
    // R22 holds a nested list whose items are separated by "#" instead of ";".
    pexa.answer = "R07=0000;R22=R01=D1#R02=D2#R03=ST#R04=B T#R05=@#R06=TOKEN#R07=CHIP#R08=Y;";
    const auto api = pexa.api();
    TAPPRODM m(context(seen, &api, nullptr, "PEXA"));
    Transaction tx;
    sale(tx);
    tx.S[send::Tid] = "1000000001";
    tx.S[send::InputData] = "8888123";
    tx.SignReq = false;
    ASSERT_TRUE(m.PreApprove(tx));
    // The pre-approval record carries S04 "ST", S06 "B T", S08 "B" and S12 "0", followed by the
    // TID and the input data, and it is sent in mode 3.
    EXPECT_EQ(pexa.record, "S01=EX;S02=D1;S04=ST;S06=B T;S08=B;S12=0;S05=1000000001;S09=8888123;");
    EXPECT_EQ(pexa.mode, 3);
    // The inner items are copied back into the transaction: R03 into PayKind, R04 into Field21,
    // R05 into InputType, R06 into InputData and R07 into ChipData. R08 "Y" sets SignReq.
    EXPECT_EQ(tx.S[send::TranCode], "D1");
    EXPECT_EQ(tx.S[send::PayKind], "ST");
    EXPECT_EQ(tx.S[send::Field21], "B T");
    EXPECT_EQ(tx.S[send::InputType], "@");
    EXPECT_EQ(tx.S[send::InputData], "TOKEN");
    EXPECT_EQ(tx.S[send::ChipData], "CHIP");
    EXPECT_TRUE(tx.SignReq);

    // A positive result is refused with a fixed barcode message. The negative result after it
    // returns the library's error text with its blanks trimmed.
    pexa.result = 1;
    EXPECT_FALSE(m.PreApprove(tx));
    EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'" + cp("간편결제 바코드를 확인해주세요") + "'})");
    pexa.result = -7;
    pexa.error = " Time Out ";
    EXPECT_FALSE(m.PreApprove(tx));
    EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'Time Out'})");

    // A decoded barcode that carries a separator never reaches the host.
    pexa.record.clear();
    // The check that catches this value also runs on the pre-approval path, so nothing is sent.
    tx.S[send::InputData] = "1;S12=99";
    EXPECT_FALSE(m.PreApprove(tx));
    EXPECT_EQ(pexa.record, "");
    EXPECT_EQ(m.Reply(), "({'SUC':'01','MSG':'Make Request Error! '})");
}

TEST(Settings, FlowSettingsFromTheAgentsSettings)
{
    config::SetupValues setup;
    setup.DSC_YN = "D";
    setup.NOCVM_YN = cp("서명");
    setup.QUICKPASS_YN = "Y";
    setup.SLIP_YN = "Y";
    setup.TIT_YN = "Y";
    setup.TIT_MOTOR_YN = "N";
    setup.ED907_YN = "Y";
    setup.TIT_MOUT_YN = "Y";
    // FlowSettingsOf copies each of these setup values into the flow settings unchanged.
    const FlowSettings f = FlowSettingsOf(setup);
    EXPECT_EQ(f.DSC_YN, "D");
    EXPECT_EQ(f.NOCVM_YN, cp("서명"));
    EXPECT_EQ(f.QUICKPASS_YN + f.SLIP_YN + f.TIT_YN + f.TIT_MOTOR_YN + f.ED907_YN + f.TIT_MOUT_YN, "YYYNYY");
}
