// orvantis-journal: the agent's sale journal (DB/Journal.db) for the shop and
// the help desk: recent rows with their state, filters by state and date, one
// row in full, CSV. It opens the file read-only and never shows more of a card
// than the masked number the journal holds; reversal data is never shown.
//
//   orvantis-journal                      recent rows (newest first)
//   orvantis-journal --state "needs checking" --from 2026-12-01
//   orvantis-journal --show 42
//   orvantis-journal --csv --from 2026-12-01 --to 2026-12-31 > december.csv

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "platform/cp949.h"
#include "platform/paths.h"

namespace {

const char* kUsage =
    "usage: orvantis-journal [options]\n"
    "  --file PATH        the journal (default $ORVANTIS_HOME/DB/Journal.db, else the program folder's)\n"
    "  --state STATE      only rows in this state or reversal state: sent, answered, delivered,\n"
    "                     unknown, \"reversal queued\", reversed, \"reversal given up\", \"needs checking\"\n"
    "  --from YYYY-MM-DD  only rows written on or after this day\n"
    "  --to YYYY-MM-DD    only rows written on or before this day\n"
    "  --limit N          at most N rows (default 50; 0: all)\n"
    "  --show ID          one row in full\n"
    "  --csv              the rows as CSV (one header line)\n";

// Checks only the shape YYYY-MM-DD: ten characters, dashes at positions 4 and 7, and digits
// elsewhere. There is no calendar check, so "2026-13-45" passes. "13.12.2026" fails because
// position 4 holds '2'.
bool validDate(const std::string& d)
{
    if (d.size() != 10 || d[4] != '-' || d[7] != '-')
        return false;
    // These positions are every index except the two dash positions.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9')
            return false;
    return true;
}

// Matches exactly and case-sensitively against the four entry states and the four reversal states
// of the journal. The text then goes to List unchanged, so one option can filter on either kind of
// state.
bool validState(const std::string& s)
{
    for (const char* known :
         {journal::state::kSent, journal::state::kAnswered, journal::state::kDelivered,
          journal::state::kUnknown, journal::reversal::kQueued, journal::reversal::kReversed,
          journal::reversal::kGivenUp, journal::reversal::kNeedsChecking})
        if (s == known)
            return true;
    return false;
}

// Texts of the agent are CP949; the terminal gets UTF-8.
std::string shown(const std::string& cp949)
{
    return platform::cp949ToUtf8(cp949);
}

// Converts to UTF-8 first, so the checks see what the reader will see. A field without a comma,
// quote, CR or LF that does not start with a formula character is returned bare. Other fields are
// quoted, and inner quotes are doubled. For example, a"b becomes "a""b" and -5 becomes "'-5".
std::string csvField(const std::string& v)
{
    const std::string s = shown(v);
    // A field a spreadsheet would run as a formula is quoted as text.
    const bool formula = !s.empty() && std::strchr("=+-@\t\r", s.front()) != nullptr;
    if (!formula && s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    // A formula field always ends up quoted, even if it has no comma or quote, so the apostrophe
    // stays inside the quotes.
    std::string out = "\"";
    if (formula)
        out += "'";
    for (char c : s)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// The header is written raw and must list the same 20 columns, in the same order, as the vector
// built for each row. The host and port, the queued time, the message and the reply are not
// exported.
void printCsv(const std::vector<journal::Entry>& rows)
{
    std::puts(
        "id,created,updated,code,tranCode,amount,card,van,tid,route,serial,posKey,posNumber,state,reversal,"
        "answerCode,approvalNo,hostTime,attempts,note");
    for (const auto& e : rows) {
        // Numbers are turned into text here, so they also pass through csvField. A negative amount
        // would therefore come out as "'-…".
        const std::vector<std::string> f = {std::to_string(e.id),
                                            e.created,
                                            e.updated,
                                            e.code,
                                            e.tranCode,
                                            std::to_string(e.amount),
                                            e.card,
                                            e.van,
                                            e.tid,
                                            journal::RouteName(e.route),
                                            e.serial,
                                            e.posKey,
                                            e.posNumber,
                                            e.state,
                                            e.reversal,
                                            e.answerCode,
                                            e.approvalNo,
                                            e.hostTime,
                                            std::to_string(e.attempts),
                                            e.note};
        // Fields are joined by commas with no trailing comma. puts adds the line end.
        std::string line;
        for (size_t i = 0; i < f.size(); ++i)
            line += (i ? "," : "") + csvField(f[i]);
        std::puts(line.c_str());
    }
}

// printf widths are minimums, so a longer value pushes the following columns right. The created
// time, state and reversal are printed as stored. The request code, card, approval number and
// answer code go through the CP949 conversion.
void printList(const std::vector<journal::Entry>& rows)
{
    std::printf("%6s  %-19s  %-2s  %-6s  %10s  %-20s  %-10s  %-8s  %-9s  %s\n", "id", "time", "rq", "route",
                "amount", "card", "approval", "answer", "state", "reversal");
    for (const auto& e : rows)
        std::printf("%6lld  %-19s  %-2s  %-6s  %10lld  %-20s  %-10s  %-8s  %-9s  %s\n",
                    static_cast<long long>(e.id), e.created.c_str(), shown(e.code).c_str(),
                    journal::RouteName(e.route), static_cast<long long>(e.amount), shown(e.card).c_str(),
                    shown(e.approvalNo).c_str(), shown(e.answerCode).c_str(), e.state.c_str(),
                    e.reversal.c_str());
}

// Prints every stored field, one per line, with the label padded to 18 characters. Unlike the list
// and CSV, it includes the host and port, the message and the raw reply. Each value goes through
// the CP949 conversion.
void printRow(const journal::Entry& e)
{
    const std::pair<const char*, std::string> f[] = {
        {"id", std::to_string(e.id)},
        {"created", e.created},
        {"updated", e.updated},
        {"request code", e.code},
        {"code sent", e.tranCode},
        {"amount", std::to_string(e.amount)},
        {"card", e.card},
        {"VAN", e.van},
        {"terminal id", e.tid},
        {"host", e.host + ":" + std::to_string(e.port)},
        {"route", journal::RouteName(e.route)},
        {"serial", e.serial},
        {"POS key (8)", e.posKey},
        {"POS number (9)", e.posNumber},
        {"state", e.state},
        {"reversal", e.reversal},
        {"reversal attempts", std::to_string(e.attempts)},
        {"reversal queued", e.queuedAt},
        {"answer code", e.answerCode},
        {"approval number", e.approvalNo},
        {"host time", e.hostTime},
        {"message", e.message},
        {"note", e.note},
        {"reply", e.reply},
    };
    for (const auto& [name, value] : f)
        std::printf("%-18s %s\n", name, shown(value).c_str());
}

} // namespace

// Exit status is 2 for a usage error, 1 when the journal cannot be opened or read or the row is
// absent, and 0 otherwise.
int main(int argc, char** argv)
{
    std::string file, show;
    journal::Filter filter;
    // This default stands unless --limit is given. Usage documents 0 as all rows, and that value
    // is passed on to List as is.
    filter.limit = 50;
    bool csv = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing the loop index, or exits 2 when none is left. A
        // repeated option simply replaces the earlier value.
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvantis-journal: %s needs a value\n%s", name, kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--file") {
            file = value("--file");
        } else if (a == "--state") {
            filter.state = value("--state");
        } else if (a == "--from") {
            filter.fromDate = value("--from");
        } else if (a == "--to") {
            filter.toDate = value("--to");
        } else if (a == "--limit") {
            const std::string n = value("--limit");
            char* end = nullptr;
            // Base 10 with the whole text consumed. "x" leaves end on 'x' and "12abc" on 'a', so
            // both are refused. The bound keeps the cast to int exact.
            const long v = std::strtol(n.c_str(), &end, 10);
            if (n.empty() || *end != '\0' || v < 0 || v > 1000000) {
                std::fprintf(stderr, "orvantis-journal: --limit takes a number from 0 to 1000000\n");
                return 2;
            }
            filter.limit = static_cast<int>(v);
        } else if (a == "--show") {
            show = value("--show");
        } else if (a == "--csv") {
            csv = true;
        } else {
            std::fprintf(stderr, "orvantis-journal: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Checked after the whole loop, so only the last --state given is validated.
    if (!filter.state.empty() && !validState(filter.state)) {
        std::fprintf(stderr, "orvantis-journal: unknown state \"%s\"\n%s", filter.state.c_str(), kUsage);
        return 2;
    }
    // An empty date means no bound. A --from later than --to is not rejected and simply yields no
    // rows.
    for (const std::string* d : {&filter.fromDate, &filter.toDate})
        if (!d->empty() && !validDate(*d)) {
            std::fprintf(stderr, "orvantis-journal: dates are written YYYY-MM-DD, not \"%s\"\n", d->c_str());
            return 2;
        }
    // Without --file, the path is built from the program folder or $ORVANTIS_HOME plus DB/ and the
    // journal's file name.
    if (file.empty())
        file = platform::programFolder("ORVANTIS_HOME") + "/DB/" + journal::Journal::kFileName;

    journal::Journal j;
    // Any open failure ends the run with status 1 and the journal's own error text.
    if (auto opened = j.OpenReadOnly(file); !opened) {
        std::fprintf(stderr, "orvantis-journal: %s\n", opened.error().c_str());
        return 1;
    }
    // --show takes precedence: the filter, limit and --csv are then ignored.
    if (!show.empty()) {
        char* end = nullptr;
        // A non-numeric ID, a trailing character or an ID of zero or less skips the query and
        // yields an empty result. For example, "abc", "0" or "4x" all report "no row" with status
        // 1.
        const long long id = std::strtoll(show.c_str(), &end, 10);
        auto row = *end == '\0' && id > 0 ? j.Get(id)
                                          : common::Expected<std::optional<journal::Entry>>(std::nullopt);
        // A failed query is an error that carries text. A query that finds nothing is reported
        // separately below.
        if (!row) {
            std::fprintf(stderr, "orvantis-journal: %s\n", row.error().c_str());
            return 1;
        }
        if (!*row) {
            std::fprintf(stderr, "orvantis-journal: no row %s\n", show.c_str());
            return 1;
        }
        printRow(**row);
        return 0;
    }
    // The same filtered rows feed either the CSV or the fixed-width list.
    auto rows = j.List(filter);
    if (!rows) {
        std::fprintf(stderr, "orvantis-journal: %s\n", rows.error().c_str());
        return 1;
    }
    if (csv)
        printCsv(*rows);
    else
        printList(*rows);
    return 0;
}
