// Processor faults inside an entry point. While a guarded body runs, a fault
// (SIGSEGV, SIGBUS, SIGFPE) on the calling thread writes a crash report and
// returns control to the entry point, which then answers with the result it
// had reached. Faults on other threads go on to the previous handler.
#pragma once

#include <cstdint>
#include <string>

namespace vb {

struct FaultInfo
{
    int signal = 0;
    uintptr_t address = 0;
    unsigned code = 0; // the Windows exception code the fault stands for
};

// Runs body(arg). True when it ran to its end; false when a fault ended it
// (info says which).
bool runFaultGuarded(void (*body)(void*), void* arg, FaultInfo& info);

// The crash folder: $PEXA_CRASH_DIR, else $XDG_STATE_HOME/pexa/crash, else
// ~/.local/state/pexa/crash. Created owner-only when a report is written.
std::string crashDir();

// Tests make an entry point fault at a given stage through this hook.
enum class FaultStage {
    Entered = 1,      // after the entry lines are composed
    ExchangeDone = 2, // after the first exchange has returned
};
using FaultHook = void (*)(FaultStage stage);
void setFaultHookForTests(FaultHook hook);
void faultPoint(FaultStage stage);

} // namespace vb
