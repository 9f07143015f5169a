// The exported entry points: key-value approval, telegram approval, terminal check.
#define VANBRIDGE_BUILDING 1
#include "vanbridge/vanbridge.h"

#include "vb_exchange.h"
#include "vb_fault.h"
#include "vb_ini.h"
#include "vb_log.h"
#include "vb_record.h"
#include "vb_settings.h"
#include "vb_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vb {
namespace {

// ".\VEL_TR.ini", section "환경설정", key "거래일련번호", in CP949.
constexpr const char kSerialSection[] = "\xC8\xAF\xB0\xE6\xBC\xB3\xC1\xA4";
constexpr const char kSerialKey[] = "\xB0\xC5\xB7\xA1\xC0\xCF\xB7\xC3\xB9\xF8\xC8\xA3";

// Result messages of the telegram approval, CP949.
constexpr const char kMsgOk[] = // 정상적으로 응답전문 수신
    "\xC1\xA4\xBB\xF3\xC0\xFB\xC0\xB8\xB7\xCE \xC0\xC0\xB4\xE4\xC0\xFC\xB9\xAE \xBC\xF6\xBD\xC5";
constexpr const char kMsgFailed[] = // 접속 후 비정상 종료
    "\xC1\xA2\xBC\xD3 \xC8\xC4 \xBA\xF1\xC1\xA4\xBB\xF3 \xC1\xBE\xB7\xE1";
constexpr const char kMsgNoConnection[] = // 네트워크 오류 VEL서버 접속 실패
    "\xB3\xD7\xC6\xAE\xBF\xF6\xC5\xA9 \xBF\xC0\xB7\xF9 VEL\xBC\xAD\xB9\xF6 \xC1\xA2\xBC\xD3 \xBD\xC7\xC6\xD0";
constexpr const char kMsgNotCancelled[] = // Timeout발생 후 DLL에서 자동 망상 비대상
    "Timeout\xB9\xDF\xBB\xFD \xC8\xC4 DLL\xBF\xA1\xBC\xAD \xC0\xDA\xB5\xBF \xB8\xC1\xBB\xF3 "
    "\xBA\xF1\xB4\xEB\xBB\xF3";
constexpr const char kMsgCancelFailed[] = // Timeout발생 후 DLL에서 자동 망상 처리가 Timeout 됨
    "Timeout\xB9\xDF\xBB\xFD \xC8\xC4 DLL\xBF\xA1\xBC\xAD \xC0\xDA\xB5\xBF \xB8\xC1\xBB\xF3 "
    "\xC3\xB3\xB8\xAE\xB0\xA1 Timeout \xB5\xCA";
constexpr const char kMsgCancelled[] = // Timeout발생 후 DLL에서 자동 망상 처리 됨
    "Timeout\xB9\xDF\xBB\xFD \xC8\xC4 DLL\xBF\xA1\xBC\xAD \xC0\xDA\xB5\xBF \xB8\xC1\xBB\xF3 "
    "\xC3\xB3\xB8\xAE \xB5\xCA";

const char* orEmpty(const char* s)
{
    return s ? s : "";
}

// Maps a telegram result to its CP949 message. A code without a message gives nullptr, and the
// caller's message buffer is then left untouched.
const char* resultMessage(int result)
{
    switch (result) {
    case 0:
        return kMsgOk;
    case -1:
        return kMsgFailed;
    case -23:
        return kMsgNoConnection;
    case -97:
        return kMsgNotCancelled;
    case -98:
        return kMsgCancelFailed;
    case -99:
        return kMsgCancelled;
    default:
        return nullptr;
    }
}

// The next serial number of the key-value approval. A record whose characters
// 2-3 are "R2" reuses the previous number and leaves the file as it is.
int takeSerial(bool reuse)
{
    // Only the first four stored characters count. A missing or empty value writes "1" and uses 1.
    // A stored 42 returns 42 and stores 43. A stored 9999 or more wraps to 1 and stores 2. With
    // reuse, a stored 43 returns 42, the number of the previous request, and nothing is written.
    const std::string path = inWorkDir(kSerialFileName);
    std::optional<std::string> stored = iniRead(path, kSerialSection, kSerialKey);
    std::string digits = stored ? stored->substr(0, 4) : std::string();
    int value;
    if (digits.empty()) {
        iniWrite(path, kSerialSection, kSerialKey, "1");
        value = 1;
    } else {
        value = std::atoi(digits.c_str());
    }
    if (value >= 9999)
        value = 1;
    if (reuse)
        return value - 1;
    // Not being able to store the next number changes nothing for this call.
    iniWrite(path, kSerialSection, kSerialKey, std::to_string(value + 1));
    return value;
}

// needSign also requires the signing values. On failure the missing key is logged, and the caller
// answers -23 without connecting.
bool loadValues(bool needSign, DeploymentValues& values)
{
    const std::string path = inWorkDir(kSettingsFileName);
    std::string missing;
    if (loadDeploymentValues(path, needSign, values, missing))
        return true;
    logSettingsError("[SET  ][missing or malformed value [VEL] " + missing + " in " + path +
                     "; nothing was sent]");
    return false;
}

// Relative signature file names are looked up in the library's folder.
std::string signaturePath(std::string_view name)
{
    return inWorkDir(name);
}

// ---- key-value approval ----------------------------------------------------

struct KeyValueCall
{
    int reqKind;
    char* record;
    int sendLen;
    const char* signText;
    const char* s31Text;
    char* reply;
    const char* host;
    int port;
    const char* option;
    // The last value any stage stored; runEntry returns it even when the fault guard cuts the body
    // short.
    volatile int result = 0;
};

// An option starting with LOTB or LGFB names a bitmap: the next four digits give the name's
// length. For example, "LOTB0008sig1.bmp" gives n = 8 and the name "sig1.bmp" in the work folder.
// n ≤ 0 gives an empty name. Without such an option, a non-empty S30 item selects sign.bmp.
SignSource keyValueSignature(std::string_view record, std::string_view option)
{
    SignSource s;
    if (option.substr(0, 4) == "LOTB" || option.substr(0, 4) == "LGFB") {
        const std::string digits(option.substr(4, 4));
        const int n = std::atoi(digits.c_str());
        const std::string_view rest = option.size() > 8 ? option.substr(8) : std::string_view();
        s.kind = SignSource::BitmapFile;
        s.path = signaturePath(rest.substr(0, n > 0 ? static_cast<size_t>(n) : 0));
    } else if (!readItem(record, "S30").empty()) {
        s.kind = SignSource::BitmapFile;
        s.path = signaturePath("sign.bmp");
    }
    return s;
}

// The built record may carry the caller's bytes past a zero; only the text before the first zero
// is searched.
bool containsInlineSignature(const SecureString& request)
{
    // The text up to the first zero byte, as the request is a C text for this test.
    return std::string_view(request.c_str()).find("S30=$") != std::string_view::npos;
}

// Logs the masked input, chooses the signature and loads the deployment values. It then builds the
// request in the shared workspace as the serial item, the caller's sendLen bytes, and the optional
// S30 and S31 items. After the exchange it tries an automatic cancellation on failure, copies the
// reply out and overwrites the secrets.
void keyValueBody(void* arg)
{
    KeyValueCall& c = *static_cast<KeyValueCall*>(arg);
    Workspace& ws = workspace();
    const std::string_view record = orEmpty(c.record);
    appendLine(ws.logRequest, "[IN   ][REQTYPE:%d][%s]", c.reqKind, maskRecord(record).c_str());
    appendLine(ws.logConnection, "[IP   ][%s][%d]", orEmpty(c.host), c.port);
    faultPoint(FaultStage::Entered);

    const SignSource sign = keyValueSignature(record, orEmpty(c.option));
    DeploymentValues values;
    if (!loadValues(sign.kind != SignSource::None, values)) {
        c.result = kResultNoConnection;
        return;
    }

    // Characters 2-3 of "R2" mark a cancellation, which reuses the previous serial number.
    const bool reuse = record.size() >= 3 && record[1] == 'R' && record[2] == '2';
    const int serial = takeSerial(reuse);
    char s00[32];
    // %06d pads, so serial 42 becomes "S00=000042;".
    std::snprintf(s00, sizeof s00, "S00=%06d;", serial);
    ws.record.assign(s00);
    // Copied as raw bytes, zero bytes included, exactly sendLen of them.
    if (c.record && c.sendLen > 0)
        ws.record.append(c.record, static_cast<size_t>(c.sendLen));
    const std::string_view signText = orEmpty(c.signText), s31 = orEmpty(c.s31Text);
    if (!signText.empty()) {
        appendLine(ws.logConnection, "[SIGN ][LEN:%d]", static_cast<int>(signText.size()));
        ws.record.append("S30=$").append(signText.data(), signText.size()).append(";");
    }
    if (!s31.empty())
        ws.record.append("S31=").append(s31.data(), s31.size()).append(";");

    ExchangeRequest req;
    req.host = c.host;
    req.port = c.port;
    req.plain = reinterpret_cast<const uint8_t*>(ws.record.data());
    req.plainLen = ws.record.size();
    req.phaseTimeoutMs = kKeyValuePhaseMs;
    req.telegram = false;
    req.headerSA = containsInlineSignature(ws.record);
    req.sign = sign;
    req.values = &values;
    ExchangeReply reply;
    int result = runExchange(req, ws, reply);
    c.result = result;
    faultPoint(FaultStage::ExchangeDone);

    bool clearApproval = false;
    // Only a failure after connecting triggers a cancellation; -23 is returned unchanged.
    if (result == kResultFailed) {
        // Automatic network cancellation of what may have reached the host.
        const std::string_view code = readItem(record, "S02");
        if (code == "D1" || code == "I1" || code == "B1" || code == "M5") {
            const char* cancel = "R2";
            if (code == "B1")
                cancel = "H4";
            else if (code == "M5" && readItem(record, "S04") == "KT")
                cancel = "M6";
            // S02 is rewritten inside the already built record, so the serial number and all other
            // items are resent as they were. The bitmap signature is dropped from the resend.
            setItem(ws.record, "S02", cancel);
            req.plain = reinterpret_cast<const uint8_t*>(ws.record.data());
            req.plainLen = ws.record.size();
            req.headerSA = containsInlineSignature(ws.record);
            req.sign = SignSource{};
            result = runExchange(req, ws, reply) == kResultOk ? 99 : 98;
            clearApproval = result == 99;
        } else {
            result = 97;
        }
        c.result = result;
    }

    // The reply is cut at its first zero byte, and memcpy adds no terminator, which is why the
    // caller must clear reply first.
    SecureString answer(reinterpret_cast<const char*>(ws.recv),
                        ::strnlen(reinterpret_cast<const char*>(ws.recv), ws.recvLen));
    // After a completed cancellation, only R12 of the returned reply is emptied.
    if (clearApproval)
        setItem(answer, "R12", "");
    if (c.reply)
        std::memcpy(c.reply, answer.data(), answer.size());
    appendLine(ws.logRequest, "[OUT  ][%s]", maskRecord(answer).c_str());
    appendLine(ws.logRequest, "[reVal][%d]\r\n", result);
    scrubText(answer);
    scrub(&values, sizeof values);
}

// ---- telegram approval -----------------------------------------------------

enum class Build { Beroltas, Corvinta, Mirelo, Sunvale };

struct TelegramCall
{
    Build build;
    char* telegram;
    int telegramLen;
    const char* signKind;
    int signLen;
    const char* signData;
    char* reply;
    char* message;
    const char* host;
    int port;
    char* replyLen;
    volatile int result = 0;
};

// Counts 0x1C separators in the received bytes. With 12 of them, the bytes before the tenth are
// logged; with 9, nothing is logged.
void logBeroltasReply(Workspace& ws)
{
    // The reply up to its tenth field separator; nothing when it has fewer.
    int seen = 0;
    for (size_t i = 0; i < ws.recvLen; ++i) {
        if (ws.recv[i] == 0x1C && ++seen == 10) {
            appendLine(ws.logRequest, "[RES[%d](FS%d)][%s]", 2, 10,
                       maskTelegram(std::string_view(reinterpret_cast<const char*>(ws.recv), i)).c_str());
            return;
        }
    }
}

void telegramBody(void* arg)
{
    TelegramCall& c = *static_cast<TelegramCall*>(arg);
    Workspace& ws = workspace();
    appendLine(ws.logConnection, "[IP   ][%s][%d]", orEmpty(c.host), c.port);
    const size_t textLen = c.telegram ? std::strlen(c.telegram) : 0;
    // How many leading telegram characters go to the request log: 22, 56, or 43 for the two
    // remaining builds.
    const int shown = c.build == Build::Beroltas ? 22 : c.build == Build::Corvinta ? 56 : 43;
    const std::string_view head(orEmpty(c.telegram), std::min(textLen, static_cast<size_t>(shown)));
    appendLine(ws.logRequest, "[REQ(%d)][%s]", shown, maskTelegram(head).c_str());
    faultPoint(FaultStage::Entered);

    SignSource sign;
    const std::string_view kind = orEmpty(c.signKind);
    // Either kind needs a positive signLen. "B" names a file found like other signature files; "K"
    // passes signLen bytes of signData as they are. Any other kind sends no signature.
    if (c.signLen > 0 && kind == "B") {
        sign.kind = SignSource::BitmapFile;
        sign.path = signaturePath(orEmpty(c.signData));
    } else if (c.signLen > 0 && kind == "K") {
        sign.kind = SignSource::Block;
        sign.data = reinterpret_cast<const uint8_t*>(c.signData);
        sign.len = static_cast<size_t>(c.signLen);
    }

    DeploymentValues values;
    int result;
    // Only a bitmap signature needs the signing deployment values.
    if (!loadValues(sign.kind == SignSource::BitmapFile, values)) {
        result = kResultNoConnection;
    } else {
        ExchangeRequest req;
        req.host = c.host;
        req.port = c.port;
        req.plain = reinterpret_cast<const uint8_t*>(orEmpty(c.telegram));
        // Build::Beroltas sends exactly telegramLen bytes, a negative length counting as 0. The
        // other builds send the text up to its zero.
        req.plainLen = c.build == Build::Beroltas ? static_cast<size_t>(std::max(c.telegramLen, 0)) : textLen;
        req.phaseTimeoutMs = kTelegramPhaseMs;
        req.telegram = true;
        req.headerSA = sign.kind != SignSource::None;
        req.sign = sign;
        req.values = &values;
        ExchangeReply reply;
        result = runExchange(req, ws, reply);
        c.result = result;
        faultPoint(FaultStage::ExchangeDone);

        if (c.build == Build::Beroltas && result == kResultFailed) {
            // Automatic network cancellation: the same telegram marked "R" at
            // byte 13. A telegram too short to carry the mark is not eligible.
            const bool eligible = textLen >= 14 && ((c.telegram[11] == 'I' && c.telegram[12] == '1') ||
                                                    (c.telegram[11] == 'D' && c.telegram[12] == '1'));
            if (eligible) {
                // Changes the caller's telegram in place before the resend, whose length is then
                // taken from the text up to its zero, not from telegramLen.
                c.telegram[13] = 'R';
                req.plainLen = std::strlen(c.telegram);
                req.headerSA = false;
                req.sign = SignSource{};
                result = runExchange(req, ws, reply) == kResultOk ? -99 : -98;
            } else {
                result = -97;
            }
            c.result = result;
        }
        // ws.recvLen raw bytes are copied with no terminator added.
        if (c.reply)
            std::memcpy(c.reply, ws.recv, ws.recvLen);
        // The four length digits and their zero are written only for a framed reply.
        if (reply.framed && c.replyLen)
            std::memcpy(c.replyLen, reply.lenDigits, sizeof reply.lenDigits);
    }
    // Stored again so the -23 path, which skips the exchange, also reaches runEntry.
    c.result = result;
    // The message is copied with its terminating zero.
    if (const char* msg = resultMessage(result); msg && c.message)
        std::memcpy(c.message, msg, std::strlen(msg) + 1);

    if (c.build == Build::Beroltas)
        logBeroltasReply(ws);
    else
        appendLine(
            ws.logRequest, "[OUT  ][%s]",
            maskTelegram(std::string_view(reinterpret_cast<const char*>(ws.recv),
                                          ::strnlen(reinterpret_cast<const char*>(ws.recv), ws.recvLen)))
                .c_str());
    appendLine(ws.logRequest, "[reVal][%d]\r\n", result);
    scrub(&values, sizeof values);
}

// ---- common frame of every entry point ---------------------------------------

int runEntry(void (*body)(void*), void* call, volatile int* result, char* callerRequest)
{
    // One mutex for every entry point: an overlapping call waits. The workspace it guards is
    // shared by all calls.
    std::lock_guard<std::mutex> lock(apiMutex());
    Workspace& ws = workspace();
    FaultInfo info;
    // A fault inside the body is caught and logged, and the call still returns the last result the
    // body stored.
    if (!runFaultGuarded(body, call, info)) {
        appendLine(ws.logConnection, "Caught a try exception with SE_Exception. ErrorCode : %x, Eip : %p\n",
                   info.code, reinterpret_cast<void*>(info.address));
    }
    flushLog(ws);
    // After the log is flushed, the workspace and then the caller's request text, over its string
    // length, are overwritten. This happens on every path, a caught fault included.
    scrubWorkspace(ws);
    if (callerRequest)
        scrub(callerRequest, std::strlen(callerRequest));
    return *result;
}

int keyValueApproval(int reqKind, char* record, int sendLen, const char* signText, const char* s31Text,
                     char* reply, const char* hostIp, int hostPort, const char* signOption)
{
    KeyValueCall c{reqKind, record, sendLen, signText, s31Text, reply, hostIp, hostPort, signOption};
    return runEntry(keyValueBody, &c, &c.result, record);
}

int telegramApproval(Build build, char* telegram, int telegramLen, const char* signKind, int signLen,
                     const char* signData, char* reply, char* message, const char* hostIp, int hostPort,
                     char* replyLen)
{
    TelegramCall c{build, telegram, telegramLen, signKind, signLen, signData,
                   reply, message,  hostIp,      hostPort, replyLen};
    return runEntry(telegramBody, &c, &c.result, telegram);
}

int checkTid(const char* hostIp, int hostPort, const char* s05, const char* s09)
{
    // The record is sent as 170 bytes of a zero-filled area: a shorter one goes
    // with trailing zero bytes, a longer one is cut.
    char area[1024] = {};
    // snprintf stops at 1,023 characters, and the zero-initialized area pads the rest.
    std::snprintf(area, sizeof area,
                  "S00=;S01=EX;S02=DN;S03= ;S04=;S05=%s;S06=;S07=;S08=;S09=%s;S10=;S11=;S12=;S13=;S14=;S15=;"
                  "S16=;S17=0;S18=0;S19=;S20=;S21=;S22=;S23=;S24=;S25=;S26=;S29=;S31=;",
                  orEmpty(s05), orEmpty(s09));
    // Room for the longest reply a receive can bring, and its terminating zero.
    char reply[kRecvMax + 1] = {};
    // reqKind 3 is only logged. Passing area as the record means runEntry overwrites it over its
    // string length, and sendLen 170 takes zero bytes when the text is shorter.
    keyValueApproval(3, area, 170, "", "", reply, hostIp, hostPort, "");
    // reply started all zeros, so the text is terminated. Only an exact "0000" counts as accepted.
    const bool accepted = readItem(reply, "R07") == "0000";
    scrub(reply, sizeof reply);
    scrub(area, sizeof area);
    return accepted ? 1 : 0;
}

} // namespace
} // namespace vb

// Matches the header's telegram parameter list with the unused parameters left unnamed.
// VB_TELEGRAM_PASS forwards the named ones, in order.
#define VB_TELEGRAM_PARAMS                                                                                   \
    int, char *telegram, int telegramLen, const char *signKind, int signLen, const char *signData,           \
        const char *, int, char *reply, char *message, const char *hostIp, int hostPort, int, const char *,  \
        char *replyLen
#define VB_TELEGRAM_PASS                                                                                     \
    telegram, telegramLen, signKind, signLen, signData, reply, message, hostIp, hostPort, replyLen

extern "C" {

// Both exported names reach the same function. The VB_ form also accepts two trailing arguments
// and ignores them.
int VEL_KApproval(int reqKind, char* record, int sendLen, const char* signText, const char* s31Text,
                  const char*, char* reply, int, const char* hostIp, int hostPort, const char* signOption)
{
    return vb::keyValueApproval(reqKind, record, sendLen, signText, s31Text, reply, hostIp, hostPort,
                                signOption);
}

int VB_VEL_KApproval(int reqKind, char* record, int sendLen, const char* signText, const char* s31Text,
                     const char*, char* reply, int, const char* hostIp, int hostPort, const char* signOption,
                     int, const char*)
{
    return vb::keyValueApproval(reqKind, record, sendLen, signText, s31Text, reply, hostIp, hostPort,
                                signOption);
}

int VEL_Approval_Beroltas(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Beroltas, VB_TELEGRAM_PASS);
}
int VEL_Approval_Corvinta(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Corvinta, VB_TELEGRAM_PASS);
}
int VEL_Approval_Mirelo(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Mirelo, VB_TELEGRAM_PASS);
}
int VEL_Approval_Sunvale(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Sunvale, VB_TELEGRAM_PASS);
}
int VB_VEL_Approval_Beroltas(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Beroltas, VB_TELEGRAM_PASS);
}
int VB_VEL_Approval_Corvinta(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Corvinta, VB_TELEGRAM_PASS);
}
int VB_VEL_Approval_Mirelo(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Mirelo, VB_TELEGRAM_PASS);
}
int VB_VEL_Approval_Sunvale(VB_TELEGRAM_PARAMS)
{
    return vb::telegramApproval(vb::Build::Sunvale, VB_TELEGRAM_PASS);
}

// Both names run the same check.
int CheckTID(const char* hostIp, int hostPort, const char* s05, const char* s09)
{
    return vb::checkTid(hostIp, hostPort, s05, s09);
}
int VB_CheckTID(const char* hostIp, int hostPort, const char* s05, const char* s09)
{
    return vb::checkTid(hostIp, hostPort, s05, s09);
}

} // extern "C"
