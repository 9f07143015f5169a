// 1,000 concurrent "REQ=GV" clients on the request socket while 200 idle
// connections (open, sending nothing) are held, plus one more "REQ=GV" that
// arrives while the burst is being served. Reported: how many of the 1,000
// were answered before the deadline, the time until the last answer, and the
// probe's round trip (the deadline when it got no answer). Goal: all 1,000
// answered and the probe under 1 s.
//
// Measured on the 2-core build machine (Debug build, default settings, loaded):
//   worker threads waiting for first bytes (before): 0 of 1000 answered within
//     30 s, probe unanswered
//   one I/O thread waiting and reading (after): 1000 of 1000, last answer
//     225-300 ms, probe 140-285 ms
// (bench/intake/README.md keeps the table.)
//
// Clients are plain non-blocking sockets on one poll loop, so the client side
// itself holds no thread per connection.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AgentHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIdle = 200;
constexpr int kClients = 1000;
constexpr auto kDeadline = std::chrono::seconds(30);
const std::string kRequest = "REQ=GV";

int Connect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Client
{
    int fd = -1;
    bool sent = false, done = false;
    std::string reply;
    Clock::time_point start, end;
};

// Drives every client one step on the poll loop: send once writable, read until the agent closes.
void Step(std::vector<Client*>& clients, int timeoutMs)
{
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (Client* c : clients)
        if (!c->done && c->fd >= 0) {
            fds.push_back({c->fd, static_cast<short>(c->sent ? POLLIN : POLLOUT), 0});
            owners.push_back(c);
        }
    if (fds.empty() || ::poll(fds.data(), fds.size(), timeoutMs) <= 0)
        return;
    for (size_t i = 0; i < fds.size(); ++i) {
        Client& c = *owners[i];
        if (fds[i].revents == 0)
            continue;
        if (!c.sent) {
            if (::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kRequest.size()))
                c.sent = true;
            else {
                c.done = true;
                c.end = Clock::now();
            }
            continue;
        }
        char buffer[512];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            c.reply.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            c.done = true;
            c.end = Clock::now();
        }
    }
}

bool Answered(const Client& c)
{
    return c.done && c.reply.find("'SUC':'00','VER':") != std::string::npos;
}

void BM_GV_BurstWithIdleConnections(benchmark::State& state)
{
    harness::Agent agent;
    if (!agent.Start()) {
        state.SkipWithError("the agent did not start");
        return;
    }
    double answered = 0, lastMs = 0, probeMs = 0, idleOpen = 0;
    for (auto _ : state) {
        std::vector<int> idle;
        for (int i = 0; i < kIdle; ++i)
            idle.push_back(Connect(agent.tcpPort));
        std::vector<Client> clients(kClients + 1);
        std::vector<Client*> all;
        const auto start = Clock::now();
        for (int i = 0; i < kClients; ++i) {
            clients[i].start = Clock::now();
            clients[i].fd = Connect(agent.tcpPort);
            all.push_back(&clients[i]);
        }
        // The probe arrives while the burst is being served.
        Client& probe = clients[kClients];
        bool probeStarted = false;
        while (Clock::now() - start < kDeadline) {
            if (!probeStarted) {
                int sent = 0;
                for (int i = 0; i < kClients; ++i)
                    sent += clients[i].sent ? 1 : 0;
                if (sent == kClients) {
                    probe.start = Clock::now();
                    probe.fd = Connect(agent.tcpPort);
                    all.push_back(&probe);
                    probeStarted = true;
                }
            }
            bool finished = probeStarted;
            for (const Client* c : all)
                finished = finished && c->done;
            if (finished)
                break;
            Step(all, 50);
        }
        answered = 0;
        Clock::time_point last = start;
        for (int i = 0; i < kClients; ++i)
            if (Answered(clients[i])) {
                ++answered;
                last = std::max(last, clients[i].end);
            }
        lastMs = std::chrono::duration<double, std::milli>(last - start).count();
        probeMs = Answered(probe) ? std::chrono::duration<double, std::milli>(probe.end - probe.start).count()
                                  : std::chrono::duration<double, std::milli>(kDeadline).count();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // How many idle connections the agent still holds open.
        idleOpen = 0;
        for (int fd : idle) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (fd >= 0 && !(::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK) == 0))
                ++idleOpen;
        }
        for (Client& c : clients)
            if (c.fd >= 0)
                ::close(c.fd);
        for (int fd : idle)
            if (fd >= 0)
                ::close(fd);
    }
    state.counters["answered_of_1000"] = answered;
    state.counters["last_answer_ms"] = lastMs;
    state.counters["probe_ms"] = probeMs;
    state.counters["idle_still_open"] = idleOpen;
    agent.Stop();
}

} // namespace

BENCHMARK(BM_GV_BurstWithIdleConnections)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    harness::EnsureApp();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
