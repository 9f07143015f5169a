#pragma once
// The simulated terminal: reads the agent's bytes, acknowledges and checks
// them, and plays the scenario's rules. Transport-agnostic: a pseudo-terminal
// (serial route) or the reader gateway's window messages (relay route).

#include "Scenario.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace termsim {

class Transport
{
public:
    virtual ~Transport() = default;
    // Bytes that arrived within `timeoutMs` (empty when none).
    virtual std::string read(int timeoutMs) = 0;
    virtual bool write(std::string_view bytes) = 0;
    // Frames travel one per message on the relay route: no ACK/NAK there.
    virtual bool acknowledges() const = 0;
};

struct EngineOptions
{
    std::string logPath;    // every frame seen and sent; card data masked
    std::string captureDir; // print jobs (bytes outside frames) land here
    int printIdleMs = 300;  // a print job ends after this much quiet
    int ackWaitMs = 1000;   // how long a reply waits for the agent's ACK
    std::string pexaDir;    // folder the Pexa library works in (signature encryption)
};

// A 128 x 64 one-bit BMP file (1,086 bytes), white, with black strokes drawn
// between the given points (x1, y1, x2, y2 each, in the bitmap's space).
std::string SignatureBitmap(const std::vector<std::array<int, 4>>& strokes);
// Encrypts a signature bitmap with the Pexa library next to the program, as
// the pad does. Negative when the library or its entry point is missing.
int EncryptSignature(const std::string& key, const std::string& bitmap, const std::string& pexaDir,
                     std::string& out, std::string& error);

// The hexadecimal form of a frame for the simulator's log: card numbers and
// track data (runs of twelve digits or more, as text or packed two a byte)
// show "*" (2A) after their first six digits.
std::string MaskedLogHex(std::string_view bytes);

class Engine
{
public:
    Engine(Scenario scenario, Transport& transport, EngineOptions options);
    ~Engine();

    // Runs until `stop` says so or `maxMs` passed.
    void run(const std::function<bool()>& stop, int maxMs);

    int printJobs() const { return m_jobs; }

private:
    struct Fault
    {
        bool badCrc = false;
        int cut = -1;
        bool noAckWait = false;
    };

    void pump(int ms);
    void consume();
    void onFrame(const std::string& frame);
    void runActions(const std::vector<Action>& actions);
    void runAction(const Action& a);
    void sendReply(std::string frame);
    std::string frameFor(int cmd, std::string_view body);
    std::string replyBody(const Action& a, int cmd, std::string_view data);
    void flushPrint(bool force);
    void log(const char* dir, const char* kind, std::string_view bytes);
    void logText(const std::string& text);

    Scenario m_sc;
    Transport& m_t;
    EngineOptions m_opt;
    std::FILE* m_log = nullptr;
    std::string m_in;
    std::deque<std::string> m_pendingFrames;
    int m_acks = 0, m_naks = 0;
    Fault m_fault;
    uint8_t m_seq = 0;
    std::string m_print;
    std::chrono::steady_clock::time_point m_lastPrint;
    int m_jobs = 0;
    std::vector<int> m_used;
    std::vector<std::array<int, 4>> m_strokes; // pen segments of the running signature
};

// Builders shared with the tests.
std::string FrameP0(std::string_view cmdAndBody);
std::string FrameP1(uint8_t seq, int cmd, std::string_view body);
// Card-data record of replies FB 11 20/21/26 from an action's arguments.
std::string CardRecordFromAction(const Action& a);

} // namespace termsim
