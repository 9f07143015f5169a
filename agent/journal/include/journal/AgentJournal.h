#pragma once
// The journal as the agent runs it: opens DB/Journal.db with its key, follows
// sales (SaleRecorder), runs recovery at start and the reversals on a thread
// of their own, so that a host that does not answer never holds up the main
// thread. Settings (OPTION.ini, section JOURNAL):
//
//   REVERSAL_FIRST_MS     pause after the first failed attempt (2000), doubled each time
//   REVERSAL_MAX_MS       longest pause (600000)
//   REVERSAL_GIVE_UP_SEC  how long a reversal is tried (86400: a day)
//
//     journal::AgentJournal j;
//     j.Start({dbFolder, optionIni, &pexaApi, &vanLibraries, post, log}, &error);
//     payment.observer = j.Recorder();

#include <memory>
#include <string>

#include "journal/Recovery.h"
#include "journal/SaleRecorder.h"

namespace device {
struct PexaApi;
}
namespace transaction {
class VanLibraries;
}

namespace journal {

class AgentJournal final
{
public:
    struct Options
    {
        std::string dbFolder;  // DB/ of the program folder
        std::string optionIni; // SETUP/OPTION.ini
        const device::PexaApi* pexa = nullptr;
        transaction::VanLibraries* vans = nullptr;
        std::function<void(int code, const std::string& text)> post;
        std::function<void(const std::string& name, const std::vector<std::string>& fields)> log;
    };

    AgentJournal();
    ~AgentJournal(); // Stop()
    AgentJournal(const AgentJournal&) = delete;
    AgentJournal& operator=(const AgentJournal&) = delete;

    // Opens the journal and starts recovery. False (with the reason) when the
    // journal cannot be opened: sales then run without it.
    bool Start(const Options& options, std::string* error = nullptr);
    // Ends the reversal thread (a running attempt finishes first).
    void Stop();

    SaleRecorder* Recorder();
    Recovery* Reversals();
    Journal& Rows() { return m_journal; }

    static RecoverySettings SettingsFrom(const std::string& optionIni);

private:
    struct Worker;
    Journal m_journal;
    std::unique_ptr<SaleRecorder> m_recorder;
    std::unique_ptr<Recovery> m_recovery;
    std::unique_ptr<Worker> m_worker;
};

// The reversal hooks of the real libraries (also used by the tests against the simulators).
ReverseOutcome CancelPexaBySerial(const Entry& e);
ReverseOutcome ReverseBridge(const Entry& e, const std::string& telegram, transaction::VanLibraries& vans,
                             const device::PexaApi& pexa);

} // namespace journal
