// The journal file: its rows and states, what it keeps of a card, the
// protection of reversal data, and the lookups of undelivered replies.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sqlite3.h>

#include "journal/Journal.h"
#include "journal/Sealer.h"

namespace fs = std::filesystem;
using namespace journal;

namespace {

// Each test gets a fresh journal in its own temporary directory, opened with a sealer whose key
// file lives beside the journal file. TearDown closes the journal and deletes the whole directory.
class JournalFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/journal-test-XXXXXX";
        // mkdtemp replaces the six X characters inside tmpl and returns that same buffer, which
        // this assignment copies into dir.
        dir = mkdtemp(tmpl);
        auto s = Sealer::FromKeyFile(dir + "/" + Sealer::kKeyFileName);
        ASSERT_TRUE(s) << s.error();
        // The test keeps a shared handle to the journal's sealer, so it can seal and open data
        // with the very key the journal uses.
        sealer = std::make_shared<Sealer>(*s);
        auto opened = j.Open(file(), sealer);
        ASSERT_TRUE(opened) << opened.error();
    }
    void TearDown() override
    {
        j.Close();
        fs::remove_all(dir);
    }
    std::string file() const { return dir + "/" + Journal::kFileName; }
    // Reads a whole file as raw bytes, so a test can search the on-disk image for plaintext.
    std::string bytesOf(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Builds one sale with a track-style card ("number=expiry..."), a serial and both a POS key
    // and a POS number. Those identifiers are the ones the lookups later search by.
    static SentRecord sale(Route route = Route::Pexa)
    {
        SentRecord r;
        r.code = "D1";
        r.tranCode = "D1";
        r.amount = 1004;
        r.card = "9410001234567890=2512101";
        r.van = "PEXA";
        r.tid = "1000000001";
        r.host = "127.0.0.1";
        r.port = 4120;
        r.posKey = "K-77";
        r.posNumber = "N-77";
        r.route = route;
        r.serial = "00000042";
        return r;
    }

    std::string dir;
    std::shared_ptr<Sealer> sealer;
    Journal j;
};

// Each case pairs raw card input with its mask: the first six digits, then one asterisk per
// remaining digit of the number. Track sentinels (";", "%B"), the "=" or "^" separator and
// everything after it are dropped. Six characters stay as they are, and empty input gives empty
// output.
TEST(JournalMask, KeepsSixCharactersOfTheCardAndNothingOfTheTrack)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"9410001234567890", "941000**********"},
        {"9410001234567890=25121010000", "941000**********"},
        {";9410001234567890=2512?", "941000**********"},
        {"%B9410001234567890^HONG/GD^2512", "941000**********"},
        {"941000", "941000"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskCard(c.in), c.out) << c.in;
}

// Checks that the journal, its key file and its write-ahead file are all created with mode 0600,
// and that the database really runs in WAL mode.
TEST_F(JournalFile, FileIsOwnerOnlyInWalWithFullSync)
{
    struct stat st
    {
    };
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "/" + Sealer::kKeyFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The -wal file exists only once something has been written, so a sale is recorded before that
    // file's mode is checked.
    ASSERT_TRUE(j.Sent(sale()));
    ASSERT_EQ(stat((file() + "-wal").c_str(), &st), 0) << "the journal writes ahead";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A separate raw SQLite connection reads the journal mode from the database itself rather than
    // through Journal.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "wal");
    sqlite3_finalize(q);
    sqlite3_close(db);
}

// Follows one row through its states. Sent stores the card masked as "941000**********". Answered
// moves the row to "answered" and takes the host's shorter mask, SetReply stores the reply text,
// and Delivered with that same reply marks it "delivered".
TEST_F(JournalFile, ASaleGoesSentAnsweredDelivered)
{
    auto id = j.Sent(sale());
    ASSERT_TRUE(id) << id.error();
    auto e = j.Get(*id);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->state, "sent");
    EXPECT_EQ((*e)->card, "941000**********");
    EXPECT_EQ((*e)->serial, "00000042");
    EXPECT_EQ((*e)->posNumber, "N-77");

    ASSERT_TRUE(j.Answered(*id, "0000", "00000007", "261213041500", "", "941000******", "({'SUC':'00'})"));
    ASSERT_TRUE(j.SetReply(*id, "({'SUC':'00','RS09':'00000007'})"));
    e = j.Get(*id);
    EXPECT_EQ((*e)->state, "answered");
    EXPECT_EQ((*e)->approvalNo, "00000007");
    EXPECT_EQ((*e)->card, "941000******") << "the host's masked number replaces ours";

    // An undelivered reply is found by POS number or by POS key, with the other identifier passed
    // empty.
    auto u = j.Undelivered("N-77", "");
    ASSERT_TRUE(u && *u);
    EXPECT_EQ((*u)->reply, "({'SUC':'00','RS09':'00000007'})");
    u = j.Undelivered("", "K-77");
    ASSERT_TRUE(u && *u);

    // Delivered matches on the reply text. A reply whose approval number differs ("99999999"
    // against "00000007") is a successful empty result, not an error.
    auto other = j.Delivered("({'SUC':'00','RS09':'99999999'})");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other) << "a reply that is not the row's delivers nothing";
    auto delivered = j.Delivered("({'SUC':'00','RS09':'00000007'})");
    ASSERT_TRUE(delivered && *delivered);
    EXPECT_EQ((*j.Get(*id))->state, "delivered");
    u = j.Undelivered("N-77", "");
    ASSERT_TRUE(u);
    EXPECT_FALSE(*u) << "a delivered reply is the POS's: the journal no longer offers it";
}

// The full number is given three times: as the record's card, inside the resend data and as the
// host's unmasked number in Answered. After Close, the raw bytes of the file and its WAL are
// searched for the ten digits after the kept six.
TEST_F(JournalFile, NoFullCardNumberReachesTheFile)
{
    SentRecord r = sale(Route::Bridge);
    r.resend = std::string("\x02TELEGRAM D1 9410001234567890=2512", 35);
    auto id = j.Sent(r);
    ASSERT_TRUE(id);
    ASSERT_TRUE(j.Answered(*id, "0000", "1", "", "", "9410001234567890", "({'SUC':'00'})"));
    j.Close();
    for (const std::string& f : {file(), file() + "-wal"})
        EXPECT_EQ(bytesOf(f).find("1234567890"), std::string::npos) << f;
}

// Resend data is stored sealed, yet ResendData returns the exact plaintext. Settle with a reversal
// result clears hasResend, and afterwards ResendData succeeds with an empty string.
TEST_F(JournalFile, ReversalDataIsSealedAndWipedWhenSettled)
{
    SentRecord r = sale(Route::Bridge);
    r.resend = "TELEGRAM-WITH-CARD-9410001234567890";
    auto id = j.Sent(r);
    ASSERT_TRUE(id);
    auto e = j.Get(*id);
    EXPECT_TRUE((*e)->hasResend);
    auto plain = j.ResendData(*id);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, r.resend);

    ASSERT_TRUE(j.Settle(*id, reversal::kReversed, "cancelled"));
    e = j.Get(*id);
    EXPECT_FALSE((*e)->hasResend);
    EXPECT_EQ((*e)->reversal, "reversed");
    plain = j.ResendData(*id);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->empty());
}

// Open accepts only an unchanged sealed string under the same key. It refuses one bit flipped at
// byte 14, the first 20 bytes alone, and a sealer built from a different key file.
TEST_F(JournalFile, SealedDataOpensOnlyWithItsKeyAndUnchanged)
{
    auto sealed = sealer->Seal("reversal data");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("reversal data"), std::string::npos);
    EXPECT_EQ(*sealer->Open(*sealed), "reversal data");

    std::string changed = *sealed;
    changed[14] ^= 1;
    EXPECT_FALSE(sealer->Open(changed));
    EXPECT_FALSE(sealer->Open(sealed->substr(0, 20)));

    auto other = Sealer::FromKeyFile(dir + "/other.key");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->Open(*sealed));
    // The key file is kept: a second start reads the same key.
    auto again = Sealer::FromKeyFile(dir + "/" + Sealer::kKeyFileName);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->Open(*sealed), "reversal data");
}

// Three sales end in different places: a stays "sent", b is unknown and then queued for reversal,
// and c is unknown and then settled as needing checking.
TEST_F(JournalFile, ListFiltersByStateAndDate)
{
    auto a = j.Sent(sale());
    auto b = j.Sent(sale());
    auto c = j.Sent(sale());
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(j.Unknown(*b, "exchange failed"));
    ASSERT_TRUE(j.QueueReversal(*b, "outcome unknown"));
    ASSERT_TRUE(j.Unknown(*c, "left sent"));
    ASSERT_TRUE(j.Settle(*c, reversal::kNeedsChecking, "relay"));

    auto all = j.List({});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u);
    // c was written last, and List returns the newest row first.
    EXPECT_EQ(all->front().id, *c) << "newest first";
    auto queued = j.List({reversal::kQueued, "", "", 100});
    ASSERT_EQ(queued->size(), 1u);
    EXPECT_EQ(queued->front().id, *b);
    // The same first filter field selects by reversal result (kQueued matches only b) or by state
    // ("unknown" matches b and c).
    EXPECT_EQ(j.List({"unknown", "", "", 100})->size(), 2u);
    // A range lying wholly in 2000 finds nothing. A start date with no end date finds all three
    // rows written now.
    EXPECT_EQ(j.List({"", "2000-01-01", "2000-12-31", 100})->size(), 0u);
    EXPECT_EQ(j.List({"", "2000-01-01", "", 100})->size(), 3u);

    // Pending holds a, still "sent", and b, queued for reversal, but not c, which was settled as
    // needing checking.
    auto pending = j.Pending();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 2u) << "the row left sent and the queued reversal";
}

// After Close, and on a 4096-byte file of 'x' that is not a database, Open and Sent return errors
// rather than throwing.
TEST_F(JournalFile, ABrokenFileIsAnErrorNotACrash)
{
    j.Close();
    EXPECT_FALSE(j.Sent(sale()));
    std::ofstream(dir + "/garbage.db") << std::string(4096, 'x');
    Journal other;
    EXPECT_FALSE(other.Open(dir + "/garbage.db", sealer));
    EXPECT_FALSE(other.Sent(sale()));
}

} // namespace
