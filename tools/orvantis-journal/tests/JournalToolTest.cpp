// orvantis-journal on a journal written through the journal's own interface.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "journal/Journal.h"

using namespace journal;

namespace {

// The exit code stays -1 unless the process returns one.
struct ToolRun
{
    int code = -1;
    std::string out, err;
};

// Runs the built tool at the path compiled in as ORVANTIS_JOURNAL_BIN, waits up to ten seconds,
// and then collects the exit code and both output streams.
ToolRun Tool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(ORVANTIS_JOURNAL_BIN), args);
    p.waitForFinished(10000);
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

// Each test gets its own temporary directory holding two rows. Row a is answered over the Pexa
// route. Row b is marked unknown and then settled as needs checking over the Relay route.
class JournalTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The journal lives inside the temporary directory, so it goes away with the fixture.
        file = QString::fromStdString(dir.path().toStdString() + "/Journal.db");
        Journal j;
        // The writable Open creates the file that the tool later opens read-only.
        ASSERT_TRUE(j.Open(file.toStdString(), nullptr));
        SentRecord r;
        r.code = "D1";
        r.amount = 1004;
        r.card = "9410001234567890=2512";
        r.route = Route::Pexa;
        r.serial = "00000007";
        r.posNumber = "=cmd|' /C calc'!A0"; // a POS number a spreadsheet would run
        auto a = j.Sent(r);
        ASSERT_TRUE(a);
        // The approval number given here is what the --show check below looks for.
        ASSERT_TRUE(j.Answered(*a, "0000", "12345678", "261213040000", "", "", "({'SUC':'00'})"));
        r.route = Route::Relay;
        r.posNumber = "N2";
        auto b = j.Sent(r);
        ASSERT_TRUE(b);
        // Row b passes through unknown before its reversal is settled. This gives the one row that
        // the --state filter should keep.
        ASSERT_TRUE(j.Unknown(*b, "left sent by the last run"));
        ASSERT_TRUE(j.Settle(*b, reversal::kNeedsChecking, "the route has no reversal"));
    }
    QTemporaryDir dir;
    QString file;
};

// One run of each output form against the same two rows. Every output is then checked for the
// unmasked card digits.
TEST_F(JournalTool, ListsFiltersShowsAndExportsOnlyMaskedCards)
{
    const ToolRun list = Tool({QStringLiteral("--file"), file});
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("answered"), std::string::npos);
    EXPECT_NE(list.out.find("needs checking"), std::string::npos);
    // The list must show the masked form that the journal stored, not the card text handed to
    // Sent.
    EXPECT_NE(list.out.find("941000**********"), std::string::npos);

    const ToolRun flagged =
        Tool({QStringLiteral("--file"), file, QStringLiteral("--state"), QStringLiteral("needs checking")});
    ASSERT_EQ(flagged.code, 0);
    // Filtering by a reversal state must drop the answered row.
    EXPECT_EQ(flagged.out.find("answered"), std::string::npos);
    EXPECT_NE(flagged.out.find("QUENTR"), std::string::npos);

    const ToolRun past =
        Tool({QStringLiteral("--file"), file, QStringLiteral("--to"), QStringLiteral("2000-01-01")});
    ASSERT_EQ(past.code, 0);
    EXPECT_EQ(past.out.find("PEXA"), std::string::npos) << past.out;

    const ToolRun show =
        Tool({QStringLiteral("--file"), file, QStringLiteral("--show"), QStringLiteral("1")});
    ASSERT_EQ(show.code, 0) << show.err;
    EXPECT_NE(show.out.find("12345678"), std::string::npos);
    EXPECT_NE(show.out.find("00000007"), std::string::npos);

    const ToolRun csv = Tool({QStringLiteral("--file"), file, QStringLiteral("--csv")});
    ASSERT_EQ(csv.code, 0);
    EXPECT_EQ(csv.out.rfind("id,created,", 0), 0u);
    // The POS number starts with '=', so csvField must quote it and put an apostrophe in front.
    EXPECT_NE(csv.out.find("\"'=cmd|' /C calc'!A0\""), std::string::npos) << "a formula stays text";

    // Nine digits of the card beyond the masked prefix must not appear in any of the four outputs.
    for (const ToolRun& r : {list, flagged, show, csv})
        EXPECT_EQ(r.out.find("1234567890"), std::string::npos) << "never more than the masked number";
}

TEST_F(JournalTool, BadArgumentsAndMissingFilesSayWhat)
{
    // Each case gives its extra arguments, the expected exit status and a phrase that standard
    // error must contain.
    const struct
    {
        QStringList args;
        int code;
        const char* says;
    } cases[] = {
        {{QStringLiteral("--state"), QStringLiteral("lost")}, 2, "unknown state"},
        {{QStringLiteral("--from"), QStringLiteral("13.12.2026")}, 2, "YYYY-MM-DD"},
        {{QStringLiteral("--limit"), QStringLiteral("x")}, 2, "--limit"},
        {{QStringLiteral("--bogus")}, 2, "unknown option"},
        {{QStringLiteral("--show"), QStringLiteral("99")}, 1, "no row 99"},
    };
    for (const auto& c : cases) {
        QStringList args = {QStringLiteral("--file"), file};
        args << c.args;
        const ToolRun r = Tool(args);
        EXPECT_EQ(r.code, c.code) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // The missing file must give status 1, and the read-only open must not leave a new file
    // behind.
    const ToolRun missing = Tool({QStringLiteral("--file"), dir.path() + QStringLiteral("/none.db")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("no journal at"), std::string::npos);
    EXPECT_FALSE(QFile::exists(dir.path() + QStringLiteral("/none.db"))) << "looking creates nothing";
}

} // namespace
