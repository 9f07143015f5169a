/*
 * Keeps a SQLite table of card sales with one row per sale, moved through its states by the calls
 * the recorder and Recovery make. Sent inserts a row; Answered, Unknown and Delivered change its
 * state; QueueReversal, ReversalAttempt and Settle track the separate reversal column. Every
 * public method takes the Impl mutex, so one connection is shared across threads and each call
 * runs one statement. A reversal telegram is stored only sealed and hex-encoded in the resend
 * column; Answered and Settle blank it, and row reads return only a flag for it. Open must succeed
 * first; until then every other call fails with "the journal is not open".
 */
#include "journal/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/text.h"
#include "common/wipe.h"
#include "journal/Sealer.h"
#include "storage/Sqlite.h"

#include <sqlite3.h>

namespace journal {

using storage::sqlite::Statement;

namespace {

// Every column except created, updated, route and state has a default, so Sent binds only what a
// sale supplies. created and updated hold local time as year-month-day hour:minute:second text, so
// comparing them as strings orders them in time.
const char* const kSchema = "CREATE TABLE IF NOT EXISTS Journal ("
                            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "created TEXT NOT NULL, updated TEXT NOT NULL, "
                            "code TEXT NOT NULL DEFAULT '', tranCode TEXT NOT NULL DEFAULT '', "
                            "amount INTEGER NOT NULL DEFAULT 0, card TEXT NOT NULL DEFAULT '', "
                            "van TEXT NOT NULL DEFAULT '', tid TEXT NOT NULL DEFAULT '', "
                            "host TEXT NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0, "
                            "lineFlag INTEGER NOT NULL DEFAULT 0, "
                            "posKey TEXT NOT NULL DEFAULT '', posNumber TEXT NOT NULL DEFAULT '', "
                            "route TEXT NOT NULL, serial TEXT NOT NULL DEFAULT '', "
                            "state TEXT NOT NULL, reversal TEXT NOT NULL DEFAULT '', "
                            "answerCode TEXT NOT NULL DEFAULT '', approvalNo TEXT NOT NULL DEFAULT '', "
                            "hostTime TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', "
                            "reply TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, "
                            "queuedAt TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '', "
                            "resend TEXT NOT NULL DEFAULT '');"
                            "CREATE INDEX IF NOT EXISTS JournalState ON Journal (state, reversal);"
                            "CREATE INDEX IF NOT EXISTS JournalPosNumber ON Journal (posNumber);";

// Readers depend on this order: readEntry reads the columns in exactly this sequence. The last
// expression yields 0 or 1, so the sealed telegram never leaves the database through a row read.
const char* const kColumns =
    "id, created, updated, code, tranCode, amount, card, van, tid, host, port, lineFlag, "
    "posKey, posNumber, route, serial, state, reversal, answerCode, approvalNo, "
    "hostTime, message, reply, attempts, queuedAt, note, resend <> ''";

// Always 19 characters in local time, the form that ParseLocalTime in Recovery reads back.
std::string localTime(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string now()
{
    return localTime(std::time(nullptr));
}

// c walks through kColumns in order, so a new column has to be added there and here at the same
// position. An unrecognized route name falls back to Relay, the route that Recovery treats as
// having no reversal.
Entry readEntry(const Statement& st)
{
    Entry e;
    int c = 0;
    e.id = st.Int(c++);
    e.created = st.Text(c++);
    e.updated = st.Text(c++);
    e.code = st.Text(c++);
    e.tranCode = st.Text(c++);
    e.amount = st.Int(c++);
    e.card = st.Text(c++);
    e.van = st.Text(c++);
    e.tid = st.Text(c++);
    e.host = st.Text(c++);
    e.port = static_cast<int>(st.Int(c++));
    e.lineFlag = static_cast<int>(st.Int(c++));
    e.posKey = st.Text(c++);
    e.posNumber = st.Text(c++);
    e.route = RouteFromName(st.Text(c++)).value_or(Route::Relay);
    e.serial = st.Text(c++);
    e.state = st.Text(c++);
    e.reversal = st.Text(c++);
    e.answerCode = st.Text(c++);
    e.approvalNo = st.Text(c++);
    e.hostTime = st.Text(c++);
    e.message = st.Text(c++);
    e.reply = st.Text(c++);
    e.attempts = static_cast<int>(st.Int(c++));
    e.queuedAt = st.Text(c++);
    e.note = st.Text(c++);
    e.hasResend = st.Int(c++) != 0;
    return e;
}

// An error at any step discards the rows read so far.
common::Expected<std::vector<Entry>> collect(Statement& st)
{
    std::vector<Entry> out;
    auto done = st.EachRow([&] { out.push_back(readEntry(st)); });
    if (!done)
        return common::unexpected(done.error());
    return out;
}

// The file exists with the owner's bits only before SQLite opens it; SQLite
// gives its -wal and -shm files the same mode.
common::Expected<void> createPrivate(const std::string& file)
{
    // O_NOFOLLOW refuses a symbolic link at the path, and an existing file is kept without
    // truncation. The 0600 given to open applies only when the file is created, so fchmod narrows
    // the mode of an existing file too.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return common::unexpected("cannot create " + file + ": " + std::strerror(errno));
    const int rc = fchmod(fd, 0600);
    close(fd);
    if (rc != 0)
        return common::unexpected("cannot restrict " + file + ": " + std::strerror(errno));
    return {};
}

} // namespace

// The database stores these names, not the enum values, and RouteFromName has to map each of them
// back.
const char* RouteName(Route r)
{
    switch (r) {
    case Route::Pexa:
        return "PEXA";
    case Route::Bridge:
        return "VEL";
    case Route::Relay:
        return "QUENTR";
    }
    return "";
}

std::optional<Route> RouteFromName(std::string_view name)
{
    if (name == "PEXA")
        return Route::Pexa;
    if (name == "VEL")
        return Route::Bridge;
    if (name == "QUENTR")
        return Route::Relay;
    return std::nullopt;
}

// Keeps the first six characters of the number and replaces the rest with '*'. A 16-digit number
// read from track data as ;<digits>=... gives its first six followed by ten stars. A number of six
// characters or fewer comes back unchanged, and input made only of sentinels gives an empty
// string.
std::string MaskCard(std::string_view cardOrTrack)
{
    // Start sentinels and the format code of track 1 are not part of the number.
    const size_t start = std::min(cardOrTrack.find_first_not_of(";%B"), cardOrTrack.size());
    std::string_view card = cardOrTrack.substr(start);
    // Track data: the card number ends at the first separator.
    card = card.substr(0, card.find_first_of("=D^&"));
    std::string out(card.substr(0, 6));
    if (card.size() > 6)
        out.append(card.size() - 6, '*');
    return out;
}

struct Journal::Impl
{
    // The reply text and the delivery mark are written without waiting for
    // the disk: a process crash keeps them (WAL), a power cut may lose them,
    // which leaves the row "answered" with its approval and the reply as
    // the answer gave it. The rows that must survive a power cut ("sent",
    // "answered", unknown outcomes, reversals) wait for the disk.
    struct Relaxed
    {
        storage::sqlite::Connection& db;
        // Lowers synchronous only while the guard lives, and the destructor restores FULL. The
        // caller must therefore hold the mutex for the whole life of the guard, or another
        // thread's write could run relaxed.
        explicit Relaxed(storage::sqlite::Connection& c) : db(c) { db.Exec("PRAGMA synchronous=NORMAL;"); }
        ~Relaxed() { db.Exec("PRAGMA synchronous=FULL;"); }
    };
    std::mutex mutex;
    storage::sqlite::Connection db;
    std::shared_ptr<Sealer> sealer;

    common::Expected<void> run(Statement& st)
    {
        auto r = st.Run();
        if (!r)
            return common::unexpected(r.error());
        return {};
    }
    common::Expected<void> needOpen() const
    {
        if (!db.IsOpen())
            return common::unexpected("the journal is not open");
        return {};
    }
};

Journal::Journal() : m(std::make_unique<Impl>()) {}
Journal::~Journal() = default;

// Closes any previous connection first, so a failed reopen leaves the journal closed. The file is
// made private before SQLite touches it. Then WAL, full sync and secure_delete are set and the
// schema is applied, closing again on any error. secure_delete makes SQLite overwrite deleted
// content, which also covers the blanked resend values. The sealer is kept only on success.
common::Expected<void> Journal::Open(const std::string& file, std::shared_ptr<Sealer> sealer)
{
    std::lock_guard lock(m->mutex);
    m->db.Close();
    if (auto created = createPrivate(file); !created)
        return created;
    if (auto opened = m->db.Open(file, 5000); !opened)
        return opened;
    // WAL with full synchronous writes: a committed row survives a power cut.
    for (const char* pragma :
         {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=FULL;", "PRAGMA secure_delete=ON;", kSchema}) {
        if (auto r = m->db.Exec(pragma); !r) {
            m->db.Close();
            return common::unexpected(std::string("journal ") + file + ": " + r.error());
        }
    }
    m->sealer = std::move(sealer);
    return {};
}

// Refuses a missing file instead of letting SQLite create one, and turns on query_only. Counting
// the Journal table proves the file holds a journal. No sealer is set here, so ResendData can only
// report a missing key.
common::Expected<void> Journal::OpenReadOnly(const std::string& file)
{
    std::lock_guard lock(m->mutex);
    m->db.Close();
    if (access(file.c_str(), F_OK) != 0)
        return common::unexpected("no journal at " + file);
    if (auto opened = m->db.Open(file, 5000); !opened)
        return opened;
    if (auto r = m->db.Exec("PRAGMA query_only=ON;"); !r) {
        m->db.Close();
        return r;
    }
    Statement st(m->db, "SELECT count(*) FROM Journal");
    if (auto r = st.Run(); !r) {
        m->db.Close();
        return common::unexpected(file + " is not a sale journal: " + r.error());
    }
    return {};
}

void Journal::Close()
{
    std::lock_guard lock(m->mutex);
    m->db.Close();
}

bool Journal::IsOpen() const
{
    std::lock_guard lock(m->mutex);
    return m->db.IsOpen();
}

// Inserts a row in the sent state and returns its rowid, which is read under the same lock and so
// belongs to this insert. The card is masked before it is bound. Without a sealer the telegram is
// dropped, and a Bridge sale stored that way later counts as not reversible.
common::Expected<int64_t> Journal::Sent(const SentRecord& r)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    std::string sealed;
    if (!r.resend.empty() && m->sealer) {
        auto s = m->sealer->Seal(r.resend);
        if (!s)
            return common::unexpected(s.error());
        sealed = common::BytesToHex(*s);
    }
    const std::string t = now();
    Statement st(m->db,
                 "INSERT INTO Journal (created, updated, code, tranCode, amount, card, van, tid, host, "
                 "port, lineFlag, posKey, posNumber, route, serial, state, resend) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.Bind(1, t).Bind(2, t).Bind(3, r.code).Bind(4, r.tranCode).Bind(5, r.amount).Bind(6, MaskCard(r.card));
    st.Bind(7, r.van).Bind(8, r.tid).Bind(9, r.host).Bind(10, static_cast<int64_t>(r.port));
    st.Bind(11, static_cast<int64_t>(r.lineFlag)).Bind(12, r.posKey).Bind(13, r.posNumber);
    st.Bind(14, RouteName(r.route)).Bind(15, r.serial).Bind(16, state::kSent).Bind(17, sealed);
    if (auto done = m->run(st); !done)
        return common::unexpected(done.error());
    return static_cast<int64_t>(sqlite3_last_insert_rowid(m->db.Handle()));
}

namespace {
// One UPDATE of one row that must exist.
template <typename Bindings>
common::Expected<void> updateRow(storage::sqlite::Connection& db, int64_t id, const std::string& set,
                                 Bindings&& bind)
{
    // set carries placeholders starting at 2. bind fills them and returns the next free index,
    // which the id takes: Unknown binds 2 and 3 and returns 4, so WHERE id = ? is parameter 4.
    Statement st(db, "UPDATE Journal SET updated = ?, " + set + " WHERE id = ?");
    st.Bind(1, now());
    const int next = bind(st);
    st.Bind(next, id);
    if (auto r = st.Run(); !r)
        return common::unexpected(r.error());
    // Exactly one changed row is required, so an id with no row is reported as an error rather
    // than passing silently.
    if (db.Changes() != 1)
        return common::unexpected("no journal row " + std::to_string(id));
    return {};
}
} // namespace

// Records the host's answer and blanks resend in the same write, so an answered sale holds no
// reversal data. An empty card keeps the stored masked card. The masked value is bound twice, once
// for the test and once as the new value.
common::Expected<void> Journal::Answered(int64_t id, const std::string& answerCode,
                                         const std::string& approvalNo, const std::string& hostTime,
                                         const std::string& message, const std::string& card,
                                         const std::string& reply)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    const std::string masked = MaskCard(card);
    return updateRow(
        m->db, id,
        "state = ?, answerCode = ?, approvalNo = ?, hostTime = ?, message = ?, "
        "card = CASE WHEN ? = '' THEN card ELSE ? END, reply = ?, resend = ''",
        [&](Statement& st) {
            st.Bind(2, state::kAnswered).Bind(3, answerCode).Bind(4, approvalNo).Bind(5, hostTime);
            st.Bind(6, message).Bind(7, masked).Bind(8, masked).Bind(9, reply);
            return 10;
        });
}

// Changes only the reply and leaves the state alone. The Relaxed guard outlives the update, so
// FULL is restored only after the update has committed.
common::Expected<void> Journal::SetReply(int64_t id, const std::string& reply)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    Impl::Relaxed relaxed(m->db);
    return updateRow(m->db, id, "reply = ?", [&](Statement& st) {
        st.Bind(2, reply);
        return 3;
    });
}

// Marks delivered the newest answered row whose stored reply matches the given text. For posKey K
// and a stored reply X'SUC'Y, the accepted texts are X'SUC'Y itself or ({'TRN':'K','SUC'Y. When
// nothing matches, the result is false rather than an error, and at most one row changes even if
// several match.
common::Expected<bool> Journal::Delivered(const std::string& reply)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    Impl::Relaxed relaxed(m->db);
    // The reply itself, or the "LR" record made of it: ({'TRN':'<key>', and the reply from 'SUC' on.
    Statement st(m->db, "UPDATE Journal SET updated = ?, state = ? WHERE id = (SELECT id FROM Journal "
                        "WHERE state = ? AND (reply = ? OR (instr(reply, '''SUC''') > 0 AND "
                        "'({''TRN'':''' || posKey || ''',' || substr(reply, instr(reply, '''SUC''')) = ?)) "
                        "ORDER BY id DESC LIMIT 1)");
    st.Bind(1, now()).Bind(2, state::kDelivered).Bind(3, state::kAnswered).Bind(4, reply).Bind(5, reply);
    if (auto r = st.Run(); !r)
        return common::unexpected(r.error());
    return m->db.Changes() == 1;
}

// Only the state and note change; the reversal column is left for Recovery to decide.
common::Expected<void> Journal::Unknown(int64_t id, const std::string& note)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    return updateRow(m->db, id, "state = ?, note = ?", [&](Statement& st) {
        st.Bind(2, state::kUnknown).Bind(3, note);
        return 4;
    });
}

// queuedAt is set only the first time, so queuing again keeps the original start, and the give-up
// deadline in Recovery keeps counting from it.
common::Expected<void> Journal::QueueReversal(int64_t id, const std::string& note)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    return updateRow(m->db, id,
                     "reversal = ?, note = ?, queuedAt = CASE WHEN queuedAt = '' THEN ? ELSE queuedAt END",
                     [&](Statement& st) {
                         st.Bind(2, reversal::kQueued).Bind(3, note).Bind(4, now());
                         return 5;
                     });
}

// The count is incremented in SQL, so it stays right even when the caller's copy of the row is
// stale.
common::Expected<void> Journal::ReversalAttempt(int64_t id, const std::string& note)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    return updateRow(m->db, id, "attempts = attempts + 1, note = ?", [&](Statement& st) {
        st.Bind(2, note);
        return 3;
    });
}

// reversalState is written as given; the caller chooses the final state.
common::Expected<void> Journal::Settle(int64_t id, const char* reversalState, const std::string& note)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return ok;
    // The data goes first: overwritten in place, then emptied, in one write.
    return updateRow(m->db, id, "reversal = ?, note = ?, resend = ''", [&](Statement& st) {
        st.Bind(2, reversalState).Bind(3, note);
        return 4;
    });
}

// Returns an empty string both for a missing row and for a row without a telegram. Otherwise it
// hex-decodes and opens the stored value and wipes the sealed bytes, and the Sealer's error comes
// back if opening fails.
common::Expected<std::string> Journal::ResendData(int64_t id)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    Statement st(m->db, "SELECT resend FROM Journal WHERE id = ?");
    st.Bind(1, id);
    std::string hex;
    if (auto r = st.EachRow([&] { hex = st.Text(0); }); !r)
        return common::unexpected(r.error());
    if (hex.empty())
        return std::string();
    if (!m->sealer)
        return common::unexpected("no journal key to open the reversal data");
    std::string sealed = common::HexToBytes(hex);
    auto plain = m->sealer->Open(sealed);
    common::WipeString(sealed);
    return plain;
}

// A missing id is a success with an empty optional, kept apart from a database error.
common::Expected<std::optional<Entry>> Journal::Get(int64_t id)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    Statement st(m->db, std::string("SELECT ") + kColumns + " FROM Journal WHERE id = ?");
    st.Bind(1, id);
    auto rows = collect(st);
    if (!rows)
        return common::unexpected(rows.error());
    if (rows->empty())
        return std::optional<Entry>();
    return std::optional<Entry>(rows->front());
}

// An empty filter value disables its test. The state filter matches either the state or the
// reversal column, and the dates compare the first ten characters of created. A limit of zero or
// below binds -1, which SQLite reads as no limit.
common::Expected<std::vector<Entry>> Journal::List(const Filter& f)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    Statement st(m->db, std::string("SELECT ") + kColumns +
                            " FROM Journal WHERE (? = '' OR state = ? OR reversal = ?) "
                            "AND (? = '' OR substr(created, 1, 10) >= ?) "
                            "AND (? = '' OR substr(created, 1, 10) <= ?) ORDER BY id DESC LIMIT ?");
    st.Bind(1, f.state).Bind(2, f.state).Bind(3, f.state);
    st.Bind(4, f.fromDate).Bind(5, f.fromDate).Bind(6, f.toDate).Bind(7, f.toDate);
    st.Bind(8, static_cast<int64_t>(f.limit > 0 ? f.limit : -1));
    return collect(st);
}

// Returns the rows Recovery must resume, oldest first: sales still in sent, which a previous run
// left without an outcome, and reversals still queued.
common::Expected<std::vector<Entry>> Journal::Pending()
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    Statement st(m->db, std::string("SELECT ") + kColumns +
                            " FROM Journal WHERE state = ? OR reversal = ? ORDER BY id");
    st.Bind(1, state::kSent).Bind(2, reversal::kQueued);
    return collect(st);
}

// Finds the newest answered row that has a reply, matched by posNumber if given, else by posKey,
// else by any row with a posKey updated at or after since. since is in epoch seconds and is turned
// into the stored local-time text, so that comparison is textual.
common::Expected<std::optional<Entry>> Journal::Undelivered(const std::string& posNumber,
                                                            const std::string& posKey, int64_t since)
{
    std::lock_guard lock(m->mutex);
    if (auto ok = m->needOpen(); !ok)
        return common::unexpected(ok.error());
    std::string where;
    std::string value;
    if (!posNumber.empty()) {
        where = "posNumber = ?";
        value = posNumber;
    } else if (!posKey.empty()) {
        where = "posKey = ?";
        value = posKey;
    } else {
        where = "posKey <> '' AND updated >= ?";
        value = localTime(static_cast<std::time_t>(since));
    }
    Statement st(m->db, std::string("SELECT ") + kColumns +
                            " FROM Journal WHERE state = ? AND reply <> '' AND " + where +
                            " ORDER BY id DESC LIMIT 1");
    st.Bind(1, state::kAnswered).Bind(2, value);
    auto rows = collect(st);
    if (!rows)
        return common::unexpected(rows.error());
    if (rows->empty())
        return std::optional<Entry>();
    return std::optional<Entry>(rows->front());
}

} // namespace journal
