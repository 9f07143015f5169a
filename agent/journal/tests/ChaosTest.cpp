// Crash rounds: the real agent sells through the real libraries to the host
// simulators (pexahost, velhost, quentorhost) with terminal-sim as the card
// terminal, and is killed with SIGKILL at each point of a sale in turn: after
// the journal row, during the host exchange, after the answer, after the
// database rows, after the reply. A last column keeps the agent alive while
// the host approves and its answer is lost. After every restart the test checks
// that no approved sale is missing from the agent's records, that every PEXA
// sale of unknown outcome was cancelled at pexahost (the host's own record
// agrees) or never approved, that VEL and QUENTR unknowns are reversed or
// flagged, and that both databases pass an integrity check.
//
// ORVANTIS_CHAOS_ROUNDS sets the rounds per cell (default 1, for CI).

#include "AgentHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <sqlite3.h>

namespace {

using harness::ReadFile;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Waits, on change events of the files, for `done` to become true; false after `timeoutMs`.
bool WaitFor(const std::vector<std::string>& files, const std::function<bool()>& done, int timeoutMs = 20000)
{
    return harness::WaitForFiles(files, done, timeoutMs);
}

// The journal and its write-ahead log, where a new state lands.
std::vector<std::string> JournalFiles(const std::string& home)
{
    return {home + "/DB/Journal.db", home + "/DB/Journal.db-wal"};
}

size_t Lines(const std::string& path)
{
    const std::string text = ReadFile(path);
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// A simulator for the whole suite: started with arguments, its listening
// lines read back for the port, ended at the end.
class Sim final
{
public:
    Sim(const std::string& program, const QStringList& args, const QProcessEnvironment& env = {})
    {
        if (!env.isEmpty())
            m_proc.setProcessEnvironment(env);
        m_proc.setProgram(q(program));
        m_proc.setArguments(args);
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start();
        m_proc.waitForStarted(5000);
    }
    ~Sim()
    {
        m_proc.terminate();
        if (!m_proc.waitForFinished(3000))
            m_proc.kill();
        m_proc.waitForFinished(1000);
    }
    // The port of the first line starting with `prefix` (":<port>" at its end), or the line itself.
    std::string Line(const std::string& prefix, int timeoutMs = 15000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            while (m_proc.canReadLine()) {
                const std::string line = m_proc.readLine().trimmed().toStdString();
                if (line.rfind(prefix, 0) == 0)
                    return line;
            }
            m_proc.waitForReadyRead(100);
        }
        return {};
    }
    int Port(const std::string& prefix)
    {
        const std::string line = Line(prefix);
        return line.empty() ? 0 : std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }

private:
    QProcess m_proc;
};

// Read-only look into a database file of the agent.
class Db final
{
public:
    explicit Db(const std::string& file)
    {
        sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(m_db, 2000);
    }
    ~Db() { sqlite3_close(m_db); }
    // The first row's columns as texts; empty when none.
    std::vector<std::string> Row(const std::string& sql, const std::string& arg = {})
    {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return out;
        if (!arg.empty())
            sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
            }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

enum class Point { Sent, Exchange, Answered, Stored, Replied, HostSilent };
const char* const kPointNames[] = {"after journal row",  "during host exchange", "after answer",
                                   "after database row", "after reply",          "host silent (no kill)"};
const char* const kCrashAt[] = {"sent", "", "answered", "stored", "replied", ""};
const char* const kRoutes[] = {"PEXA", "VEL", "QUENTR"};

struct Cell
{
    int rounds = 0, approved = 0, recovered = 0, reversed = 0, flagged = 0, lost = 0;
};

class Chaos : public ::testing::Test
{
protected:
    static constexpr const char* kTidNormal = "1000000001";
    static constexpr const char* kTidSlow = "1000000002";   // the host answers late
    static constexpr const char* kTidSilent = "1000000003"; // the host approves, the answer is lost

    void SetUp() override
    {
        harness::EnsureApp();
        const char* rounds = std::getenv("ORVANTIS_CHAOS_ROUNDS");
        m_rounds = rounds ? std::max(1, std::atoi(rounds)) : 1;
        m_root = m_tmp.path().toStdString();
        agent = std::make_unique<harness::Agent>();
        const std::string home = agent->home;
        for (const char* sub : {"/VAN/PEXA", "/VAN/VEL", "/VAN/QUENTR", "/SETUP"})
            QDir().mkpath(q(home + sub));
        copyOwnerOnly(VANBRIDGE_DEV_INI, home + "/VAN/VEL/vanbridge.ini");
        copyOwnerOnly(VANRELAY_DEV_KEYS, home + "/VAN/QUENTR/QntRelayKey.INI");

        harness::WriteFile(m_root + "/pexahost.ini", std::string("[rule slow]\ntid = ") + kTidSlow +
                                                         "\nanswer = 0000\ndelay_ms = 2000\n" +
                                                         "[rule silent]\ntid = " + kTidSilent +
                                                         "\nanswer = 0000\nlose_answer = Y\n");
        m_pexaRecord = m_root + "/pexahost/requests.jsonl";
        m_sims.push_back(std::make_unique<Sim>(
            PEXAHOST, QStringList{QStringLiteral("--dir"), q(m_root + "/pexahost"), QStringLiteral("--data"),
                                  q(m_root + "/pexahost.ini"), QStringLiteral("--port"), QStringLiteral("0"),
                                  QStringLiteral("--download-port"), QStringLiteral("0"),
                                  QStringLiteral("--export-ca"), q(home + "/VAN/PEXA/ca.pem"),
                                  QStringLiteral("--exit-after"), QStringLiteral("900")}));
        const int pexaPort = m_sims.back()->Port("listening approval ");

        // The silent VEL host: each sale's connection is never answered; the
        // library's own network cancellation that follows is approved.
        QStringList silentScript;
        for (int i = 0; i < m_rounds + 2; ++i)
            silentScript << QStringLiteral("silent") << QStringLiteral("approve");
        const struct
        {
            const char* tid;
            QStringList extra;
        } vel[] = {
            {kTidNormal, {}},
            {kTidSlow,
             {QStringLiteral("--script"), QStringLiteral("split"), QStringLiteral("--split-at"),
              QStringLiteral("4"), QStringLiteral("--split-delay-ms"), QStringLiteral("2000")}},
            {kTidSilent, {QStringLiteral("--script"), silentScript.join(QLatin1Char(','))}},
        };
        std::map<std::string, int> velPorts, qntPorts;
        for (const auto& v : vel) {
            const std::string record = m_root + "/vel-" + v.tid + ".jsonl";
            m_velRecord[v.tid] = record;
            QStringList args{QStringLiteral("--listen"),       QStringLiteral("127.0.0.1"),
                             QStringLiteral("--port"),         QStringLiteral("0"),
                             QStringLiteral("--settings"),     QStringLiteral(VANBRIDGE_DEV_INI),
                             QStringLiteral("--record"),       q(record),
                             QStringLiteral("--idle-exit-ms"), QStringLiteral("900000")};
            args << v.extra;
            m_sims.push_back(std::make_unique<Sim>(VELHOST, args));
            velPorts[v.tid] = m_sims.back()->Port("listening ");
        }
        const struct
        {
            const char* tid;
            QStringList extra;
        } qnt[] = {
            {kTidNormal, {}},
            {kTidSlow, {QStringLiteral("--delay-ms"), QStringLiteral("2000")}},
            {kTidSilent,
             {QStringLiteral("--scenario"), QStringLiteral("silent"), QStringLiteral("--hold-ms"),
              QStringLiteral("1500")}},
        };
        for (const auto& v : qnt) {
            const std::string record = m_root + "/qnt-" + v.tid + ".jsonl";
            m_qntRecord[v.tid] = record;
            QStringList args{QStringLiteral("--port"),      QStringLiteral("0"),
                             QStringLiteral("--keys"),      QStringLiteral(VANRELAY_DEV_KEYS),
                             QStringLiteral("--record"),    q(record),
                             QStringLiteral("--idle-exit"), QStringLiteral("900")};
            args << v.extra;
            m_sims.push_back(std::make_unique<Sim>(QUENTORHOST, args));
            qntPorts[v.tid] = m_sims.back()->Port("listening ");
        }

        // One VAN row per route and host behaviour, chosen by VAN code and terminal id.
        int n = 0;
        for (const char* tid : {kTidNormal, kTidSlow, kTidSilent}) {
            const std::map<std::string, int> ports = {
                {"PEXA", pexaPort}, {"VEL", velPorts[tid]}, {"QUENTR", qntPorts[tid]}};
            for (const char* route : kRoutes) {
                char section[16];
                std::snprintf(section, sizeof section, "%03d", ++n);
                agent->shops[section] = {{"VAN", route},
                                         {"TID", tid},
                                         {"BUSID", "1234567890"},
                                         {"VAN_IP", "127.0.0.1"},
                                         {"VAN_PORT", std::to_string(ports.at(route))},
                                         {"TCP_YN", "Y"}};
            }
        }
        agent->setup = {{"SHOP_COUNT", std::to_string(n)},
                        {"MULTI_YN", "Y"},
                        {"PAD_YN", "Y"},
                        {"PAD_PORT", "3"},
                        {"PAD_SPEED", "115200"}};
        // The VEL library's waits are short in the test.
        qputenv("VANBRIDGE_TEST_TIMEOUT_MS", "4000");

        m_terminal = std::make_unique<Sim>(
            TERMINAL_SIM,
            QStringList{QStringLiteral("--com"), QStringLiteral("3"), QStringLiteral("--scenario"),
                        QStringLiteral(CHAOS_DATA_DIR "/sale.scn"), QStringLiteral("--max-seconds"),
                        QStringLiteral("900")},
            agent->Environment());
        ASSERT_FALSE(m_terminal->Line("READY").empty());
        ASSERT_GT(pexaPort, 0);
    }

    void TearDown() override
    {
        qunsetenv("ORVANTIS_TEST_CRASH_AT");
        agent.reset();
        m_terminal.reset();
        m_sims.clear();
    }

    static void copyOwnerOnly(const std::string& from, const std::string& to)
    {
        QFile::remove(q(to));
        QFile::copy(q(from), q(to));
        QFile::setPermissions(q(to), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    bool startAgent(const char* crashAt)
    {
        if (crashAt && *crashAt)
            qputenv("ORVANTIS_TEST_CRASH_AT", crashAt);
        else
            qunsetenv("ORVANTIS_TEST_CRASH_AT");
        return agent->Start();
    }

    void killAgent()
    {
        agent->Process().kill();
        agent->Process().waitForFinished(5000);
    }

    // The sale request: a card read on the terminal, no signature, the
    // transaction number kept for "LA".
    static std::string Sale(const std::string& route, const std::string& tid, const std::string& number)
    {
        std::vector<std::string> f(37);
        f[1] = "D1";
        f[3] = "1000";
        f[8] = "K" + number;
        f[9] = number;
        f[10] = "NNYNNYNN";
        f[11] = tid;
        f[12] = "10";
        f[26] = route;
        std::string text = "REQ=";
        for (int i = 1; i <= 36; ++i)
            text += f[static_cast<size_t>(i)] + (i < 36 ? "^" : "");
        return text;
    }

    // The host's record of the request and (PEXA) of its cancellation.
    std::string pexaLine(const std::string& service, const std::string& serial)
    {
        const std::string text = ReadFile(m_pexaRecord);
        const std::string key = "\"service\":\"" + service + "\",\"tid\":";
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = text.substr(at, end - at);
            if (line.find(key) != std::string::npos &&
                line.find("\"serial\":\"" + serial + "\"") != std::string::npos)
                return line;
        }
        return {};
    }

    void Round(Point point, int routeIndex, const std::string& number, Cell& cell)
    {
        const std::string route = kRoutes[routeIndex];
        const std::string tid = point == Point::Exchange     ? kTidSlow
                                : point == Point::HostSilent ? kTidSilent
                                                             : kTidNormal;
        const int p = static_cast<int>(point);
        ASSERT_TRUE(startAgent(kCrashAt[p])) << "agent start";
        ++cell.rounds;

        const std::string request = Sale(route, tid, number);
        const std::string record = route == "PEXA"  ? m_pexaRecord
                                   : route == "VEL" ? m_velRecord[tid]
                                                    : m_qntRecord[tid];
        const size_t before = Lines(record);
        std::string reply;
        if (point == Point::Exchange) {
            // The kill comes once the host has the request and before it answers.
            std::thread pos([&] { reply = agent->Tcp(request, 15000); });
            const bool arrived = WaitFor({record}, [&] { return Lines(record) > before; });
            killAgent();
            pos.join();
            ASSERT_TRUE(arrived) << "the host never saw the request";
        } else {
            reply = agent->Tcp(request, 30000);
            if (kCrashAt[p][0] != '\0')
                agent->Process().waitForFinished(5000);
        }

        if (point != Point::HostSilent) {
            EXPECT_NE(agent->Process().state(), QProcess::Running) << "the agent should have died";
            killAgent();
            ASSERT_TRUE(startAgent(nullptr)) << "restart";
        }

        // Recovery settles the row: nothing left "sent" or "reversal queued".
        const std::string journal = agent->home + "/DB/Journal.db";
        std::vector<std::string> row;
        const bool settled = WaitFor(JournalFiles(agent->home), [&] {
            Db db(journal);
            row = db.Row("SELECT state, reversal, approvalNo, serial, note FROM Journal WHERE posNumber = ?",
                         number);
            return !row.empty() && row[0] != "sent" && row[1] != "reversal queued";
        });
        ASSERT_FALSE(row.empty()) << "no journal row for " << number;
        EXPECT_TRUE(settled) << number << " still " << row[0] << "/" << row[1] << " " << row[4];
        const std::string state = row[0], reversal = row[1], approval = row[2], serial = row[3];

        // What the host did, from its own record.
        bool hostApproved = !approval.empty();
        if (route != "PEXA") {
            const std::string text = ReadFile(record);
            size_t at = 0;
            for (size_t n = 0; n < before && at != std::string::npos; ++n)
                at = text.find('\n', at) + 1;
            for (size_t end; at != std::string::npos && (end = text.find('\n', at)) != std::string::npos;
                 at = end + 1) {
                const std::string line = text.substr(at, end - at);
                const bool sale = route == "VEL"
                                      ? line.find("\"byte13\":\" \"") != std::string::npos &&
                                            line.find("\"answer\":\"0000\"") != std::string::npos
                                      : line.find("\"behaviour\":\"approve\"") != std::string::npos;
                hostApproved = hostApproved || sale;
            }
        } else {
            const std::string ap = pexaLine("AP", serial);
            hostApproved = ap.find("\"answer\":\"0000\"") != std::string::npos &&
                           ap.find("\"approval\":\"\"") == std::string::npos;
        }
        if (hostApproved)
            ++cell.approved;

        bool lost = false;
        if (state == "answered" || state == "delivered") {
            // An answered sale is in the records: the journal, TranLog, and "LA"
            // or "LR". Killed right after the answer, nothing reached the POS:
            // "LR" gives the journal's reply in the HTTP record's shape; once it
            // went out it is delivered, and "LA" does not offer it again.
            Db db(agent->home + "/DB/Pexa.db");
            const bool inTranLog =
                !approval.empty() &&
                !db.Row("SELECT 1 FROM TranLog WHERE ApprovalNumber = ?", approval).empty();
            bool asked = false;
            if (point == Point::Answered) {
                const std::string lr = agent->Tcp("REQ=LR", 5000);
                asked = lr.rfind("({'TRN':'K" + number + "','SUC':'00'", 0) == 0 && !approval.empty() &&
                        lr.find(approval) != std::string::npos;
                EXPECT_TRUE(asked) << lr;
                EXPECT_EQ(agent->Tcp("REQ=LA^" + number, 5000),
                          "({'SUC':'01','MSG':'No Transaction history'})");
            } else {
                const std::string la = agent->Tcp("REQ=LA^" + number, 5000);
                asked = !approval.empty() && la.find(approval) != std::string::npos;
                EXPECT_TRUE(asked) << number << " " << la;
            }
            if (hostApproved && (asked || inTranLog || reply.find(approval) != std::string::npos))
                ++cell.recovered;
            else if (hostApproved)
                lost = true;
        } else {
            EXPECT_EQ(state, "unknown");
            if (reversal == "reversed")
                ++cell.reversed;
            else if (reversal == "needs checking")
                ++cell.flagged;
            else
                lost = true; // unsettled: it may stand at the host
            if (route == "PEXA") {
                // The host's own record agrees: its approval under that serial is cancelled.
                const std::string cx = pexaLine("CX", serial);
                const bool cancelled = cx.find("\"outcome\":\"CANCELLED\"") != std::string::npos ||
                                       cx.find("\"outcome\":\"ALREADY CANCELLED\"") != std::string::npos;
                EXPECT_FALSE(cx.empty()) << "no cancellation of serial " << serial;
                if (hostApproved && !cancelled)
                    lost = true;
            } else if (route == "QUENTR") {
                EXPECT_EQ(reversal, "needs checking");
            }
        }
        if (lost)
            ++cell.lost;
        EXPECT_FALSE(lost) << kPointNames[p] << " " << route << " " << number << ": " << state << "/"
                           << reversal;

        for (const char* file : {"/DB/Journal.db", "/DB/Pexa.db"}) {
            Db db(agent->home + file);
            const auto check = db.Row("PRAGMA integrity_check");
            EXPECT_EQ(check.empty() ? std::string() : check[0], "ok") << file;
        }
        agent->Stop();
    }

    std::unique_ptr<harness::Agent> agent;
    QTemporaryDir m_tmp;
    std::string m_root, m_pexaRecord;
    std::map<std::string, std::string> m_velRecord, m_qntRecord;
    std::vector<std::unique_ptr<Sim>> m_sims;
    std::unique_ptr<Sim> m_terminal;
    int m_rounds = 1;
};

TEST_F(Chaos, NoApprovedSaleIsLostWhereverTheAgentDies)
{
    // A sale nothing happens to ends "delivered" once the reply went out.
    ASSERT_TRUE(startAgent(nullptr));
    const std::string reply = agent->Tcp(Sale("PEXA", kTidNormal, "W00001"), 30000);
    ASSERT_EQ(reply.rfind("({'SUC':'00'", 0), 0u) << reply;
    std::vector<std::string> row;
    EXPECT_TRUE(WaitFor(JournalFiles(agent->home), [&] {
        row = Db(agent->home + "/DB/Journal.db").Row("SELECT state FROM Journal WHERE posNumber = 'W00001'");
        return !row.empty() && row[0] == "delivered";
    })) << (row.empty() ? std::string("no row") : row[0]);
    agent->Stop();

    std::map<std::pair<int, int>, Cell> table;
    int serial = 0;
    for (int p = 0; p <= static_cast<int>(Point::HostSilent); ++p)
        for (int r = 0; r < 3; ++r)
            for (int round = 0; round < m_rounds; ++round) {
                char number[24];
                std::snprintf(number, sizeof number, "C%05d", ++serial);
                SCOPED_TRACE(std::string(kPointNames[p]) + " / " + kRoutes[r] + " / " + number);
                Round(static_cast<Point>(p), r, number, table[{p, r}]);
                if (HasFatalFailure())
                    return;
            }

    std::printf("\n%-24s %-7s %6s %8s %9s %8s %7s %4s\n", "kill point", "route", "rounds", "approved",
                "recovered", "reversed", "flagged", "lost");
    int lost = 0;
    for (const auto& [key, c] : table) {
        std::printf("%-24s %-7s %6d %8d %9d %8d %7d %4d\n", kPointNames[key.first], kRoutes[key.second],
                    c.rounds, c.approved, c.recovered, c.reversed, c.flagged, c.lost);
        lost += c.lost;
    }
    std::fflush(stdout);
    EXPECT_EQ(lost, 0);
}

} // namespace
