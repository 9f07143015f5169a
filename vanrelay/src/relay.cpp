/*
 * Implements the two library calls: an approval request encrypted under a key picked by the clock,
 * and a relay call that forwards a telegram either as is or with its body encrypted under the key
 * its header names. Each call holds g_callLock throughout, checks its arguments, loads the key
 * table and builds the message with the qnt_message functions. It then connects, sends, receives
 * one framed reply and parses it into the caller's buffer, logging each step through relayLog. The
 * socket lives in g_socket and SocketGuard closes it on every return.
 */
#include "relay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "log_texts.h"
#include "qnt_message.h"
#include "relay_log.h"
#include "settings.h"
#include "transport.h"

namespace vanrelay {

namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kApprovalTimeoutMs = 30000;
// Bound on pushing one message out; replies are a few kilobytes.
constexpr int kSendDeadlineMs = 30000;

// Calls must not overlap: the socket of the running call and the log are
// process-wide. A caller that breaks the rule waits here instead of sharing them.
std::mutex g_callLock;
int g_socket = -1;

// Null means keyDigitNow reads the local clock instead.
std::atomic<int (*)()> g_secondsSource{nullptr};
// The approval call's receive time-out, read once per call; setApprovalTimeoutMs writes 30000 back
// for values of 0 or less.
std::atomic<int> g_approvalTimeoutMs{kApprovalTimeoutMs};

int localSeconds()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm.tm_sec;
}

// The last digit of the local time's seconds, as "%02d" writes it.
char keyDigitNow()
{
    int (*source)() = g_secondsSource.load();
    const int secs = source != nullptr ? source() : localSeconds();
    // The double modulo keeps the digit in 0 to 9 even for a negative source value: -3 gives (-3 +
    // 10) % 10 = 7, and 37 also gives '7'.
    return static_cast<char>('0' + ((secs % 10) + 10) % 10);
}

void setStatus(char* status, const char* text)
{
    // The copy has no bound, so the caller's status buffer must hold the longest status text plus
    // its terminator.
    if (status != nullptr)
        std::strcpy(status, text);
}

bool emptyAddress(const char* host)
{
    // A null or empty host address makes both calls return -1 before anything is loaded or
    // connected.
    return host == nullptr || host[0] == '\0';
}

// Loads the key table; logs what is missing (names only, never values).
std::optional<KeyTable> keysOrLog()
{
    const std::string folder = quentorFolder();
    KeyLoad load = loadKeyTable(folder);
    if (load.table)
        return std::move(load.table);
    std::string names;
    for (const std::string& p : load.problems)
        names += (names.empty() ? "" : ",") + p;
    relayLog().write(LogLevel::Failure, "%s/%s [%s] missing or malformed: %s", folder.c_str(), kKeyFile,
                     kKeySection, names.c_str());
    return std::nullopt;
}

// Closes the call's socket on every way out.
struct SocketGuard
{
    // Runs for every call, including one that never connected and left g_socket at -1.
    ~SocketGuard() { closeSocket(g_socket); }
};

} // namespace

void initialise()
{
    std::lock_guard lock(g_callLock);
    // Taken under the call lock, so no call reads the log's folder and settings while they are
    // being replaced.
    relayLog().configure(quentorFolder());
}

int approvalBerolt(const char* request, int requestLength, char* reply, char* status, const char* hostAddress,
                   int hostPort)
{
    std::lock_guard lock(g_callLock);
    RelayLog& log = relayLog();
    // Declared after the lock, so it is destroyed first and the socket closes before another call
    // can take g_callLock.
    SocketGuard guard;

    if (emptyAddress(hostAddress)) {
        log.write(LogLevel::Failure, text::kPosSettingError, "");
        setStatus(status, kStatusIpPort);
        return -1;
    }
    log.write(LogLevel::Diagnostic, "szIp [%s] Port[%d]", hostAddress, hostPort);
    // A null request is allowed only with length 0; negative lengths and a null reply are refused
    // before any key or socket work.
    if ((request == nullptr && requestLength > 0) || requestLength < 0 || reply == nullptr) {
        log.write(LogLevel::Failure, "QNT_Approval_Berolt: no request or reply buffer, return -1");
        setStatus(status, kStatusParameter);
        return -1;
    }

    // Taken once, so the digit written into the message and the key that later decrypts the reply
    // always match, even if the clock moves on during the call.
    const char digit = keyDigitNow();
    const auto keys = keysOrLog();
    if (!keys) {
        setStatus(status, kStatusKeySetting);
        return -1;
    }
    const std::span<const unsigned char> plain(reinterpret_cast<const unsigned char*>(request),
                                               static_cast<std::size_t>(requestLength));
    // Checked here as well as inside buildApprovalMessage, so an oversized request is reported as
    // a send error (-3) rather than the -1 that a null message would give.
    if (plain.size() > maxApprovalRequest()) {
        log.write(LogLevel::Failure, "iReqlen[%d] exceeds %zu, return -3", requestLength,
                  maxApprovalRequest());
        log.write(LogLevel::Failure, "%s", text::kSendError);
        setStatus(status, kStatusSend);
        return -3;
    }
    const auto message =
        buildApprovalMessage(keys->keys[static_cast<std::size_t>(digit - '0')], digit, plain);
    if (!message) {
        log.write(LogLevel::Failure, "SEED cipher not available, return -1");
        setStatus(status, kStatusKeySetting);
        return -1;
    }
    log.write(LogLevel::Diagnostic, "[%d]MakeEncryptData InputData Hex : <%s>", requestLength,
              maskedTelegram(plain.size()).c_str());
    log.write(LogLevel::Diagnostic, "itotal[%zu] iReqlen[%d]", message->size(), requestLength);

    g_socket = connectHost(hostAddress, hostPort, kConnectTimeoutMs);
    // errno is saved at once, because the log.write below can change it before it is reported.
    const int connectError = errno;
    log.write(LogLevel::Diagnostic, "Connect_Socket return[%d]", g_socket >= 0 ? 0 : -1);
    if (g_socket < 0) {
        log.write(LogLevel::Failure, "WSAGetLastError = [%d]", connectError);
        log.write(LogLevel::Failure, "%s", text::kConnectError);
        setStatus(status, kStatusConnect);
        return -2;
    }

    log.write(LogLevel::Diagnostic, "SEND length [%zu]", message->size());
    if (!sendAll(g_socket, *message, kSendDeadlineMs)) {
        log.write(LogLevel::Failure, "WSAGetLastError = [%d]", errno);
        log.write(LogLevel::Failure, "%s", text::kSendError);
        setStatus(status, kStatusSend);
        return -3;
    }
    log.write(LogLevel::Diagnostic, "SocketSendFunc return[%zu]", message->size());

    SecureBytes received;
    // kApprovalReceiveArea bounds the frame, so a count above 4092 is rejected as too large.
    if (receiveFramed(g_socket, g_approvalTimeoutMs.load(), kApprovalReceiveArea, received) !=
        ReceiveResult::Ok) {
        log.write(LogLevel::Failure, "%s", text::kRecvError);
        setStatus(status, kStatusReceive);
        return -4;
    }
    log.write(LogLevel::Diagnostic, text::kRecvSocketLength, static_cast<int>(received.size()));

    ApprovalReply parsed = parseApprovalReply(keys->keys[static_cast<std::size_t>(digit - '0')], received);
    // ShortCount is kept apart from other parse failures: it returns -101 with its own status,
    // while anything that cannot be decoded returns -4.
    if (parsed.error == ReplyError::ShortCount) {
        log.write(LogLevel::Failure, "itotal [%d] Data Recv Length Error return -101",
                  static_cast<int>(received.size()) - 4);
        setStatus(status, kStatusRecvLength);
        return -101;
    }
    if (parsed.error != ReplyError::None) {
        log.write(LogLevel::Failure, "MakeDecryptData failed, %s", text::kRecvError);
        setStatus(status, kStatusReceive);
        return -4;
    }
    log.write(LogLevel::Diagnostic, "MakeDecryptData iLen [%d]", static_cast<int>(received.size()) - 10);
    // parseApprovalReply caps the text at kApprovalReplyArea bytes, so the caller's buffer must
    // hold that many; no terminator is written.
    std::memcpy(reply, parsed.plain.data(), parsed.plain.size());
    log.write(LogLevel::Diagnostic, "End iLen [%zu]", parsed.plain.size());
    setStatus(status, kStatusGood);
    // The result is the plain length on success, or a negative code: -1 for arguments, keys or
    // cipher, -2 connect, -3 send, -4 receive or decode, -101 short count.
    return static_cast<int>(parsed.plain.size());
}

int vanConnSndRcv(const char* hostAddress, int hostPort, const char* telegram, int timeoutSeconds,
                  char* reply)
{
    std::lock_guard lock(g_callLock);
    RelayLog& log = relayLog();
    SocketGuard guard;

    if (emptyAddress(hostAddress)) {
        log.write(LogLevel::Failure, text::kPosSettingError, "");
        return -1;
    }
    log.write(LogLevel::Diagnostic, "CQNTEncrypt szIp [%s]", hostAddress);
    if (telegram == nullptr || reply == nullptr) {
        log.write(LogLevel::Failure, "QNT_Van_ConnSndRcv: no telegram or reply buffer, return -1");
        return -1;
    }
    const std::span<const unsigned char> tele(reinterpret_cast<const unsigned char*>(telegram),
                                              std::strlen(telegram));
    log.write(LogLevel::Diagnostic, "QNT_Van_ConnSndRcv : <%s>", maskedTelegram(tele.size()).c_str());

    // The clear variant is sent and returned as is: no key table is loaded and nothing is
    // encrypted or decrypted.
    const bool clear = isClearVariant(tele);
    std::optional<KeyTable> keys;
    std::size_t keyIndex = 0;
    SecureBytes encrypted;
    if (!clear) {
        // The clear header carries the key digit; without the whole header
        // there is no digit to read.
        if (tele.size() < kRelayHeader || keyIndexOf(tele[kRelayKeyDigit]) < 0) {
            log.write(LogLevel::Failure, "%s", text::kNoKeyError);
            return -1;
        }
        // The header's digit at offset 22 chooses which key in the table encrypts the body and
        // later decrypts the reply.
        keyIndex = static_cast<std::size_t>(keyIndexOf(tele[kRelayKeyDigit]));
        keys = keysOrLog();
        if (!keys)
            return -1;
        // The key table is loaded before this length check, so a missing table is reported as -1
        // even for an oversized telegram.
        if (tele.size() > maxRelayTelegram()) {
            log.write(LogLevel::Failure, "telegram length [%zu] exceeds %zu, %s", tele.size(),
                      maxRelayTelegram(), text::kSendError);
            return -3;
        }
        auto message = buildRelayMessage(keys->keys[keyIndex], tele);
        if (!message) {
            log.write(LogLevel::Failure, "SEED cipher not available, return -1");
            return -1;
        }
        encrypted = std::move(*message);
    }

    g_socket = connectHost(hostAddress, hostPort, kConnectTimeoutMs);
    const int connectError = errno;
    log.write(LogLevel::Diagnostic, "Connect_Socket return[%d]", g_socket >= 0 ? 0 : -1);
    if (g_socket < 0) {
        log.write(LogLevel::Failure, "WSAGetLastError = [%d]", connectError);
        log.write(LogLevel::Failure, "%s", text::kConnectError);
        return -2;
    }

    // encrypted stays empty on the clear path, so the span is taken from it only for the encrypted
    // variant.
    const std::span<const unsigned char> out = clear ? tele : std::span<const unsigned char>(encrypted);
    log.write(LogLevel::Diagnostic, "SEND length [%zu]", out.size());
    if (!sendAll(g_socket, out, kSendDeadlineMs)) {
        log.write(LogLevel::Failure, "WSAGetLastError = [%d]", errno);
        log.write(LogLevel::Failure, "%s", text::kSendError);
        return -3;
    }

    // Seconds are clamped to 0 to 86400 before scaling, so the product stays within int: 45 gives
    // 45000 ms, and anything over a day gives 86400000.
    const int timeoutMs = std::clamp(timeoutSeconds, 0, 86400) * 1000;
    SecureBytes received;
    // The encrypted variant's reply gets the larger 8192-byte area.
    if (receiveFramed(g_socket, timeoutMs, clear ? kClearReceiveArea : kRelayReceiveArea, received) !=
        ReceiveResult::Ok) {
        log.write(LogLevel::Failure, "%s", text::kRecvError);
        return -4;
    }
    log.write(LogLevel::Diagnostic, text::kRecvSocketLength, static_cast<int>(received.size()));

    if (clear) {
        // The clear reply is copied whole, count digits included, so the reply buffer must hold up
        // to 4096 bytes.
        std::memcpy(reply, received.data(), received.size());
        log.write(LogLevel::Diagnostic, "End iLen [%zu]", received.size());
        return static_cast<int>(received.size());
    }
    // keys and keyIndex are set at this point, because only the encrypted path gets here.
    RelayReply parsed = parseRelayReply(keys->keys[keyIndex], received);
    if (parsed.error == ReplyError::ShortCount) {
        log.write(LogLevel::Failure, "itotal [%d] return -101", static_cast<int>(received.size()) - 4);
        return -101;
    }
    if (parsed.error != ReplyError::None) {
        log.write(LogLevel::Failure, "MakeDecryptData failed, %s", text::kRecvError);
        return -4;
    }
    log.write(LogLevel::Diagnostic, "MakeDecryptData iLen [%d]", static_cast<int>(received.size()) - 34);
    // parsed.out holds the header, the plain text and a carriage return, without the count digits,
    // and it is not NUL-terminated.
    std::memcpy(reply, parsed.out.data(), parsed.out.size());
    log.write(LogLevel::Diagnostic, "End iLen [%zu]", parsed.out.size());
    return static_cast<int>(parsed.out.size());
}

namespace test_hooks {

void setSecondsSource(int (*source)())
{
    g_secondsSource.store(source);
}

void setApprovalTimeoutMs(int ms)
{
    // Zero or a negative value restores the 30-second default rather than giving a zero time-out.
    g_approvalTimeoutMs.store(ms > 0 ? ms : kApprovalTimeoutMs);
}

} // namespace test_hooks

} // namespace vanrelay
