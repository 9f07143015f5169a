#pragma once
// Starts the real agent program on a fresh program folder and talks to it over
// TCP and HTTP as a POS would. The agent binds port 0 and announces the ports
// it got on standard output; the harness waits for those lines.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace harness {

// A QCoreApplication for the test process (sockets, processes).
void EnsureApp();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Waits, on file-change events, until the file at `path` holds `part`.
bool WaitForFileContaining(const std::string& path, const std::string& part, int timeoutMs = 10000);
// Waits, on change events of the files (or of their folders while they do not
// exist yet), until `done` holds; false after `timeoutMs`.
bool WaitForFiles(const std::vector<std::string>& paths, const std::function<bool()>& done,
                  int timeoutMs = 10000);
// An INI file with one section: key=value lines ending CR LF.
std::string IniText(const std::string& section, const std::map<std::string, std::string>& values);

struct HttpReply
{
    int status = 0;
    std::string headers; // raw header block
    std::string body;
    bool ok = false; // a complete answer arrived
};

// A helper program (a simulator, a page server) for one test: started with
// its arguments, its output lines read for readiness, ended at the end.
class Sim
{
public:
    Sim(const QProcessEnvironment& env, const QString& program, const QStringList& args);
    ~Sim(); // terminates it (killed after 3 s)
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    // Waits for its output line starting with `prefix`; the number after the
    // line's last ':' (its port), 1 for a line without one, 0 when none came.
    int Ready(const std::string& prefix, int timeoutMs = 10000);
    // Every line read so far.
    const std::string& Output() const { return m_out; }

private:
    QProcess m_proc;
    std::string m_out;
};

class Agent
{
public:
    Agent();
    ~Agent(); // stops the program

    // Settings written before the start (OPTION.ini section SETUP); HTTP_PORT is set.
    std::map<std::string, std::string> setup;
    // SHOP.ini rows ("001" ...), written when not empty.
    std::map<std::string, std::map<std::string, std::string>> shops;
    // Program folder; may be replaced before Start (missing or unusable folders).
    std::string home;
    // 0: the agent picks a free port and announces it (filled in by Start).
    // Set before Start to point the agent at a port someone else holds.
    int tcpPort = 0;
    int httpPort = 0;
    // False when the request port is held by someone else: Start then does not
    // wait for the agent's socket.
    bool expectTcp = true;
    // Umask the program starts with (-1: the test's own).
    int umask = -1;

    // Starts the program and waits until the socket listens; with `waitHttp`
    // also until the HTTP gateway listens (it starts two seconds later).
    bool Start(bool waitHttp = false);
    // Waits for the next "http port N" announcement (after a restart of the gateway).
    bool WaitHttp(int timeoutMs = 20000);
    // The signal (SIGTERM unless told) and wait; the exit code (-1 when it
    // crashed or had to be killed).
    int Stop(int signal = 15);
    bool Running() const;
    QProcess& Process() { return m_process; }
    QProcessEnvironment Environment() const;

    // One request over the socket: the bytes the agent wrote before it closed.
    std::string Tcp(const std::string& request, int timeoutMs = 5000) const;
    // A GET with a raw target; host header and source address as given, and
    // further header lines ("Referer: ...\r\n") after the Host header.
    HttpReply Http(const std::string& target, const std::string& host = {},
                   const std::string& source = "127.0.0.1", int timeoutMs = 5000,
                   const std::string& headerLines = {}) const;

    std::string Log() const;     // today's log file
    std::string LogPath() const; // its path
    std::string Path(const std::string& relative) const { return home + "/" + relative; }
    // The folder that stands for the user's Documents (card stores, library logs).
    std::string Documents() const { return m_dir.path().toStdString() + "/Documents"; }

private:
    // Reads the agent's standard output until a line starting with `prefix`; its number.
    int WaitForLine(const std::string& prefix, int timeoutMs);

    QTemporaryDir m_dir;
    QProcess m_process;
    std::string m_out;
};

// The simulated shop of the sale tests, around an agent that has not started yet.
// terminal-sim as the card terminal on COM3 with a scenario file, its log at
// `log`, signatures sealed in the agent's Pexa documents folder; the agent's
// pad settings point at it. Null when it did not come up.
std::unique_ptr<Sim> StartTerminal(Agent& agent, const QString& program, const QString& scenario,
                                   const std::string& log, int maxSeconds = 120);
// The PEXA host simulator on a free port, its files in `dir`, its CA where the
// agent's Pexa library looks, `extra` arguments appended; its approval port
// (0 when it did not come up).
int StartPexaHost(const Agent& agent, const QString& program, const std::string& dir,
                  std::unique_ptr<Sim>& host, const QStringList& extra = {}, int exitAfterSeconds = 120);
// One VAN row of SHOP.ini for a host on the loopback address.
std::map<std::string, std::string> VanRow(const std::string& van, const std::string& tid, int port);

} // namespace harness
