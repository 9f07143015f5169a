#pragma once
// The simulated PEXA host without its sockets: the scenario (merchants, BIN
// rows, answer rules), the approvals it issued, and the journal of requests.
// The VEL and QUENTOR host simulators may link this too (target
// pexahost_core) to answer telegrams with the same rules.
#include "common/expected.h"
#include "pexa/host_frame.h"
#include "pexa/items.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pexahost {

struct Rule
{
    std::string name;
    // Conditions; empty (or -1) means "any".
    std::string code;           // S02 equals
    std::string tid;            // S05 equals
    std::string cardPrefix;     // S09 starts with (card requests)
    std::string barcodePrefix;  // S09 starts with (simple-payment pre-approval)
    long long amountOver = -1;  // S12 greater than
    long long amountUnder = -1; // S12 less than
    // Answer.
    std::string answer = "8000";
    std::string message = "REFUSED";
    std::string signature;   // pre-approval: "Y" asks the agent for a signature
    bool loseAnswer = false; // "lose_answer = Y": approves, journals, and never answers
    int delayMs = 0;         // "delay_ms = N": approves, journals, answers N ms later
};

struct Scenario
{
    std::map<std::string, std::map<std::string, std::string>> merchants; // tid -> "1300" ...
    std::vector<std::string> bins;                                       // "TID;BIN;CCD"
    std::vector<Rule> rules;

    static common::Expected<Scenario> Parse(std::string_view text);
    static common::Expected<Scenario> Load(const std::string& path);
    static Scenario Demo(); // the scenario of data/demo.ini
};

struct EngineOptions
{
    std::string advertiseHost = "127.0.0.1"; // "3210 = auto" answers this host ...
    int approvalPort = 4120;                 // ... and this port
    std::function<std::time_t()> now;        // test hook; time(nullptr) when empty
};

class Engine final
{
public:
    Engine(Scenario scenario, EngineOptions options);

    // Answers one request frame; `peer` is recorded in the journal. `lost`
    // (optional) is set when a rule says the answer never reaches the client.
    // `delayMs` (optional) is how long the answer is held back. With
    // `accepted` (when the connection was taken) the journal line also holds
    // "host_us": the host's own time from then until the answer was ready.
    pexa::proto::Frame Handle(const pexa::proto::Frame& request, std::string_view peer, bool* lost = nullptr,
                              int* delayMs = nullptr,
                              std::optional<std::chrono::steady_clock::time_point> accepted = {});

    // Answers a record text with answer fields (R01..R50); used by Handle and
    // by the telegram simulators.
    pexa::Fields Approve(const pexa::Fields& request, int mode);

    void SetJournal(std::ostream* out); // JSON lines; nullptr stops journaling
    void SetApprovalPort(int port);

    // Card data is never journaled in full: the first 6 characters stay.
    static std::string Mask(std::string_view cardData);

private:
    std::string Now(const char* format) const;
    std::string NextApproval();
    pexa::proto::Frame Answer(const pexa::proto::Frame& request, std::string status, std::string body) const;
    pexa::proto::Frame BinTable(const pexa::proto::Frame& request);
    pexa::proto::Frame ShopInfo(const pexa::proto::Frame& request);
    pexa::proto::Frame CancelBySerial(const pexa::proto::Frame& request);
    void Journal(std::string_view peer, const pexa::proto::Frame& request, const pexa::Fields& in,
                 const pexa::Fields& out, std::string_view note, std::string_view outcome = {},
                 bool lost = false, std::optional<std::chrono::steady_clock::time_point> accepted = {});

    struct Issued
    {
        std::string tid, date, amount;
        bool cancelled = false;
    };

    Scenario m_scenario;
    EngineOptions m_options;
    std::mutex m_mutex;
    std::map<std::string, Issued> m_issued; // approval number -> approval
    // "tid/serial" of every approval request -> its approval number ("" refused).
    std::map<std::string, std::string> m_bySerial;
    bool m_loseAnswer = false; // set by Approve for the request being handled
    int m_delayMs = 0;         // likewise
    unsigned long m_nextApproval = 0;
    std::ostream* m_journal = nullptr;
};

} // namespace pexahost
