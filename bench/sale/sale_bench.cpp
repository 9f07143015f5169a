// Whole D1 sales through the real agent: terminal-sim on COM3 answers the
// card read at once, pexahost approves over loopback. Two figures:
//
// BM_SaleOverhead: the request-to-reply time of each sale minus the waits
//   imposed on the agent: the socket's 50 ms end-of-request silence, the
//   terminal's answers (from its log: each request frame received to the last
//   byte of its answer sent), the host's answers (from its journal: the
//   connection accepted to the answer ready, "host_us"), and the spacing of
//   the device link's reply events (at least 100 ms apart: a card read
//   answered sooner than that after the acknowledgement waits for its turn).
//   The manual time of each iteration is that overhead; the counters give
//   its median and p90, and the pieces.
// BM_CpuWaitingForCard: the agent's CPU (utime + stime from /proc/<pid>/stat,
//   and the nanosecond run time of its threads from schedstat) while a sale
//   waits 10 s on a terminal that takes the card request and sends nothing;
//   "CC" then ends the sale.
//
// SALE_BENCH_SALES and SALE_BENCH_WAIT_S shorten the runs (smoke runs).

#include "AgentHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QProcess>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

using harness::Sim;

// The text a file gained past `offset`; `offset` moves to its end.
std::string ReadFrom(const std::string& path, size_t& offset)
{
    const std::string all = harness::ReadFile(path);
    if (all.size() <= offset)
        return {};
    std::string part = all.substr(offset);
    offset = all.size();
    return part;
}

// Milliseconds of the day of a terminal-sim log line ("HH:MM:SS.mmm ...").
long LineMs(const std::string& line)
{
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

// The terminal's own answer time in a piece of its log: for every request
// frame received, the time until the last byte of its answer went out (its
// ACK, or the last frame of its answer).
constexpr double kEventSpacingMs = 100.0; // the device link's spacing of reply events

struct TerminalTimes
{
    double answering = 0;                   // the terminal's own time
    double pacing = 0;                      // reply events held back to keep them 100 ms apart
    long firstReceived = -1, lastSent = -1; // ms of the day
};

TerminalTimes TerminalMs(const std::string& log)
{
    TerminalTimes out;
    std::istringstream in(log);
    std::string line;
    long received = -1, lastSent = -1;
    double lastFired = -1e9;
    auto close = [&] {
        if (received >= 0 && lastSent >= received)
            out.answering += static_cast<double>(lastSent - received);
        if (lastSent >= 0)
            out.lastSent = lastSent;
        received = lastSent = -1;
    };
    while (std::getline(in, line)) {
        const long t = LineMs(line);
        if (t < 0)
            continue;
        if (line.find(" RX frame") != std::string::npos) {
            close();
            received = t;
            if (out.firstReceived < 0)
                out.firstReceived = t;
        } else if (line.find(" TX ") != std::string::npos && received >= 0) {
            lastSent = t < received ? t + 86400000L : t;
            if (line.find(" TX frame") != std::string::npos) {
                // The agent raises the terminal's reply events at least
                // kEventSpacingMs apart: one that comes sooner waits its turn.
                const double fired = std::max(static_cast<double>(lastSent), lastFired + kEventSpacingMs);
                out.pacing += fired - static_cast<double>(lastSent);
                lastFired = fired;
            }
        }
    }
    close();
    return out;
}

// Milliseconds of the local day, as terminal-sim stamps its log.
double DayMs(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const double ms =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000) /
        1000.0;
    return ((tm.tm_hour * 60.0 + tm.tm_min) * 60.0 + tm.tm_sec) * 1000.0 + ms;
}

// The host's own time in a piece of its journal: the sum of "host_us".
double HostMs(const std::string& journal, int& requests)
{
    double total = 0;
    const std::string key = "\"host_us\":";
    for (size_t at = journal.find(key); at != std::string::npos; at = journal.find(key, at + 1)) {
        total += std::atof(journal.c_str() + at + key.size()) / 1000.0;
        ++requests;
    }
    return total;
}

// One request on a fresh connection; the reply is complete when the agent closes.
std::string Request(int port, const std::string& text)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
        char buf[4096];
        ssize_t got;
        while ((got = ::recv(fd, buf, sizeof buf, 0)) > 0)
            reply.append(buf, static_cast<size_t>(got));
    }
    if (fd >= 0)
        ::close(fd);
    return reply;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The agent with its terminal on COM3 and one PEXA row.
struct Shop
{
    harness::Agent agent;
    QProcessEnvironment env;
    std::string scratch, terminalLog, journal;
    std::unique_ptr<Sim> terminal, host;

    explicit Shop(const char* scenario, bool withHost)
    {
        harness::EnsureApp();
        env = agent.Environment();
        scratch = env.value(QStringLiteral("XDG_RUNTIME_DIR")).toStdString();
        terminalLog = scratch + "/terminal.log";
        journal = scratch + "/pexahost/requests.jsonl";
        terminal = harness::StartTerminal(agent, QStringLiteral(TERMINAL_SIM),
                                          QStringLiteral(SCENARIO_DIR "/") + QString::fromLatin1(scenario),
                                          terminalLog, 3600);
        if (!terminal)
            return;
        int port = 0;
        if (withHost) {
            port = harness::StartPexaHost(agent, QStringLiteral(PEXAHOST_BIN), scratch + "/pexahost", host,
                                          {QStringLiteral("--journal"), q(journal)}, 3600);
            if (port <= 0)
                return;
        }
        agent.setup["SHOP_COUNT"] = "1";
        agent.shops["001"] = harness::VanRow("PEXA", "1000000002", port > 0 ? port : 9);
        started = agent.Start();
    }
    bool started = false;
};

// utime + stime in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
long CpuTicks(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int n = 3; fields >> f; ++n) {
        if (n == 14)
            utime = std::atol(f.c_str());
        if (n == 15) {
            stime = std::atol(f.c_str());
            break;
        }
    }
    return utime + stime;
}

// Run time of all the process's threads in nanoseconds (schedstat's first field).
double RunNs(qint64 pid)
{
    double ns = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream in(tasks.filePath(tid).toStdString() + "/schedstat");
        double run = 0;
        if (in >> run)
            ns += run;
    }
    return ns;
}

constexpr double kSilenceMs = 50.0; // the socket's end-of-request silence

void BM_SaleOverhead(benchmark::State& state)
{
    Shop shop("sale.scn", true);
    if (!shop.started) {
        state.SkipWithError("the agent or a simulator did not start");
        return;
    }
    // One sale first: the library's first connection and the database open.
    if (Request(shop.agent.tcpPort, "REQ=D1^00^1004^0").find("'RS04':'0000'") == std::string::npos) {
        state.SkipWithError(("the first sale was not approved: " + shop.agent.Log()).c_str());
        return;
    }
    size_t termAt = harness::ReadFile(shop.terminalLog).size();
    size_t journalAt = harness::ReadFile(shop.journal).size();
    std::vector<double> overhead, total, terminal, host, pacing, before, after;
    int hostRequests = 0;
    const qint64 pid = shop.agent.Process().processId();
    const double ns0 = RunNs(pid);
    for (auto _ : state) {
        // The transaction table keys its rows by the host's date and second:
        // each sale starts in a second of its own, as a shop's sales do, so
        // that every one stores its row.
        state.PauseTiming();
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) +
                                      std::chrono::milliseconds(5));
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto wallStart = std::chrono::system_clock::now();
        const std::string reply = Request(shop.agent.tcpPort, "REQ=D1^00^1004^0");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto wallEnd = std::chrono::system_clock::now();
        if (reply.find("'RS04':'0000'") == std::string::npos) {
            state.SkipWithError(("a sale was not approved: " + reply).c_str());
            return;
        }
        // Both logs are written before their answers go out.
        const std::string termPart = ReadFrom(shop.terminalLog, termAt);
        const std::string journalPart = ReadFrom(shop.journal, journalAt);
        const TerminalTimes term = TerminalMs(termPart);
        const double t = term.answering;
        const double h = HostMs(journalPart, hostRequests);
        if (std::getenv("SALE_BENCH_SHOW"))
            std::fprintf(stderr, "--- sale %.1f ms from %.1f to %.1f (ms of the day)\n%s%s", ms,
                         DayMs(wallStart), DayMs(wallEnd), termPart.c_str(), journalPart.c_str());
        const double own = ms - kSilenceMs - t - h - term.pacing;
        total.push_back(ms);
        terminal.push_back(t);
        host.push_back(h);
        pacing.push_back(term.pacing);
        overhead.push_back(own);
        // Where the agent's time lies: before the first frame to the terminal
        // (beyond the silence), after the terminal's last answer, and between.
        if (term.firstReceived >= 0 && term.lastSent >= 0) {
            before.push_back(static_cast<double>(term.firstReceived) - DayMs(wallStart) - kSilenceMs);
            after.push_back(DayMs(wallEnd) - static_cast<double>(term.lastSent));
        }
        state.SetIterationTime(std::max(own, 0.0) / 1000.0);
    }
    if (std::getenv("SALE_BENCH_SHOW"))
        std::fprintf(stderr, "--- agent log\n%s", shop.agent.Log().c_str());
    if (!overhead.empty())
        state.counters["agent_cpu_ms_per_sale"] =
            (RunNs(pid) - ns0) / 1e6 / static_cast<double>(overhead.size());
    state.counters["overhead_median_ms"] = Percentile(overhead, 0.5);
    state.counters["overhead_p90_ms"] = Percentile(overhead, 0.9);
    state.counters["before_terminal_median_ms"] = Percentile(before, 0.5);
    state.counters["after_terminal_median_ms"] = Percentile(after, 0.5);
    state.counters["total_median_ms"] = Percentile(total, 0.5);
    state.counters["terminal_median_ms"] = Percentile(terminal, 0.5);
    state.counters["event_pacing_median_ms"] = Percentile(pacing, 0.5);
    state.counters["host_median_ms"] = Percentile(host, 0.5);
    state.counters["host_requests_per_sale"] =
        overhead.empty() ? 0 : static_cast<double>(hostRequests) / static_cast<double>(overhead.size());
}

void BM_CpuWaitingForCard(benchmark::State& state)
{
    const int waitS = EnvInt("SALE_BENCH_WAIT_S", 10);
    Shop shop("sale-no-card.scn", false);
    if (!shop.started) {
        state.SkipWithError("the agent or the terminal did not start");
        return;
    }
    const qint64 pid = shop.agent.Process().processId();
    double ticksUsed = 0, nsUsed = 0;
    for (auto _ : state) {
        const int port = shop.agent.tcpPort;
        auto sale = std::async(std::launch::async, [port] { return Request(port, "REQ=D1^00^1004^0"); });
        if (!harness::WaitForFileContaining(shop.terminalLog, "REQ FB 11 20", 20000)) {
            state.SkipWithError("the card request did not reach the terminal");
            return;
        }
        const long t0 = CpuTicks(pid);
        const double n0 = RunNs(pid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(waitS));
        const long t1 = CpuTicks(pid);
        const double n1 = RunNs(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        ticksUsed = static_cast<double>(t1 - t0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        nsUsed = (n1 - n0) / 1e9;
        const std::string cc = Request(port, "REQ=CC");
        const std::string reply = sale.get();
        if (reply != "({'SUC':'01','MSG':'User Cancel !'})") {
            state.SkipWithError(("the waiting sale did not end on CC: " + cc + " / " + reply).c_str());
            return;
        }
        state.counters["cpu_percent_stat"] = 100.0 * ticksUsed / wall;
        state.counters["cpu_percent_schedstat"] = 100.0 * nsUsed / wall;
    }
}

} // namespace

BENCHMARK(BM_SaleOverhead)
    ->Iterations(EnvInt("SALE_BENCH_SALES", 50))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpuWaitingForCard)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
