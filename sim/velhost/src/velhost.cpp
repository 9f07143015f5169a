#include "velhost.h"

#include "vb_crypto.h"
#include "vb_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velhost {
namespace {

// A telegram-like default answer: fields separated by FS (1C hex), more than
// ten of them so the caller's reply log has something to cut.
const std::string kDefaultReply = "VEL0210\x1c"
                                  "0000\x1c"
                                  "APPROVED\x1c"
                                  "00012345\x1c"
                                  "20260101\x1c"
                                  "120000\x1c"
                                  "ISSUER\x1c"
                                  "ACQUIRER\x1c"
                                  "MERCHANT\x1c"
                                  "NOTICE\x1c"
                                  "EXTRA\x1c";
const std::string kDefaultRefuse = "VEL0210\x1c"
                                   "8000\x1c"
                                   "REFUSED\x1c";

struct NameOf
{
    Mode mode;
    const char* name;
};
constexpr NameOf kModes[] = {
    {Mode::Approve, "approve"},  {Mode::Refuse, "refuse"},     {Mode::Unframed, "unframed"},
    {Mode::BadLength, "badlen"}, {Mode::Oversize, "oversize"}, {Mode::Short, "short"},
    {Mode::Split, "split"},      {Mode::Hangup, "hangup"},     {Mode::Silent, "silent"},
};

std::vector<std::string> splitList(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(',', start);
        if (end == std::string::npos)
            end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool toInt(const std::string& s, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || errno || v < -1 || v > 100000000)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Reads exactly len bytes unless the peer closes or waitMs passes.
size_t readFor(int fd, uint8_t* buf, size_t len, int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t got = 0;
    while (got < len) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        const ssize_t n = ::recv(fd, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool sendAll(int fd, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Holds the connection until the client closes it (bounded).
void waitForClose(int fd, int waitMs)
{
    uint8_t sink[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        if (rc > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0)
            return;
    }
}

std::string jsonEscape(std::string_view s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string itemOf(std::string_view record, const std::string& key)
{
    const std::string probe = key + "=";
    const size_t at = record.find(probe);
    if (at == std::string_view::npos)
        return {};
    const size_t start = at + probe.size();
    const size_t end = record.find(';', start);
    return std::string(
        record.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// A framed reply: "SB", announced length, fresh seed, SEED body.
std::string framedReply(const vb::DeploymentValues& values, const std::string& plain, int announce)
{
    char seed[6];
    vb::randomSeed(seed);
    std::vector<uint8_t> msg(vb::kMessageArea);
    const size_t n =
        vb::buildRequestMessage(values.table, false, seed, reinterpret_cast<const uint8_t*>(plain.data()),
                                std::min(plain.size(), vb::kMaxPlain), msg.data());
    std::string out(reinterpret_cast<const char*>(msg.data()), n);
    if (announce >= 0 && out.size() >= vb::kHeaderLen) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04d", announce % 10000);
        out.replace(2, 4, digits);
    }
    return out;
}

} // namespace

bool parseMode(const std::string& name, Mode& mode)
{
    for (const NameOf& m : kModes) {
        if (name == m.name) {
            mode = m.mode;
            return true;
        }
    }
    return false;
}

const char* modeName(Mode mode)
{
    for (const NameOf& m : kModes)
        if (m.mode == mode)
            return m.name;
    return "?";
}

std::string unescape(const std::string& text)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 'x' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else
            out += c;
    }
    return out;
}

bool parseOptions(int argc, char** argv, Options& o, std::string& error)
{
    o.reply = kDefaultReply;
    o.refuseReply = kDefaultRefuse;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "missing value after " + arg;
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        int n = 0;
        if (arg == "--listen") {
            if (!value(o.listen))
                return false;
        } else if (arg == "--port") {
            if (!value(v) || !toInt(v, o.port) || o.port < 0 || o.port > 65535) {
                error = "bad --port";
                return false;
            }
        } else if (arg == "--settings") {
            if (!value(o.settingsPath))
                return false;
        } else if (arg == "--record") {
            if (!value(o.recordPath))
                return false;
        } else if (arg == "--script") {
            if (!value(v))
                return false;
            o.script.clear();
            for (const std::string& name : splitList(v)) {
                Mode m;
                if (!parseMode(name, m)) {
                    error = "unknown behaviour '" + name + "'";
                    return false;
                }
                o.script.push_back(m);
            }
        } else if (arg == "--reply" || arg == "--kv-reply" || arg == "--refuse-reply" ||
                   arg == "--refuse-kv-reply" || arg == "--raw-reply") {
            if (!value(v))
                return false;
            std::string& target = arg == "--reply"             ? o.reply
                                  : arg == "--kv-reply"        ? o.kvReply
                                  : arg == "--refuse-reply"    ? o.refuseReply
                                  : arg == "--refuse-kv-reply" ? o.refuseKvReply
                                                               : o.rawReply;
            target = unescape(v);
            if (arg == "--reply")
                o.telegramAnswers = false;
        } else if (arg == "--refuse-card") {
            if (!value(v))
                return false;
            o.refusal.cardPrefixes.clear();
            for (const std::string& prefix : splitList(v)) {
                if (prefix.empty()) {
                    error = "empty prefix in --refuse-card";
                    return false;
                }
                o.refusal.cardPrefixes.push_back(prefix);
            }
        } else if (arg == "--refuse-amount-over") {
            if (!value(v))
                return false;
            long long amount = -1;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), amount);
            if (ec != std::errc() || end != v.data() + v.size() || amount < 0) {
                error = "bad amount after --refuse-amount-over";
                return false;
            }
            o.refusal.amountOver = amount;
        } else if (arg == "--split-at") {
            if (!value(v))
                return false;
            o.splitAt.clear();
            for (const std::string& s : splitList(v)) {
                if (!toInt(s, n) || n <= 0) {
                    error = "bad --split-at";
                    return false;
                }
                o.splitAt.push_back(static_cast<size_t>(n));
            }
        } else if (arg == "--announce" || arg == "--split-delay-ms" || arg == "--sign-wait-ms" ||
                   arg == "--kv-sign-wait-ms" || arg == "--idle-exit-ms" || arg == "--max-connections") {
            if (!value(v) || !toInt(v, n)) {
                error = "bad number after " + arg;
                return false;
            }
            (arg == "--announce"          ? o.announce
             : arg == "--split-delay-ms"  ? o.splitDelayMs
             : arg == "--sign-wait-ms"    ? o.signWaitMs
             : arg == "--kv-sign-wait-ms" ? o.kvSignWaitMs
             : arg == "--idle-exit-ms"    ? o.idleExitMs
                                          : o.maxConnections) = n;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (o.settingsPath.empty()) {
        error = "--settings <file> is required (deployment values shared with the library)";
        return false;
    }
    return true;
}

Server::Server(Options options) : m_options(std::move(options)) {}

Server::~Server()
{
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

bool Server::start(std::string& error)
{
    std::string missing;
    if (!vb::loadDeploymentValues(m_options.settingsPath, false, m_values, missing)) {
        error = "settings file " + m_options.settingsPath + ": missing or malformed " + missing;
        return false;
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_options.port));
    if (::inet_pton(AF_INET, m_options.listen.c_str(), &addr.sin_addr) != 1) {
        error = "bad --listen address " + m_options.listen;
        return false;
    }
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    return true;
}

void Server::stop()
{
    m_stop = true;
}

void Server::run()
{
    int connection = 0;
    auto lastActivity = std::chrono::steady_clock::now();
    while (!m_stop) {
        if (m_options.maxConnections > 0 && connection >= m_options.maxConnections)
            return;
        pollfd p{m_listenFd, POLLIN, 0};
        const int rc = ::poll(&p, 1, 100);
        if (rc <= 0) {
            if (std::chrono::steady_clock::now() - lastActivity >
                std::chrono::milliseconds(m_options.idleExitMs))
                return;
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const size_t index = std::min(static_cast<size_t>(connection), m_options.script.size() - 1);
        ++connection;
        serve(fd, connection, m_options.script[index]);
        ::close(fd);
        lastActivity = std::chrono::steady_clock::now();
    }
}

void Server::record(const std::string& line)
{
    if (m_options.recordPath.empty())
        return;
    std::ofstream out(m_options.recordPath, std::ios::app | std::ios::binary);
    out << line << '\n';
}

void Server::serve(int fd, int connection, Mode mode)
{
    if (mode == Mode::Hangup)
        return;

    uint8_t header[vb::kHeaderLen];
    if (readFor(fd, header, sizeof header, 10000) != sizeof header || header[0] != 'S') {
        record("{\"conn\":" + std::to_string(connection) + ",\"mode\":\"" + modeName(mode) +
               "\",\"decoded\":false}");
        return;
    }
    int plainLen = 0;
    for (int i = 2; i < 6; ++i)
        plainLen = plainLen * 10 + (header[i] >= '0' && header[i] <= '9' ? header[i] - '0' : 0);
    const size_t padded = (static_cast<size_t>(plainLen) + 15) / 16 * 16;
    std::vector<uint8_t> body(padded);
    std::string plain;
    bool decoded = readFor(fd, body.data(), padded, 10000) == padded;
    if (decoded) {
        uint8_t key[16];
        decoded = vb::deriveMessageKey(m_values.table, reinterpret_cast<const char*>(header + 6), key) &&
                  vb::seedEcb(false, key, body.data(), padded, body.data());
        plain.assign(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(plainLen));
    }
    const bool keyValue = plain.rfind("S00=", 0) == 0;
    const bool sa = header[1] == 'A';

    // The agent's VAN telegram gets its answer telegram wherever the
    // behaviour sends an approval reply.
    const bool approvalReply = mode == Mode::Approve || mode == Mode::Refuse || mode == Mode::BadLength ||
                               mode == Mode::Short || mode == Mode::Split;
    std::optional<TelegramAnswer> telegram;
    if (decoded && !keyValue)
        telegram = answerTelegram(plain, mode == Mode::Refuse, m_options.refusal, m_approvals + 1,
                                  m_options.telegramAnswers && approvalReply ? &m_ledger : nullptr);
    const bool telegramReply = telegram && m_options.telegramAnswers && approvalReply;
    if (telegramReply && telegram->refusedBy.empty() && !telegram->reversal)
        ++m_approvals;

    // A signature block may follow the message: always announced by "SA" for
    // the telegram approval; a key-value request attaches a bitmap even with "SB".
    std::string signJson = "null";
    const int signWait = sa ? m_options.signWaitMs : keyValue ? m_options.kvSignWaitMs : 0;
    if (decoded && signWait > 0) {
        uint8_t head[8];
        if (readFor(fd, head, sizeof head, signWait) == sizeof head) {
            int recLen = 0;
            for (int i = 4; i < 8; ++i)
                recLen = recLen * 10 + (head[i] >= '0' && head[i] <= '9' ? head[i] - '0' : 0);
            std::vector<uint8_t> block(8 + static_cast<size_t>(recLen));
            std::memcpy(block.data(), head, 8);
            const size_t got = readFor(fd, block.data() + 8, static_cast<size_t>(recLen), 2000);
            uint8_t image[vb::kPixelLen];
            const bool valid = std::memcmp(head, "SIGK", 4) == 0 && got == static_cast<size_t>(recLen) &&
                               vb::openSignatureBlock(m_values, block.data(), block.size(), image);
            int ink = 0;
            for (uint8_t b : image)
                ink += valid ? __builtin_popcount(b) : 0;
            signJson = "{\"len\":" + std::to_string(8 + got) + ",\"valid\":" + (valid ? "true" : "false") +
                       ",\"ink\":" + std::to_string(ink) + "}";
        }
    }

    std::string line = "{\"conn\":" + std::to_string(connection) + ",\"mode\":\"" + modeName(mode) +
                       "\",\"decoded\":" + (decoded ? "true" : "false") + ",\"header\":\"" +
                       std::string(reinterpret_cast<const char*>(header), 2) +
                       "\",\"length\":" + std::to_string(plainLen) + ",\"kind\":\"" +
                       (keyValue ? "keyvalue" : "telegram") + "\"";
    if (keyValue) {
        line += ",\"S00\":\"" + jsonEscape(itemOf(plain, "S00")) + "\",\"S02\":\"" +
                jsonEscape(itemOf(plain, "S02")) + "\"";
    } else {
        line += ",\"code\":\"" + jsonEscape(plain.size() >= 13 ? plain.substr(11, 2) : "") +
                "\",\"byte13\":\"" + jsonEscape(plain.size() >= 14 ? plain.substr(13, 1) : "") +
                "\",\"codec\":" + (telegram ? "true" : "false");
        if (telegramReply) {
            line += ",\"answer\":\"" + jsonEscape(telegram->answerCode) + "\"";
            if (!telegram->refusedBy.empty())
                line += ",\"refusedBy\":\"" + telegram->refusedBy + "\"";
        }
    }
    line += ",\"sign\":" + signJson + ",\"plain\":\"" + jsonEscape(plain) + "\"}";
    record(line);
    if (!decoded)
        return;

    const bool refuse = mode == Mode::Refuse;
    const std::string& replyText = telegramReply ? telegram->answer
                                   : refuse      ? m_options.refuseReply
                                                 : m_options.reply;
    std::string answer;
    switch (mode) {
    case Mode::Approve:
    case Mode::Refuse:
        answer = keyValue ? (refuse ? m_options.refuseKvReply : m_options.kvReply)
                          : framedReply(m_values, replyText, -1);
        sendAll(fd, answer.data(), answer.size());
        break;
    case Mode::Unframed:
        sendAll(fd, m_options.rawReply.data(), m_options.rawReply.size());
        break;
    case Mode::BadLength:
        answer = framedReply(m_values, replyText,
                             m_options.announce >= 0 ? m_options.announce
                                                     : static_cast<int>(replyText.size()) + 20);
        sendAll(fd, answer.data(), answer.size());
        break;
    case Mode::Oversize:
        answer = framedReply(m_values, std::string(1100, 'X'), -1);
        sendAll(fd, answer.data(), answer.size());
        break;
    case Mode::Short:
        answer = framedReply(m_values, replyText, -1);
        sendAll(fd, answer.data(), std::min(answer.size(), vb::kHeaderLen + 8));
        return;
    case Mode::Split: {
        answer = framedReply(m_values, replyText, -1);
        size_t sent = 0;
        for (size_t cut : m_options.splitAt) {
            if (cut <= sent || cut >= answer.size())
                continue;
            sendAll(fd, answer.data() + sent, cut - sent);
            sent = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.splitDelayMs));
        }
        sendAll(fd, answer.data() + sent, answer.size() - sent);
        break;
    }
    case Mode::Silent:
    case Mode::Hangup:
        break;
    }
    waitForClose(fd, 60000);
}

} // namespace velhost
