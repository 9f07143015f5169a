#pragma once
// Starts the real agent program on a fresh program folder with free ports and
// talks to it over TCP and HTTP as a POS would.

#include <map>
#include <string>

#include <QProcess>
#include <QTemporaryDir>

namespace harness {

// A QCoreApplication for the test process (sockets, processes).
void EnsureApp();
int FreePort();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// An INI file with one section: key=value lines ending CR LF.
std::string IniText(const std::string& section, const std::map<std::string, std::string>& values);

struct HttpReply
{
    int status = 0;
    std::string headers; // raw header block
    std::string body;
    bool ok = false; // a complete answer arrived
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
    int tcpPort = 0;
    int httpPort = 0;

    // Starts the program and waits until the socket answers; with `waitHttp`
    // also until the HTTP gateway answers (it starts two seconds later).
    bool Start(bool waitHttp = false);
    // SIGTERM and wait; the exit code (-1 when it had to be killed).
    int Stop();
    bool Running() const;
    QProcess& Process() { return m_process; }
    QProcessEnvironment Environment() const;

    // One request over the socket: the bytes the agent wrote before it closed.
    std::string Tcp(const std::string& request, int timeoutMs = 5000) const;
    // A GET with a raw target; host header and source address as given.
    HttpReply Http(const std::string& target, const std::string& host = {},
                   const std::string& source = "127.0.0.1", int timeoutMs = 5000) const;

    std::string Log() const; // today's log file
    std::string Path(const std::string& relative) const { return home + "/" + relative; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace harness
