#pragma once
// The QUENTOR approval host, simulated: listens on loopback, decrypts what
// arrives, records every request and answers with a scripted behaviour.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings.h"
#include "telegram_answer.h"

namespace quentorhost {

// What the host does with one connection.
enum class Behaviour {
    Approve,        // framed, encrypted reply with the approval telegram
    Refuse,         // the same with the refusal telegram
    Unframed,       // the reply text without count digits, then close
    Mismatch,       // a count 16 larger than what follows; the connection stays open
    Hangup,         // close right after accepting, nothing read
    Silent,         // read the request and never answer
    Short,          // "0006" and six bytes
    Oversized,      // "9999" and 9,999 bytes
    Split,          // the approval reply in two pieces, 200 ms apart
    BadPlainLength, // approval reply whose plain length exceeds the decrypted text
    BadHex,         // encrypted text that is not whole blocks
};

std::optional<Behaviour> behaviourFromName(std::string_view name);
const char* behaviourName(Behaviour b);
// "approve,refuse,..." -> list; nullopt on an unknown name.
std::optional<std::vector<Behaviour>> parseScenario(std::string_view text);

struct HostOptions
{
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    vanrelay::KeyTable keys;
    // One behaviour per connection, in order; the last one repeats.
    std::vector<Behaviour> scenario{Behaviour::Approve};
    // Approval requests that are the agent's VAN telegrams get a telegram
    // answer; everything else, or everything when this is off, the fixed text.
    bool telegramAnswers = true;
    std::string reply = "QNTSIM APPROVED 0000 TEST REPLY";
    std::string refuseReply = "QNTSIM REFUSED 8000 TEST REPLY";
    // Header of encrypted relay replies (29 bytes); empty echoes the request's.
    std::string replyHeader;
    int delayMs = 0;
    // Longest a silent or mismatched connection is held open.
    int holdMs = 10000;
    // JSON lines, one per request; empty: none.
    std::string recordPath;
    // Sales the host refuses although the behaviour approves.
    RefusalRules refusal;
};

// One request as the host decoded it.
struct Record
{
    int seq = 0;
    std::string behaviour;
    std::string kind; // "approval", "relay", "clear", "none" (nothing read), "unknown"
    bool ok = false;
    std::string error;
    std::size_t length = 0; // bytes of the message, count digits included
    std::size_t count = 0;  // the count digits' value
    std::string prefix;     // the message's first 10 bytes
    char key = 0;           // key digit, 0 when none
    std::size_t plainLength = 0;
    std::string header; // relay: 29 clear bytes
    std::string plain;  // decrypted body (clear variant: whole telegram)
    // Set when the approval request was the agent's VAN telegram.
    bool telegram = false;
    std::string transactionCode;
    std::string terminalId;
    bool reversal = false;
};

std::string recordToJson(const Record& r);

// Decodes one whole request message (count digits included).
Record decodeRequest(const vanrelay::KeyTable& keys, std::span<const unsigned char> message);

class QuentorHost final
{
public:
    explicit QuentorHost(HostOptions options);
    ~QuentorHost();
    QuentorHost(const QuentorHost&) = delete;
    QuentorHost& operator=(const QuentorHost&) = delete;

    // Binds and starts serving; false with a reason when the port is taken.
    bool start(std::string* error = nullptr);
    void stop();
    std::uint16_t port() const { return m_port; }

    int connections() const { return m_connections.load(); }
    // Connections handled to their end.
    int finished() const { return m_finished.load(); }
    // Waits until `count` connections have been handled to their end; false after timeoutMs.
    bool waitFinished(int count, int timeoutMs);
    std::vector<Record> records() const;

private:
    void acceptLoop();
    void serve(int fd, int index);
    void record(Record r);

    HostOptions m_options;
    int m_listenFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_finished{0};
    std::atomic<int> m_approvals{0};
    Ledger m_ledger; // approvals issued, for cancellations
    std::thread m_acceptor;
    std::mutex m_lock;                         // guards m_workers, m_records and the record file
    std::condition_variable m_finishedChanged; // with m_lock
    std::vector<std::thread> m_workers;
    std::vector<Record> m_records;
};

} // namespace quentorhost
