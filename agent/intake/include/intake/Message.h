#pragma once
// The request and reply texts the POS exchanges with the agent. A request is
// "REQ=" + a two-character code + fields separated by "^"; a reply is
// "({" + 'key':'value' pairs + "})". All texts are CP949 byte strings.
// Everything here is a pure function of its input.

#include <array>
#include <string>
#include <string_view>

namespace intake {

enum class Family {
    None,        // no family: "Wrong Request Message !"
    RealTime,    // answered by the socket server itself
    Device,      // device and utility commands of the dispatcher
    Transaction, // approval flows
};

// Every request code once: code, family, accepted by the dispatcher.
// "PR", "KP" and "KB" are real-time commands the dispatcher accepts as well.
#define INTAKE_REQUEST_CODES(X)                                                                              \
    X(GV, RealTime, false)                                                                                   \
    X(GT, RealTime, false)                                                                                   \
    X(ST, RealTime, false)                                                                                   \
    X(SD, RealTime, false)                                                                                   \
    X(SG, RealTime, false)                                                                                   \
    X(BM, RealTime, false)                                                                                   \
    X(KP, RealTime, true)                                                                                    \
    X(CB, RealTime, false)                                                                                   \
    X(KB, RealTime, true)                                                                                    \
    X(LA, RealTime, false)                                                                                   \
    X(LR, RealTime, false)                                                                                   \
    X(PR, RealTime, true)                                                                                    \
    X(CC, RealTime, false)                                                                                   \
    X(RL, RealTime, false)                                                                                   \
    X(CK, Device, true)                                                                                      \
    X(CM, Device, true)                                                                                      \
    X(CR, Device, true)                                                                                      \
    X(EP, Device, true)                                                                                      \
    X(CS, Device, true)                                                                                      \
    X(EJ, Device, true)                                                                                      \
    X(RC, Device, true)                                                                                      \
    X(CD, Device, true)                                                                                      \
    X(FR, Device, true)                                                                                      \
    X(SR, Device, true)                                                                                      \
    X(CI, Device, true)                                                                                      \
    X(SB, Device, true)                                                                                      \
    X(CN, Device, true)                                                                                      \
    X(D1, Transaction, true)                                                                                 \
    X(D2, Transaction, true)                                                                                 \
    X(D4, Transaction, true)                                                                                 \
    X(D5, Transaction, true)                                                                                 \
    X(DA, Transaction, true)                                                                                 \
    X(B1, Transaction, true)                                                                                 \
    X(B2, Transaction, true)                                                                                 \
    X(B3, Transaction, true)                                                                                 \
    X(B4, Transaction, true)                                                                                 \
    X(C1, Transaction, true)                                                                                 \
    X(M1, Transaction, true)                                                                                 \
    X(M2, Transaction, true)                                                                                 \
    X(M3, Transaction, true)                                                                                 \
    X(M4, Transaction, true)                                                                                 \
    X(M5, Transaction, true)                                                                                 \
    X(M6, Transaction, true)                                                                                 \
    X(M8, Transaction, true)                                                                                 \
    X(U1, Transaction, true)                                                                                 \
    X(U2, Transaction, true)                                                                                 \
    X(U4, Transaction, true)                                                                                 \
    X(J1, Transaction, true)                                                                                 \
    X(J4, Transaction, true)                                                                                 \
    X(J9, Transaction, true)                                                                                 \
    X(JB, Transaction, true)                                                                                 \
    X(P1, Transaction, true)                                                                                 \
    X(P4, Transaction, true)                                                                                 \
    X(P8, Transaction, true)                                                                                 \
    X(TR, Transaction, true)                                                                                 \
    X(S1, Transaction, true)                                                                                 \
    X(S2, Transaction, true)                                                                                 \
    X(S7, Transaction, true)                                                                                 \
    X(S8, Transaction, true)                                                                                 \
    X(SA, Transaction, true)                                                                                 \
    X(SH, Transaction, true)                                                                                 \
    X(SC, Transaction, true)                                                                                 \
    X(SI, Transaction, true)                                                                                 \
    X(A4, Transaction, true)                                                                                 \
    X(Z1, Transaction, true)                                                                                 \
    X(Z2, Transaction, true)

Family CodeFamily(std::string_view code);
// One of the codes the dispatcher takes (the others get "Wrong Request Message !").
bool IsDispatcherCode(std::string_view code);

// True when the text begins "REQ=" (upper case).
bool IsRequestText(std::string_view text);
// Everything after the first "=" (empty when there is none).
std::string RequestBody(std::string_view text);
// The first two characters of the body.
std::string RequestCode(std::string_view text);

// Fields 1..36 of a request body ([0] unused), cut at "^" one after another,
// each trimmed of blanks and control characters at both ends. Field 1 is the
// code token; reading past the last field gives empty fields.
using RequestFields = std::array<std::string, 37>;
RequestFields CutRequestFields(std::string_view body);

// The signature key of "SD"/"SG": the 32 characters after "&SEED=" anywhere in
// the text (fewer when the text ends first; empty when absent).
std::string SeedKey(std::string_view text);
// The "SD" payload: "$1D4750" + key in hexadecimal + 40 characters "20" +
// the number of signature bytes as 4 digits + the stored hexadecimal text.
std::string SignatureRecord(std::string_view key, std::string_view storedHex);

// ({'SUC':'<suc>','MSG':'<msg>'})
std::string MsgReply(std::string_view suc, std::string_view msg);
std::string VersionReply(std::string_view version);
std::string TidReply(std::string_view tid);
// The "LR" record kept for the HTTP path: ({'TRN':'<key>',' + the reply from
// its first "SUC" on (the whole reply when it has none).
std::string RecvRecord(std::string_view key, std::string_view reply);

// The reply as a log line may show it: the payload of "SD" and "SG" replies
// and the terminal data of "CR" replies (RDATA, RHEXDATA after its "$")
// become "*" per character, the card number RQ04 keeps its first 6
// characters, and any other run of 13 to 19 digits keeps its first 6.
std::string MaskReplyForLog(std::string_view reply, std::string_view code);

// Fixed reply texts.
namespace reply {
inline constexpr std::string_view kCheckRequest = "({'SUC':'01','MSG':'Check Request Message !'})";
inline constexpr std::string_view kWrongRequest = "({'SUC':'01','MSG':'Wrong Request Message !'})";
inline constexpr std::string_view kAllreadyWorking = "({'SUC':'01','MSG':'Allready Working !'})";
inline constexpr std::string_view kNotTid = "({'SUC':'01','MSG':'NOT TID SETTING'})";
inline constexpr std::string_view kSetupOk = "({'SUC':'00','MSG':'Setup OK !'})";
inline constexpr std::string_view kNoSignData = "({'SUC':'00','MSG':'There is no Sign Data ! '})";
inline constexpr std::string_view kInvalidSignData = "({'SUC':'01','MSG':'INVALID SIGN DATA !'})";
inline constexpr std::string_view kSaveBmp = "({'SUC':'00','MSG':'SUCCESS SAVE BMP'})";
inline constexpr std::string_view kBinOk = "({'SUC':'00','MSG':'PEXA BIN DOWNLOAD SUCCESS !'})";
inline constexpr std::string_view kBinFormat = "({'SUC':'01','MSG':'PEXA BIN FORMAT ERROR !'})";
inline constexpr std::string_view kNoHistory = "({'SUC':'01','MSG':'No Transaction history'})";
inline constexpr std::string_view kNoRecvHistory = "({'TRN':'','SUC':'01','MSG':'No Transaction history'})";
inline constexpr std::string_view kReprint = "({'SUC':'00','MSG':'Request Reprint !'})";
inline constexpr std::string_view kCancel = "({'SUC':'00','MSG':'Request Cancel '})";
inline constexpr std::string_view kReload = "({'SUC':'00','MSG':'Shop Info Reload '})";
inline constexpr std::string_view kBonusCard = "({'SUC':'01','MSG':'Check the BonusCardNumber'})";
inline constexpr std::string_view kNoTranNumber = "({'SUC':'01','MSG':'No transaction number'})";
inline constexpr std::string_view kTranNumberExists =
    "({'SUC':'01','MSG':'This transaction number exists '})";
inline constexpr std::string_view kNoVanInfo = "({'SUC':'01','MSG':'not Found VAN Info '})";
inline constexpr std::string_view kNoVanIdx = "({'SUC':'01','MSG':'not Found VAN Info IDX'})";
inline constexpr std::string_view kRemoteClient = "({'SUC':'01','MSG':'Remote Client Can not Connect! '})";
inline constexpr std::string_view kSockTimeout = "({'SUC':'01','MSG':'OrvantisR Sock Timeout !'})";
inline constexpr std::string_view kHttpEmpty = "This Program is Pexa Card Approval Service !!";
inline constexpr std::string_view kHttpInvalid = "Invalid Request !";
} // namespace reply

} // namespace intake
