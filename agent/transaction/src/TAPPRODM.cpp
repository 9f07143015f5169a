/*
 * Finishes a payment's send record and carries it to the VAN that the row's code selects. Approve
 * wipes the previous answer, lets FinaliseRecord adjust the send fields and render the record
 * text, then sends it by one of three routes: the library's own Approval call, or a telegram made
 * by MessageSend, exchanged through the bridge or relay library and turned back into items by
 * MessageRecv. The observer hears Sending only while Approve has m_observed set, and Failed or
 * Answered only after such a Sending. m_reply always holds the reply for the latest call, and
 * telegrams, answers and buffers are wiped once used.
 */
#include "transaction/TAPPRODM.h"

#include "common/text.h"
#include "common/wipe.h"
#include "device/PexaLibrary.h"
#include "transaction/VanLibraries.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace transaction {

namespace reply {
std::string Failure(std::string_view message)
{
    // The message is escaped so that a library's error text stays one reply value.
    return "({'SUC':'01','MSG':'" + common::EscapeReplyValue(message) + "'})";
}
// The trailing spaces are part of each text as it is sent.
const char* const kMakeRequestError = "Make Request Error! ";
const char* const kCheckVanOrTid = "Check VAN or TID ! ";
const char* const kInvalidVanCode = "Invalid VAN Code !";
const char* const kApprovalOk = "Approval OK  ! ";
const char* const kSimplePayError = "SimplePay Approval Error";
} // namespace reply

FlowSettings FlowSettingsOf(const config::SetupValues& setup)
{
    FlowSettings f;
    f.DSC_YN = setup.DSC_YN;
    f.NOCVM_YN = setup.NOCVM_YN;
    f.QUICKPASS_YN = setup.QUICKPASS_YN;
    f.SLIP_YN = setup.SLIP_YN;
    f.TIT_YN = setup.TIT_YN;
    f.TIT_MOTOR_YN = setup.TIT_MOTOR_YN;
    f.ED907_YN = setup.ED907_YN;
    f.TIT_MOUT_YN = setup.TIT_MOUT_YN;
    return f;
}

VanRoute RouteOf(std::string_view vanCode)
{
    // Four VAN codes share the library route; any other code, empty included, gives None, which
    // makes Approve fail with the invalid-code reply.
    if (vanCode == "PEXA" || vanCode == "KSNET" || vanCode == "KOCES" || vanCode == "KFTC")
        return VanRoute::Pexa;
    if (vanCode == "VEL")
        return VanRoute::Bridge;
    if (vanCode == "QUENTR")
        return VanRoute::Relay;
    return VanRoute::None;
}

namespace {
// One byte more than the receive area, so the answer always has room for the terminator forced in
// viaTelegram; the raw answer kept on the transaction is capped at this size too.
constexpr size_t kAnswerBuffer = 4097;
constexpr size_t kReceiveBuffer = 4096;

// Korean literals of the source in the code page of every text the agent sends.
std::string cp(std::string_view utf8)
{
    return common::WideToAnsi(utf8);
}

bool startsWith(std::string_view s, std::string_view p)
{
    return s.substr(0, p.size()) == p;
}

std::string first(std::string_view s, size_t from, size_t count)
{
    // Empty when from is past the end, and substr clips the count: first("AB1234", 2, 2) is "12",
    // first("AB", 5, 2) is "".
    return from < s.size() ? std::string(s.substr(from, count)) : std::string();
}

// The text a library wrote into a buffer of `size` bytes, never past it.
std::string textIn(const std::vector<char>& buffer)
{
    // Stops at the first NUL, or at the buffer's end when the library wrote none.
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}
} // namespace

TAPPRODM::TAPPRODM(ApprovalContext ctx) : m_ctx(std::move(ctx)) {}
TAPPRODM::~TAPPRODM() = default;

void TAPPRODM::log(std::string name, std::vector<std::string> fields)
{
    if (m_ctx.log)
        m_ctx.log(LogEntry{std::move(name), std::move(fields)});
}

void TAPPRODM::post(int code, const std::string& text)
{
    if (m_ctx.post)
        m_ctx.post(code, text);
}

void TAPPRODM::sending(VanRoute route, std::string_view telegram)
{
    // Reports only during Approve and only with an observer; m_sent then tells Approve that Failed
    // or Answered must follow.
    if (!m_observed || !m_ctx.observer)
        return;
    m_ctx.observer->Sending(*m_observed, route, m_ctx.van, telegram);
    m_sent = true;
}

common::Expected<std::string> TAPPRODM::FinaliseRecord(Transaction& tx)
{
    auto& S = tx.S;
    const std::string& code = tx.Code;
    // 1. Message class.
    if (S[send::MsgClass].empty())
        S[send::MsgClass] = "EX";
    // 2. Codes sent under another code.
    if (code == "B3")
        S[send::TranCode] = "B1";
    else if (code == "B4")
        S[send::TranCode] = "B2";
    else if (code == "SH")
        S[send::TranCode] = "SB";
    else if (code == "SI")
        S[send::TranCode] = "SD";
    // 3. Entry mode.
    if (startsWith(S[send::Field21], "R"))
        S[send::EntryMode] = "D";
    // 4. Terminal id.
    const std::string& f11 = tx.Field(11);
    // A field 11 beginning "#T" overrides the row's terminal: "#T1234" sends "1234".
    S[send::Tid] = startsWith(f11, "#T") ? f11.substr(2) : m_ctx.van.TID;
    // 5. Cash-receipt cancellations carry no installment.
    if (code == "B2" || code == "B4")
        S[send::Installment].clear();
    // 6. Program identification.
    S[send::VersionTag] = "QV" + common::RemoveChar(m_ctx.settings.fileVersion, '.');
    S[send::SoftwareId] = m_ctx.settings.softwareId;
    // 7. Chip data turns a card code into its IC twin.
    std::string& s02 = S[send::TranCode];
    // For codes starting 'D' or 'P' the signature is trimmed; a 'D' code other than "D5" or "DA"
    // with more than five trimmed chip characters becomes its 'I' twin, so "D1" becomes "I1".
    if (startsWith(s02, "D") || startsWith(s02, "P")) {
        S[send::SignData] = common::Trim(S[send::SignData]);
        if (s02 != "D5" && s02 != "DA" && common::Trim(S[send::ChipData]).size() > 5 && s02.size() >= 2) {
            if (s02[0] == 'D')
                s02 = std::string("I") + s02[1];
            else if (s02[0] == 'd')
                s02 = std::string("i") + s02[1];
        }
    }
    // 8. ARQC marker.
    if (tx.Option(2) == 'Y')
        S[send::ExtraData] = "ARQC=1#" + tx.Field(19);
    // 9. Signature present.
    if (code != "J1" && code != "J4" && code != "J9")
        S[send::SignYn] = common::Trim(S[send::SignData]).empty() ? "N" : "Y";
    // 10. Point cards.
    const auto pointCard = [&] { return tx.Field(17).empty() ? std::string("C") : tx.Field(17); };
    // M1 takes field 17 as its input type, "C" when empty; M2 uses "T" once field 20 is set; M4
    // and M6 become "Q" unless already "T".
    if (code == "M1")
        S[send::InputType] = pointCard();
    else if (code == "M2")
        S[send::InputType] = tx.Field(20).empty() ? pointCard() : std::string("T");
    else if ((code == "M4" || code == "M6") && S[send::InputType] != "T")
        S[send::InputType] = "Q";
    // 11. Online data.
    const std::string& online = tx.Field(32);
    // Online data switches the class to "OL" and spreads its fixed-width parts over S33 onwards.
    if (!online.empty()) {
        S[send::MsgClass] = "OL";
        S[33] = first(online, 0, 2);
        S[34] = first(online, 2, 2);
        if (tx.Field(16) != "HC") {
            // Outside "HC" more than ten characters are needed: "AABBCCDDDDD" gives "AA", "BB",
            // "CC" and "DDDDD", while ten or fewer fails the whole record.
            if (online.size() <= 10)
                return common::unexpected("online data of " + std::to_string(online.size()) + " characters");
            S[35] = first(online, 4, 2);
            S[36] = first(online, 6, 5);
            // For point codes M1 to M4 the input moves to field 21 with kind "A", and the input
            // fields are cleared.
            if (code == "M1" || code == "M2" || code == "M3" || code == "M4") {
                S[20] = "A";
                S[21] = S[send::InputData];
                S[send::InputType].clear();
                S[send::InputData].clear();
            }
        } else {
            S[20] = "B";
            S[21] = tx.Field(33);
            S[40] = tx.Field(19);
        }
    }
    // 12. Voucher cards take terminal and kind from the card-prefix table.
    if (S[send::PayKind] == "VL") {
        if (m_ctx.settings.bins.empty()) {
            log("APPRODM", {"VALET DATA NULL!"});
            return common::unexpected("VALET DATA NULL!");
        }
        // The first six characters of the card number are matched against each non-empty BIN.
        const std::string prefix = tx.CardBin.substr(0, 6);
        const auto row =
            std::find_if(m_ctx.settings.bins.begin(), m_ctx.settings.bins.end(),
                         [&](const config::BinRow& r) { return !r.BIN.empty() && r.BIN == prefix; });
        if (row != m_ctx.settings.bins.end()) {
            const auto& tids = m_ctx.settings.registeredTids;
            // The row's terminal must be one of the shop's registered TIDs; a match sends that
            // terminal and kind with all three amounts at "0".
            if (std::find(tids.begin(), tids.end(), row->TID) == tids.end()) {
                log("APPRODM", {"Invalid TID!"});
                return common::unexpected("Invalid TID!");
            }
            S[send::Tid] = row->TID;
            S[send::PayKind] = row->CCD;
            S[send::Amount] = S[send::ServiceCharge] = S[send::Vat] = "0";
        } else {
            // An unknown prefix keeps the voucher with kind "40".
            S[send::PayKind] = "40";
        }
    } else if (startsWith(S[send::Field21], "Q") && startsWith(S[send::CardEntry], "C")) {
        S[send::PayKind] = "CU";
    }
    // 13. The record text.
    int field = 0;
    // MakeRecordText names the field that failed; only its name is logged since the value may be
    // card data.
    auto text = MakeRecordText(S, &field);
    if (!text && field > 0) {
        // The value itself is card or input data: only its field is named.
        log("APPRODM", {"Make Request Error! " + SendFieldName(field)});
    }
    return text;
}

TAPPRODM::Exchange TAPPRODM::viaPexa(int mode, const std::string& record)
{
    Exchange x;
    if (!m_ctx.pexa || !m_ctx.pexa->Approval) {
        x.error = "Pexa_Approval not available";
        log("APPRODM", {"Pexa_Approval not available"});
        return x;
    }
    sending(VanRoute::Pexa, {});
    // The port becomes 0 when unreadable, and the TCP flag is 1 only for TCP_YN "Y".
    x.result = m_ctx.pexa->Approval(mode, record, "", "", m_ctx.van.VAN_IP,
                                    common::StrToIntTrim(m_ctx.van.VAN_PORT, 0),
                                    m_ctx.van.TCP_YN == "Y" ? 1 : 0, x.answer, x.error, m_ctx.libraryFolder);
    return x;
}

TAPPRODM::Exchange TAPPRODM::viaTelegram(const std::string& record, bool bridge)
{
    Exchange x;
    const std::string shortText = cp(bridge ? "VEL 승인 모듈 ERR" : "QUENTOR 승인 모듈 ERR");
    const char* const where = bridge ? "APPRO.01" : "APPRO.02";
    const char* const what = bridge ? "VEL APPROVAL" : "QNT APPROVAL";
    // The library entry points first: without them nothing is converted.
    const BeroltasFn beroltas = m_ctx.vans ? m_ctx.vans->Beroltas() : nullptr;
    const QntApprovalFn qnt = m_ctx.vans ? m_ctx.vans->QntApproval() : nullptr;
    // Each route needs only its own entry point; a missing one logs the library file and reason,
    // and returns the short error with result left at its default.
    if (bridge ? !beroltas : !qnt) {
        const std::string why = !m_ctx.vans ? std::string("not loaded")
                                : bridge    ? m_ctx.vans->BridgeError()
                                            : m_ctx.vans->RelayError();
        log("APPRODM",
            {std::string(bridge ? VanLibraries::kBridgeFile : VanLibraries::kRelayFile) + ": " + why});
        x.error = shortText;
        return x;
    }
    if (!m_ctx.pexa || !m_ctx.pexa->MessageSend || !m_ctx.pexa->MessageRecv) {
        log("APPRODM", {"Pexa_MessageSend/Pexa_MessageRecv not available"});
        x.error = shortText;
        return x;
    }
    std::string hex, telegram;
    std::vector<char> receive(kReceiveBuffer, '\0'), message(kAnswerBuffer, '\0');
    try {
        // 1. The record as a VAN telegram.
        const int n = m_ctx.pexa->MessageSend(record, hex);
        if (n <= 0 || static_cast<size_t>(n) > hex.size()) {
            x.error = shortText;
        } else {
            hex.resize(static_cast<size_t>(n));
            telegram = common::HexToBytes(hex);
            common::WipeString(hex);
            const std::string host = m_ctx.van.VAN_IP;
            const int port = common::StrToIntTrim(m_ctx.van.VAN_PORT, 0);
            size_t received = 0;
            // 2. The exchange.
            sending(bridge ? VanRoute::Bridge : VanRoute::Relay, telegram);
            if (bridge) {
                // The bridge writes the answer length as up to four characters; the fifth byte is
                // forced to NUL and a negative or unreadable length counts as 0.
                char length[5] = {0, 0, 0, 0, 0};
                x.result = beroltas(1, telegram.data(), static_cast<int>(telegram.size()), "", 0, "", "", 1,
                                    receive.data(), message.data(), host.c_str(), port, 0, "", length);
                length[4] = '\0';
                received = static_cast<size_t>(std::max(0, common::StrToIntTrim(length, 0)));
            } else {
                x.result = qnt(telegram.data(), static_cast<int>(telegram.size()), receive.data(),
                               message.data(), host.c_str(), port, 0);
                // For the relay the result itself is the received byte count.
                received = static_cast<size_t>(std::max(0, x.result));
            }
            // The library's message is terminated even if it filled the buffer.
            message.back() = '\0';
            // 3. A negative result: the library wrote its error text.
            if (x.result < 0) {
                x.error = common::Trim(textIn(message));
                if (x.error.empty())
                    x.error = shortText; // a failure always names itself
            } else {
                // 4. The answer back into items, read only within the receive area.
                hex =
                    common::BytesToHex(std::string_view(receive.data(), std::min(received, receive.size())));
                // Fewer than ten hex characters (under five bytes) or a failing MessageRecv count
                // as a failure; success is normalised to 0.
                if (hex.size() < 10 || m_ctx.pexa->MessageRecv(hex, x.answer) < 0) {
                    x.result = -1;
                    x.error = shortText;
                } else {
                    x.result = 0;
                }
            }
        }
    } catch (const std::exception& e) {
        // A thrown exception is logged under its route's tag and turns into the short error.
        log(std::string("Except ") + where, {what, e.what()});
        x.result = -1;
        x.error = shortText;
    }
    // 5. Telegrams do not outlive the exchange.
    common::WipeString(telegram);
    common::WipeString(hex);
    common::WipeBuffer(receive.data(), receive.size());
    common::WipeBuffer(message.data(), message.size());
    return x;
}

TAPPRODM::Exchange TAPPRODM::viaBridge(const std::string& record)
{
    return viaTelegram(record, true);
}

TAPPRODM::Exchange TAPPRODM::viaRelay(const std::string& record)
{
    return viaTelegram(record, false);
}

bool TAPPRODM::Approve(Transaction& tx)
{
    // 1.
    common::WipeString(tx.S[50]);
    for (auto& r : tx.R)
        common::WipeString(r);
    // 2.
    auto record = FinaliseRecord(tx);
    if (!record) {
        m_reply = reply::Failure(reply::kMakeRequestError);
        return false;
    }
    // The record text is wiped when Approve leaves, on every path.
    common::WipeGuard wipeRecord(*record);
    // 3.
    if (m_ctx.vanIdx == 0) {
        m_reply = reply::Failure(reply::kCheckVanOrTid);
        return false;
    }
    // 4.
    m_reply = reply::Failure(reply::kInvalidVanCode);
    post(1006, cp("신용승인 요청"));
    // 5.
    Exchange x;
    m_observed = &tx;
    m_sent = false;
    struct Unobserve
    {
        const Transaction*& observed;
        ~Unobserve() { observed = nullptr; }
    } unobserve{m_observed};
    const VanRoute route = RouteOf(m_ctx.van.VAN);
    switch (route) {
    case VanRoute::Pexa:
        // Mode 6 is used only for the library's own VAN code with an online message; every other
        // route to it uses 3.
        x = viaPexa(m_ctx.van.VAN == "PEXA" && tx.S[send::MsgClass] == "OL" ? 6 : 3, *record);
        break;
    case VanRoute::Bridge:
        x = viaBridge(*record);
        break;
    case VanRoute::Relay:
        x = viaRelay(*record);
        break;
    case VanRoute::None:
        return false;
    }
    // 6.
    common::WipeString(tx.RawAnswer);
    // The raw answer is kept whatever the outcome, capped at kAnswerBuffer characters.
    tx.RawAnswer = x.answer.substr(0, kAnswerBuffer);
    // 7.
    if (x.result < 0) {
        const std::string e = common::Trim(x.error);
        // m_sent is only set with an observer present, so the observer is valid here.
        if (m_sent)
            m_ctx.observer->Failed(tx, route, x.result, e);
        post(1007, cp("신용승인 실패") + e);
        m_reply = reply::Failure(e);
        // reportFailure runs after the reply is set, on every failed exchange.
        if (m_ctx.reportFailure)
            m_ctx.reportFailure();
        common::WipeString(x.answer);
        return false;
    }
    // 8.
    post(1008, cp("신용승인 완료"));
    m_reply = "({'SUC':'00','MSG':'" + std::string(reply::kApprovalOk) + "'})";
    // The answer items land in tx.R, from which the flow later reads the answer code and approval
    // number.
    ParseAnswer(x.answer, tx.R);
    common::WipeString(x.answer);
    if (m_sent)
        m_ctx.observer->Answered(tx);
    return true;
}

bool TAPPRODM::PreApprove(Transaction& tx)
{
    m_reply = reply::Failure(reply::kSimplePayError);
    const std::string& tid = tx.S[send::Tid];
    const std::string& barcode = tx.S[send::InputData];
    // The barcode may come "$"-decoded from the POS: it must stay one item.
    if (!IsSafeItemValue(tid) || !IsSafeItemValue(barcode)) {
        log("APPRODM",
            {"Make Request Error! " + SendFieldName(IsSafeItemValue(tid) ? send::InputData : send::Tid)});
        m_reply = reply::Failure(reply::kMakeRequestError);
        return false;
    }
    // A fixed inquiry record around the terminal and barcode, always sent with mode 3.
    std::string record = "S01=EX;S02=D1;S04=ST;S06=B T;S08=B;S12=0;S05=" + tid + ";" + "S09=" + barcode + ";";
    Exchange x = viaPexa(3, record);
    common::WipeString(record);
    // A positive result means the barcode was refused, a negative one is a library error with its
    // own text, and only 0 goes on.
    if (x.result > 0) {
        m_reply = "({'SUC':'01','MSG':'" + cp("간편결제 바코드를 확인해주세요") + "'})";
        common::WipeString(x.answer);
        return false;
    }
    if (x.result < 0) {
        m_reply = reply::Failure(common::Trim(x.error));
        common::WipeString(x.answer);
        return false;
    }
    PreApprovalAnswer a = ParsePreApproval(x.answer);
    common::WipeString(x.answer);
    auto& S = tx.S;
    // A transaction code with '1' second takes inner item 1, any other takes item 2; the next
    // items fill kind, entry, input type, input and chip data.
    S[send::TranCode] =
        S[send::TranCode].size() >= 2 && S[send::TranCode][1] == '1' ? a.inner[1] : a.inner[2];
    S[send::PayKind] = a.inner[3];
    S[send::Field21] = a.inner[4];
    S[send::InputType] = a.inner[5];
    S[send::InputData] = a.inner[6];
    S[send::ChipData] = a.inner[7];
    tx.SignReq = a.inner[8] == "Y";
    // Every parsed item is wiped once copied into the send record.
    for (auto& v : a.outer)
        common::WipeString(v);
    for (auto& v : a.inner)
        common::WipeString(v);
    return true;
}

common::Expected<std::string> TAPPRODM::DownShop(const std::string& businessNo, const std::string& terminalNo,
                                                 const std::string& vendorCode, const std::string& phone,
                                                 const std::string& host, int port)
{
    if (!m_ctx.pexa || !m_ctx.pexa->DownShopInfo) {
        log("APPRODM", {"Pexa_DownShopInfo not available"});
        return common::unexpected("Pexa_DownShopInfo not available");
    }
    std::string result;
    // The second argument is always "02"; the trimmed result text is returned on 0 and becomes the
    // error text otherwise.
    const int n =
        m_ctx.pexa->DownShopInfo(businessNo, "02", terminalNo, vendorCode, phone, host, port, result);
    result = common::Trim(result);
    if (n != 0)
        return common::unexpected(result);
    return result;
}

} // namespace transaction
