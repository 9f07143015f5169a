#pragma once
// Test helpers shared by the platform tests and the tools' tests: a fresh
// temporary state folder with every location override pointing into it,
// child processes with captured output and bounded waits, and waits on file
// changes and process ends.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::testutil {

// Creates a temporary folder and points PEXA_REGISTRY, PEXA_WINMSG_DIR,
// PEXA_COMDIR, PEXA_DOCUMENTS, PEXA_CRASH_DIR, QUENTOR_LOG_DIR,
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME, XDG_STATE_HOME and the program-folder
// variables into it. The folder is removed again by the destructor.
class TempEnv final
{
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;
    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

struct RunResult
{
    int exitCode = -1; // -1 when the process did not end in time or was killed by a signal
    std::string out;
    std::string err;
};

// A child process with its standard output and error on pipes.
class Child final
{
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child(); // kills the child when it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    // One line of standard output without its line end; empty on time-out or end.
    std::string readLine(int timeoutMs);
    // Waits for the end and collects the rest of the output; exit code or -1.
    RunResult finish(int timeoutMs);
    // The signal that ended the child, 0 when none; waits up to timeoutMs.
    int waitSignal(int timeoutMs);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_outBuf;
    std::string m_errBuf;
    bool m_reaped = false;
    int m_status = 0;
    bool pump(int timeoutMs, int wakeFd = -1);
    bool reap(int timeoutMs);
};

// Runs a program to its end (killed after timeoutMs).
RunResult run(const std::vector<std::string>& argv, int timeoutMs = 20000);

// Runs the Qt event loop until `done` holds, looking at it again whenever one
// of the files changes (or, while a file does not exist yet, the nearest
// folder above it that does); false when it still does not hold after
// timeoutMs. Creates the process's QCoreApplication when it has none.
bool waitForFiles(const std::vector<std::string>& paths, const std::function<bool()>& done,
                  int timeoutMs = 10000);
// Waits, as waitForFiles, until the file at `path` holds `part`.
bool waitForFileContaining(const std::string& path, const std::string& part, int timeoutMs = 10000);

// Waits until each process has ended, on its process descriptor, whoever its
// parent is; a process already gone counts as ended. False after timeoutMs.
bool waitForExit(const std::vector<pid_t>& pids, int timeoutMs);

} // namespace platform::testutil
