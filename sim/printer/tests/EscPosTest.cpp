/*
 * Tests the ESC/POS interpreter in three ways. A sample stream is split into tickets at cuts, each
 * line carrying its text runs, styles, alignment or a decoded image. The same tickets must come
 * out however the bytes are split across feed calls. Unknown, unfinished or huge commands are
 * skipped without being buffered and without losing the text around them.
 */
#include "EscPos.h"

#include <gtest/gtest.h>

using namespace printersim;

namespace {

// Flattens a ticket to one string per line, with image lines shown as "[image]", so text and image
// positions compare in one vector.
std::vector<std::string> texts(const Ticket& t)
{
    std::vector<std::string> out;
    for (const auto& l : t.lines)
        out.push_back(l.image ? "[image]" : l.text());
    return out;
}

// A receipt-like stream: styles, alignment, a raster image, a bit-image band, cuts.
std::string sample()
{
    std::string s = "\x1b@";
    s += "  \x1b!\x20TITLE\x1b!\x02\r\n";
    s += std::string("\x1b"
                     "a") +
         '\x01' + "centre\r\n" +
         "\x1b"
         "a" +
         '\0' + "\r\n";
    // The raster data is two bytes a row for two rows. Row 0 is 0xff 0x00, setting dots 0 to 7.
    // Row 1 is 0x00 0x81, setting dots 8 and 15. The raster.at checks below follow this.
    s += std::string("\x1d\x76\x30\x33\x02\x00\x02\x00", 8) + std::string("\xff\x00\x00\x81", 4);
    s += "\r\n";
    // Two columns of three bytes each: column 0 sets only its top and bottom dots, and column 1
    // sets all 24.
    s += std::string("\x1b*\x21\x02\x00", 5) + std::string("\x80\x00\x01\xff\xff\xff", 6) + "\n";
    // The cut ends the first ticket; the line end after it belongs to the second ticket, which is
    // why that ticket starts with an empty line.
    s += "last\r\n\x1bi\r\n";
    s += "second\r\n\x1dV\x42\x03";
    s += "\r\n\r\n"; // paper feed only: no ticket
    return s;
}

} // namespace

TEST(EscPos, InterpretsStylesAlignmentImagesAndCuts)
{
    const auto tickets = Interpret(sample());
    ASSERT_EQ(tickets.size(), 2u);
    const Ticket& t = tickets[0];
    EXPECT_TRUE(t.cut);
    EXPECT_EQ(texts(t),
              (std::vector<std::string>{"  TITLE", "centre", "", "[image]", "", "[image]", "last"}));
    // The title line splits into two runs at the style change: the two leading spaces stay plain
    // and "TITLE" is double width.
    ASSERT_EQ(t.lines[0].runs.size(), 2u);
    EXPECT_FALSE(t.lines[0].runs[0].style.doubleWidth);
    EXPECT_TRUE(t.lines[0].runs[1].style.doubleWidth);
    EXPECT_EQ(t.lines[1].align, 1);
    EXPECT_EQ(t.lines[2].align, 0);

    const Image& raster = *t.lines[3].image; // GS v 0, mode 3: 16 x 2 dots at four times the size
    EXPECT_EQ(raster.width, 16);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.scaleX, 2);
    EXPECT_EQ(raster.scaleY, 2);
    EXPECT_TRUE(raster.at(0, 0));
    EXPECT_TRUE(raster.at(7, 0));
    EXPECT_FALSE(raster.at(8, 0));
    EXPECT_TRUE(raster.at(8, 1));
    EXPECT_TRUE(raster.at(15, 1));
    EXPECT_FALSE(raster.at(9, 1));

    const Image& band = *t.lines[5].image; // ESC * 33: two 24-dot columns
    EXPECT_EQ(band.width, 2);
    EXPECT_EQ(band.height, 24);
    EXPECT_TRUE(band.at(0, 0));
    EXPECT_FALSE(band.at(0, 1));
    EXPECT_TRUE(band.at(0, 23));
    EXPECT_TRUE(band.at(1, 5));

    EXPECT_EQ(texts(tickets[1]), (std::vector<std::string>{"", "second"}));
    // Every byte lands in exactly one ticket (the trailing feed was not a ticket).
    EXPECT_EQ(tickets[0].raw + tickets[1].raw + "\r\n\r\n", sample());
    // The first ticket's raw bytes end with the cut command itself, so a cut counts toward the
    // ticket it closes.
    EXPECT_EQ(tickets[0].raw.substr(tickets[0].raw.size() - 2), "\x1bi");
}

TEST(EscPos, SameResultWhateverTheReadsAre)
{
    const std::string s = sample();
    const auto whole = Interpret(s);
    // Chunks of 1 to 13 bytes cut commands and their parameters across calls, so the interpreter
    // must carry a partial command from one feed to the next and still give the same lines and raw
    // bytes.
    for (size_t chunk : {1u, 2u, 3u, 7u, 13u}) {
        EscPosInterpreter in;
        std::vector<Ticket> got;
        for (size_t i = 0; i < s.size(); i += chunk) {
            in.feed(std::string_view(s).substr(i, chunk));
            // Tickets are taken after every feed, so a ticket can be handed over as soon as its
            // cut arrives.
            for (auto& t : in.takeTickets())
                got.push_back(std::move(t));
        }
        ASSERT_EQ(got.size(), whole.size()) << chunk;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(texts(got[k]), texts(whole[k])) << chunk;
            EXPECT_EQ(got[k].raw, whole[k].raw) << chunk;
        }
    }
}

TEST(EscPos, OddInputIsSkippedWithinBounds)
{
    // A raster that claims 64 MB is dropped as it streams past; what follows still prints.
    EscPosInterpreter in;
    // The header claims 0xffff bytes a row and 0x3ff rows; the next two feeds deliver exactly that
    // many bytes.
    in.feed(std::string("\x1d\x76\x30\x00\xff\xff\xff\x03", 8));
    in.feed(std::string(1000, '\xaa'));
    // After 1000 data bytes nothing is held, so the image data is counted down as it passes rather
    // than kept.
    EXPECT_EQ(in.pendingCommandBytes(), 0u);
    in.feed(std::string(0xffff * 0x3ff - 1000, '\x55'));
    in.feed("after\n\x1bi");
    auto tickets = in.takeTickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(texts(tickets[0]), std::vector<std::string>{"after"});

    // Unknown and unfinished commands: no crash, the text around them stays.
    static const char odd[] = "a\x1b\x7f\x01"
                              "b\x1d\x99\x02"
                              "c\x1c\x26"
                              "d\x10\x04\x01"
                              "e\n\x1b";
    // sizeof odd - 1 leaves out the terminating zero, so the stream ends on a lone ESC that is
    // never finished.
    const auto t = Interpret(std::string_view(odd, sizeof odd - 1));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(texts(t[0]), std::vector<std::string>{"abcde"});
    // Line ends and spaces alone make no ticket.
    EXPECT_TRUE(Interpret("\n\n  \n").empty());
}
