// VEL approval host simulator: answers the VAN bridge library's requests over
// loopback with scripted behaviours and records what it decoded.
#pragma once

#include "telegram_answer.h"
#include "vb_settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velhost {

enum class Mode {
    Approve,   // decode, record, answer with the approval reply (or the telegram's answer)
    Refuse,    // decode, record, answer with the refusal reply (or the telegram's refusal)
    Unframed,  // decode, record, answer the raw reply as it is
    BadLength, // framed reply whose announced length differs from its body
    Oversize,  // framed reply announcing more than the library's decryption area
    Short,     // framed header and part of the body, then close
    Split,     // framed reply sent in several TCP segments with pauses
    Hangup,    // close right after accepting, read nothing
    Silent,    // decode, record, never answer
};

bool parseMode(const std::string& name, Mode& mode);
const char* modeName(Mode mode);

struct Options
{
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string settingsPath;
    std::string recordPath;
    std::vector<Mode> script{Mode::Approve}; // per connection; the last one repeats
    // The agent's VAN telegrams get an answer telegram; other telegram
    // requests, and all of them once --reply is given, the fixed texts below.
    bool telegramAnswers = true;
    RefusalRules refusal; // telegrams the host refuses under "approve"
    std::string reply;    // telegram approval reply (plain text)
    std::string kvReply = "R01=VEL;R07=0000;R12=00012345;";
    std::string refuseReply;
    std::string refuseKvReply = "R01=VEL;R07=8000;R12=;";
    std::string rawReply = "UNFRAMED REPLY";
    int announce = -1; // BadLength: plain length to announce (-1: body + 20)
    std::vector<size_t> splitAt{5, 20};
    int splitDelayMs = 50;
    int signWaitMs = 1000;   // how long to wait for a signature block after "SA"
    int kvSignWaitMs = 150;  // after a key-value "SB" (a bitmap may still follow)
    int idleExitMs = 120000; // end when no connection came for this long
    int maxConnections = 0;  // end after this many (0: no limit)
};

// Turns "\x1c", "\n", "\\" escapes into bytes.
std::string unescape(const std::string& text);
// Parses the command line; on error returns false with a message.
bool parseOptions(int argc, char** argv, Options& out, std::string& error);

class Server final
{
public:
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with a message when it cannot.
    bool start(std::string& error);
    int port() const { return m_port; }
    // Serves until idle time-out, connection limit or stop().
    void run();
    void stop();

private:
    void serve(int fd, int connection, Mode mode);
    void record(const std::string& line);

    Options m_options;
    vb::DeploymentValues m_values;
    int m_approvals = 0; // numbers the telegram approvals
    Ledger m_ledger;     // the approvals issued, for cancellations
    int m_listenFd = -1;
    int m_port = 0;
    volatile bool m_stop = false;
};

} // namespace velhost
