/*
 * Serves TCP connections as an approval host, one worker thread per connection started by an
 * accept thread. Each worker picks its behaviour from the scenario by connection order and reads a
 * request framed by four count digits. It decodes the request into a Record as approval, clear,
 * relay or unknown, stores it (and appends it as a JSON line when asked), and may build a telegram
 * answer. It then sends a reply framed the same way, deliberately broken for some behaviours.
 * m_lock guards the worker list and the records, atomic counters track accepted and finished
 * connections, and start must come before stop, which joins every thread.
 */
#include "quentor_host.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "qnt_message.h"
#include "seed_codec.h"
#include "telegram_answer.h"

namespace quentorhost {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// One table serves both lookups; behaviourName returns "?" for any value not listed here.
constexpr struct
{
    Behaviour behaviour;
    const char* name;
} kBehaviours[] = {
    {Behaviour::Approve, "approve"},   {Behaviour::Refuse, "refuse"},
    {Behaviour::Unframed, "unframed"}, {Behaviour::Mismatch, "mismatch"},
    {Behaviour::Hangup, "hangup"},     {Behaviour::Silent, "silent"},
    {Behaviour::Short, "short"},       {Behaviour::Oversized, "oversized"},
    {Behaviour::Split, "split"},       {Behaviour::BadPlainLength, "bad-plain-length"},
    {Behaviour::BadHex, "bad-hex"},
};

std::span<const unsigned char> bytesOf(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string textOf(std::span<const unsigned char> b)
{
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Zero-pads to four characters, so 26 becomes "0026"; values above 9999 come out longer than four
// characters.
std::string fourDigits(std::size_t v)
{
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%04zu", v);
    return tmp;
}

// An empty span counts as all digits.
bool allDigits(std::span<const unsigned char> b)
{
    for (unsigned char c : b) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Expects digits only, as checked by allDigits first; "0123" gives 123.
std::size_t digitsValue(std::span<const unsigned char> b)
{
    std::size_t v = 0;
    for (unsigned char c : b)
        v = v * 10 + (c - '0');
    return v;
}

// Reads up to n bytes, waiting at most ms in all; returns what arrived.
Bytes readSome(int fd, std::size_t n, int ms, bool* closed)
{
    Bytes out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        unsigned char buf[4096];
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) {
            if (closed != nullptr)
                *closed = true;
            break;
        }
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Stops quietly at the first failed send. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void sendBytes(int fd, std::string_view data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Holds a connection open until the client closes it, the host stops or ms pass.
void holdOpen(int fd, int ms, const std::atomic<bool>& stop)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            unsigned char buf[512];
            if (::recv(fd, buf, sizeof buf, 0) <= 0)
                return;
        }
    }
}

void appendEscaped(std::string& out, std::string_view s)
{
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char tmp[8];
            std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
            out += tmp;
        }
    }
}

// Every field ends with a comma; recordToJson turns the last comma into the closing brace.
void field(std::string& out, const char* name, std::string_view value)
{
    out += '"';
    out += name;
    out += "\":\"";
    appendEscaped(out, value);
    out += "\",";
}

void field(std::string& out, const char* name, std::size_t value)
{
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    out += ',';
}

} // namespace

std::optional<Behaviour> behaviourFromName(std::string_view name)
{
    for (const auto& b : kBehaviours) {
        if (name == b.name)
            return b.behaviour;
    }
    return std::nullopt;
}

const char* behaviourName(Behaviour behaviour)
{
    for (const auto& b : kBehaviours) {
        if (behaviour == b.behaviour)
            return b.name;
    }
    return "?";
}

// Empty text, or any empty or unknown name between commas, gives nullopt. A single trailing comma
// is accepted, so "approve," parses as one behaviour.
std::optional<std::vector<Behaviour>> parseScenario(std::string_view text)
{
    std::vector<Behaviour> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const auto b = behaviourFromName(text.substr(0, comma));
        if (!b)
            return std::nullopt;
        out.push_back(*b);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::string recordToJson(const Record& r)
{
    std::string out = "{";
    field(out, "seq", static_cast<std::size_t>(r.seq));
    field(out, "behaviour", r.behaviour);
    field(out, "kind", r.kind);
    out += std::string("\"ok\":") + (r.ok ? "true," : "false,");
    field(out, "error", r.error);
    field(out, "length", r.length);
    field(out, "count", r.count);
    field(out, "prefix", r.prefix);
    // A key of 0 means none was found and is written as an empty string.
    field(out, "key", r.key != 0 ? std::string(1, r.key) : std::string());
    field(out, "plain_length", r.plainLength);
    field(out, "header", r.header);
    field(out, "plain", r.plain);
    field(out, "plain_hex", vanrelay::toHex(bytesOf(r.plain)));
    out += std::string("\"telegram\":") + (r.telegram ? "true," : "false,");
    field(out, "transaction_code", r.transactionCode);
    field(out, "terminal_id", r.terminalId);
    out += std::string("\"reversal\":") + (r.reversal ? "true," : "false,");
    out.back() = '}';
    return out;
}

// Checks run in order: count digits, then the approval form (key digit, '=', four plain-length
// digits, hex from byte 10), then the clear variant, and finally the relay form. Failures keep the
// kind reached and set an error with ok false. For example, "0005ABC" fails because 5 + 4 is not
// the 7 bytes received.
Record decodeRequest(const vanrelay::KeyTable& keys, std::span<const unsigned char> m)
{
    Record r;
    r.length = m.size();
    r.prefix = textOf(m.first(std::min<std::size_t>(10, m.size())));
    if (m.size() < 4 || !allDigits(m.first(4))) {
        r.kind = "unknown";
        r.error = "no count digits";
        return r;
    }
    r.count = digitsValue(m.first(4));
    if (r.count + 4 != m.size()) {
        r.kind = "unknown";
        r.error = "count does not match the bytes received";
        return r;
    }

    if (m.size() >= 10 && vanrelay::keyIndexOf(m[4]) >= 0 && m[5] == '=' && allDigits(m.subspan(6, 4))) {
        r.kind = "approval";
        r.key = static_cast<char>(m[4]);
        r.plainLength = digitsValue(m.subspan(6, 4));
        const auto& key = keys.keys[static_cast<std::size_t>(m[4] - '0')];
        auto padded = vanrelay::decryptHex(key, m.subspan(10));
        if (!padded) {
            r.error = "encrypted text is not whole hex blocks";
            return r;
        }
        const std::size_t unpadded = vanrelay::unpaddedLength(*padded);
        // min keeps first() in range if the padding count exceeds the buffer. The plain text is
        // stored even when the length check below fails.
        r.plain = textOf(std::span<const unsigned char>(*padded).first(std::min(unpadded, padded->size())));
        if (unpadded != r.plainLength) {
            r.error = "plain length field differs from the decrypted text";
            return r;
        }
        r.ok = true;
        return r;
    }
    if (vanrelay::isClearVariant(m)) {
        r.kind = "clear";
        r.plain = textOf(m);
        r.plainLength = m.size();
        r.ok = true;
        return r;
    }

    r.kind = "relay";
    // A relay request needs the count digits, the whole header and at least one more byte.
    if (m.size() < 4 + vanrelay::kRelayHeader + 1) {
        r.error = "shorter than the relay header";
        return r;
    }
    r.header = textOf(m.subspan(4, vanrelay::kRelayHeader));
    const unsigned char digit = m[4 + vanrelay::kRelayKeyDigit];
    if (vanrelay::keyIndexOf(digit) < 0) {
        r.error = "key digit is not a digit";
        return r;
    }
    r.key = static_cast<char>(digit);
    if (m.back() != '\r') {
        r.error = "no carriage return at the end";
        return r;
    }
    const auto& key = keys.keys[static_cast<std::size_t>(digit - '0')];
    // Drops the four count digits, the header and the final carriage return; 34 equals that total
    // for the 29-byte header the usage text names.
    auto padded = vanrelay::decryptHex(key, m.subspan(4 + vanrelay::kRelayHeader, m.size() - 34));
    if (!padded) {
        r.error = "encrypted text is not whole hex blocks";
        return r;
    }
    const std::size_t unpadded = vanrelay::unpaddedLength(*padded);
    r.plain = textOf(std::span<const unsigned char>(*padded).first(unpadded));
    r.plainLength = unpadded;
    r.ok = true;
    return r;
}

QuentorHost::QuentorHost(HostOptions options) : m_options(std::move(options)) {}

QuentorHost::~QuentorHost()
{
    stop();
}

// fail reports the current errno, closes a half-set-up socket and leaves m_listenFd at -1.
// getsockname reads back the port the system chose when the option was 0.
bool QuentorHost::start(std::string* error)
{
    const auto fail = [&](const char* what) {
        if (error != nullptr)
            *error = std::string(what) + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail("socket");
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_options.port);
    if (::inet_pton(AF_INET, m_options.address.c_str(), &sa.sin_addr) != 1) {
        // inet_pton does not set errno when the text is not a dotted IPv4 address, so EINVAL is
        // set for the message.
        errno = EINVAL;
        return fail("address");
    }
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail("bind");
    if (::listen(m_listenFd, 16) != 0)
        return fail("listen");
    socklen_t len = sizeof sa;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    m_stop = false;
    m_acceptor = std::thread([this] { acceptLoop(); });
    return true;
}

void QuentorHost::stop()
{
    // The acceptor is joined first so no new worker is added. The worker list is then swapped out
    // under the lock and joined outside it, because workers take m_lock in record() and when they
    // finish, and joining while holding it would block them. A second call finds nothing to join.
    m_stop = true;
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_lock);
        workers.swap(m_workers);
    }
    for (std::thread& t : workers)
        t.join();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

std::vector<Record> QuentorHost::records() const
{
    // The mutex is not mutable, hence the const_cast; the caller gets a copy.
    std::lock_guard lock(const_cast<std::mutex&>(m_lock));
    return m_records;
}

bool QuentorHost::waitFinished(int count, int timeoutMs)
{
    std::unique_lock lock(m_lock);
    // Workers raise m_finished while holding m_lock, so the predicate check cannot miss a
    // notification between test and wait.
    return m_finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [this, count] { return m_finished.load() >= count; });
}

// Polls in 50 ms steps so stop is noticed. index numbers connections from 0 in accept order, and a
// connection counts as finished only after its socket is closed.
void QuentorHost::acceptLoop()
{
    while (!m_stop.load()) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int index = m_connections.fetch_add(1);
        std::lock_guard lock(m_lock);
        m_workers.emplace_back([this, fd, index] {
            serve(fd, index);
            ::close(fd);
            {
                std::lock_guard done(m_lock);
                m_finished.fetch_add(1);
            }
            m_finishedChanged.notify_all();
        });
    }
}

void QuentorHost::record(Record r)
{
    std::lock_guard lock(m_lock);
    // seq numbers records from 1 in the order they are stored, which can differ from connection
    // order. The file is opened per record in append mode under the lock, so lines from concurrent
    // workers never interleave; a file that cannot be opened is silently skipped.
    r.seq = static_cast<int>(m_records.size()) + 1;
    if (!m_options.recordPath.empty()) {
        if (FILE* f = std::fopen(m_options.recordPath.c_str(), "a")) {
            std::fprintf(f, "%s\n", recordToJson(r).c_str());
            std::fclose(f);
        }
    }
    m_records.push_back(std::move(r));
}

void QuentorHost::serve(int fd, int index)
{
    const auto& scenario = m_options.scenario;
    // Connection index picks the behaviour, and the last entry serves every later connection: with
    // approve,refuse, connection 0 approves and connections 1 onward refuse.
    const Behaviour behaviour =
        scenario[std::min<std::size_t>(static_cast<std::size_t>(index), scenario.size() - 1)];

    // Hangup stores a record and returns without reading; the worker then closes the socket.
    if (behaviour == Behaviour::Hangup) {
        Record r;
        r.behaviour = behaviourName(behaviour);
        r.kind = "none";
        record(std::move(r));
        return;
    }

    // The request: four count digits and what they announce.
    bool closed = false;
    // Valid count digits get the announced body, with up to 5 s for each read. Otherwise, unless
    // the peer closed, whatever else arrives within 300 ms (up to 8192 bytes) is kept so the
    // record shows it.
    Bytes message = readSome(fd, 4, 5000, &closed);
    if (message.size() == 4 && allDigits(message)) {
        const Bytes body = readSome(fd, digitsValue(message), 5000, &closed);
        message.insert(message.end(), body.begin(), body.end());
    } else if (!closed) {
        const Bytes rest = readSome(fd, 8192, 300, &closed);
        message.insert(message.end(), rest.begin(), rest.end());
    }
    Record req = decodeRequest(m_options.keys, message);
    req.behaviour = behaviourName(behaviour);
    std::optional<TelegramAnswer> telegram;
    // Only successfully decoded approval requests get a telegram answer, and only while
    // telegramAnswers is on, which --reply and --reply-hex turn off.
    if (m_options.telegramAnswers && req.ok && req.kind == "approval") {
        // Only a behaviour that sends the answer keeps the books.
        const bool answers = behaviour == Behaviour::Approve || behaviour == Behaviour::Split;
        // The approval number advances for every such request whatever the behaviour; the ledger
        // is passed only to behaviours that actually send the answer.
        telegram = answerTelegram(req.plain, behaviour != Behaviour::Refuse, m_approvals.fetch_add(1) + 1,
                                  answers ? &m_ledger : nullptr, m_options.refusal);
        if (telegram) {
            req.telegram = true;
            req.transactionCode = telegram->transactionCode;
            req.terminalId = telegram->terminalId;
            req.reversal = telegram->reversal;
        }
    }
    // A copy is kept because req is moved into the record list.
    const Record decoded = req;
    record(std::move(req));

    // The delay applies to every behaviour except hangup, after the request has been recorded.
    if (m_options.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.delayMs));

    // These four behaviours reply the same way whether or not the request decoded.
    switch (behaviour) {
    case Behaviour::Silent:
        holdOpen(fd, m_options.holdMs, m_stop);
        return;
    case Behaviour::Short:
        sendBytes(fd, "0006ABCDEF");
        return;
    case Behaviour::Oversized:
        sendBytes(fd, "9999" + std::string(9999, '0'));
        return;
    case Behaviour::Unframed:
        sendBytes(fd, m_options.reply);
        return;
    default:
        break;
    }
    if (!decoded.ok)
        return; // nothing sensible to answer

    // A telegram answer takes precedence; otherwise Refuse uses the refusal text and every other
    // behaviour the fixed reply.
    const std::string& text = telegram                         ? telegram->answer
                              : behaviour == Behaviour::Refuse ? m_options.refuseReply
                                                               : m_options.reply;
    std::string body; // everything after the count digits
    // Clear requests get a clear reply; the others are encrypted with the key their request named.
    if (decoded.kind == "clear") {
        body = text;
    } else {
        const auto& key = m_options.keys.keys[static_cast<std::size_t>(decoded.key - '0')];
        auto hex = vanrelay::encryptToHex(key, bytesOf(text));
        if (!hex)
            return;
        // Removes the last two hex characters, one byte's worth, so the text is no longer whole
        // hex blocks.
        if (behaviour == Behaviour::BadHex)
            hex->resize(hex->size() - 2);
        if (decoded.kind == "approval") {
            // For BadPlainLength the field is one more than the ciphertext's byte count, so it can
            // never equal the text length; with 32 hex characters it reads 17.
            const std::size_t plainField =
                behaviour == Behaviour::BadPlainLength ? hex->size() / 2 + 1 : text.size();
            body = std::string(1, decoded.key) + "=" + fourDigits(plainField) + *hex;
        } else {
            // The header is padded with spaces or cut to the relay header length.
            std::string header = m_options.replyHeader.empty() ? decoded.header : m_options.replyHeader;
            header.resize(vanrelay::kRelayHeader, ' ');
            body = header + *hex + "\r";
        }
    }
    // Mismatch announces 16 bytes more than it sends, then keeps the connection open so the client
    // is left waiting for them.
    const std::size_t announced = behaviour == Behaviour::Mismatch ? body.size() + 16 : body.size();
    const std::string frame = fourDigits(announced) + body;
    if (behaviour == Behaviour::Split) {
        // A 41-byte frame goes out as 20 bytes, then the remaining 21 bytes 200 ms later.
        const std::size_t half = frame.size() / 2;
        sendBytes(fd, std::string_view(frame).substr(0, half));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sendBytes(fd, std::string_view(frame).substr(half));
        return;
    }
    sendBytes(fd, frame);
    if (behaviour == Behaviour::Mismatch)
        holdOpen(fd, m_options.holdMs, m_stop);
}

} // namespace quentorhost
