// Starts the velhost simulator for a test and stops it again. The program is
// looked up beside the running test executable (all programs share one
// output folder). Header-only so that the library's tests and the
// simulator's own tests use it alike.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velhost::testing {

inline std::string besideSelf(const std::string& name)
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return name;
    std::string self(buf, static_cast<size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + name;
}

inline bool velhostPresent()
{
    struct stat st
    {
    };
    return ::stat(besideSelf("velhost").c_str(), &st) == 0;
}

// Reads the lines the simulator recorded (one JSON object per request).
inline std::vector<std::string> readRecord(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

class VelHostProcess final
{
public:
    // args: behaviour options (--script ..., --reply ...); --port 0 and
    // --settings are added. Empty port() means it did not start.
    VelHostProcess(const std::string& settings, const std::string& record, std::vector<std::string> args)
    {
        std::vector<std::string> all{besideSelf("velhost"), "--listen", "127.0.0.1",      "--port", "0",
                                     "--settings",          settings,   "--idle-exit-ms", "60000"};
        if (!record.empty()) {
            all.push_back("--record");
            all.push_back(record);
        }
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const int rc = ::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(out[0]);
            return;
        }
        // First line: "listening 127.0.0.1:NNNNN".
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        ::close(out[0]);
        m_firstLine = line;
        const size_t colon = line.rfind(':');
        if (line.rfind("listening 127.0.0.1:", 0) == 0 && colon != std::string::npos)
            m_port = std::atoi(line.c_str() + colon + 1);
    }
    ~VelHostProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    VelHostProcess(const VelHostProcess&) = delete;
    VelHostProcess& operator=(const VelHostProcess&) = delete;

    int port() const { return m_port; }
    const std::string& firstLine() const { return m_firstLine; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_firstLine;
};

} // namespace velhost::testing
