/*
 * Checks receipt building and printing against fixtures from print_fixtures. Receipt text is built
 * in CP949 and converted to UTF-8 before comparison, so expected lines can be written as readable
 * text. The tests cover the printed and stored copies, card-number grouping and masking, title
 * selection, how a job frames two copies with cut commands, conversion of a signature raster, and
 * the print path that queues one job and keeps a copy for reprinting.
 */
#include "ReceiptFixtures.h"

#include "print/Receipt.h"
#include "print/TPRTDM.h"

#include "common/files.h"
#include "platform/cp949.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace print_fixtures;

namespace {

// Splits on CRLF after converting to UTF-8. A text ending in CRLF yields a final empty element:
// "A\r\nB\r\n" gives {"A", "B", ""}. Expected line lists must therefore count that trailing empty
// line.
std::vector<std::string> utf8Lines(const std::string& cp949Text)
{
    const std::string text = platform::cp949ToUtf8(cp949Text);
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        const size_t end = text.find("\r\n", pos);
        lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        // Skips both bytes of the CRLF so the next search starts on the following line.
        pos = end + 2;
    }
    return lines;
}

} // namespace

TEST(Receipt, EachCaseMatchesTheLayoutLineByLine)
{
    for (const auto& c : receiptCases()) {
        SCOPED_TRACE(c.name);
        // Kind 1 is the printed copy. The next test compares it with kind 2, the stored copy.
        const auto got = utf8Lines(print::BuildReceiptText(c.data, 1));
        // ASSERT stops here because the loop below indexes c.lines by got's size. A failure ends
        // the whole test, so later cases are not run.
        ASSERT_EQ(got.size(), c.lines.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.lines[i]) << "line " << i + 1;
    }
}

TEST(Receipt, StoredCopyPadsTheMaskedNumberAndOtherwiseEqualsThePrintedOne)
{
    const auto c = receiptCases()[0];
    const auto printedLines = utf8Lines(print::BuildReceiptText(c.data, 1));
    const auto stored = utf8Lines(print::BuildReceiptText(c.data, 2));
    ASSERT_EQ(printedLines.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // Index 10 is the eleventh line, the card-number line. It is the only line where the
        // stored copy differs from the printed one.
        if (i == 10)
            EXPECT_EQ(stored[i], "카드  번호 : 9410-12**-****-****   ****");
        else
            EXPECT_EQ(stored[i], printedLines[i]);
    }
    // The full number appears in neither.
    EXPECT_EQ(print::BuildReceiptText(c.data, 1).find("56789012"), std::string::npos);
}

TEST(Receipt, CardNumbersGroupAndMask)
{
    struct Row
    {
        const char* in;
        const char* grouped;
        const char* masked;
    };
    // Grouping inserts a dash after every four digits and keeps dashes that are already there. A
    // 15-digit number ends with a three-digit group. Masking keeps the first six digits
    // ("9410-12") and stars each later digit in place. "94101" has nothing past the kept prefix,
    // and empty input stays empty.
    const Row rows[] = {
        {"9410123456789012", "9410-1234-5678-9012", "9410-12**-****-****"},
        {"941012345678901", "9410-1234-5678-901", "9410-12**-****-***"},
        {"9410-1234-5678", "9410-1234-5678", "9410-12**-****"},
        {"94101", "9410-1", "9410-1"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(print::CardNumberGroups(r.in), r.grouped) << r.in;
        EXPECT_EQ(print::MaskCardNumber(print::CardNumberGroups(r.in)), r.masked) << r.in;
    }
    EXPECT_EQ(print::GroupThousands(0), "0");
    EXPECT_EQ(print::GroupThousands(999), "999");
    // Commas go every three digits from the right, and the sign stays in front.
    EXPECT_EQ(print::GroupThousands(-1234567), "-1,234,567");
}

TEST(Receipt, TitlesFollowTheCodeTheCardKindAndTheReceiptKind)
{
    struct Row
    {
        const char* s02;
        const char* s04;
        const char* s08;
        const char* s09;
        const char* s13;
        const char* title;
    };
    // S[4] "CU" switches D1 and D4 to a different title family. B1 depends on S[13] and on S[8]
    // "@". D5 maps to no title.
    const Row rows[] = {
        {"D1", "", "", "", "", "[신 용  구 매]"},
        {"I1", "", "", "", "", "[신 용  구 매]"},
        {"D1", "CU", "", "", "", "[은 련  구 매]"},
        {"D4", "CU", "", "", "", "[은련반품환불]"},
        {"I4", "", "", "", "", "[신용반품환불]"},
        {"B1", "", "", "", "01", "[사업자지출증빙]"},
        {"B1", "", "@", "0100001234", "00", "[자진(자동)발급]"},
        {"B2", "", "", "", "00", "[개인영수증취소]"},
        {"M1", "", "W", "", "", "[포인트(현금) 적 립]"},
        {"M2", "", "4", "", "", "[포인트( IC )적립취소]"},
        {"M5", "", "C", "", "", "[포인트(신용) 승인]"},
        {"M8", "", "", "", "", "[포인트  조  회]"},
        {"J9", "", "", "", "", "[현 금 I C 잔액조회]"},
        {"SB", "", "", "", "", "선불 충전-현금 취소"},
        {"D5", "", "", "", "", ""},
    };
    for (const auto& r : rows) {
        // Only these five fields are set, so each expected title can depend on nothing else.
        print::ReceiptData d;
        d.S[2] = r.s02;
        d.S[4] = r.s04;
        d.S[8] = r.s08;
        d.S[9] = r.s09;
        d.S[13] = r.s13;
        EXPECT_EQ(platform::cp949ToUtf8(print::ReceiptTitle(d)), r.title) << r.s02 << "/" << r.s04;
    }
    // A title too wide to centre starts at the margin.
    print::ReceiptData d = baseData();
    // The title fills the whole width, so no centring spaces should come before it.
    d.S[2] = "P4"; // 21 bytes: exactly 42 columns at double width
    // rfind with position 0 can only match at the start, so this asserts the text begins with
    // kBig.
    EXPECT_EQ(print::BuildReceiptText(d, 1).rfind(kBig, 0), 0u);
}

TEST(Receipt, JobHoldsTheMemberAndTheCardCompanyCopiesEachCut)
{
    const std::string text = cp("LINE\r\n");
    const std::string job = print::MakeReceiptJob(text);
    // Each copy is the receipt text, a double-width label padded with spaces, blank lines and the
    // "\x1bi" cut. The first copy has eight CRLFs before the cut and the second has seven.
    const std::string expected = text + std::string(15, ' ') + kBig + cp("[회원용]") + kSmall +
                                 "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\x1bi\r\n" + text + std::string(8, ' ') +
                                 kBig + cp("[은행/카드사용]") + kSmall +
                                 "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\x1bi\r\n";
    EXPECT_EQ(job, expected);
}

TEST(Receipt, SignatureImageTakesTheRasterPairsAndFillsWhatIsMissing)
{
    // The leading "X" is skipped. The 1024 hex pairs use both letter cases and alternate 0x0F and
    // 0xA5.
    std::string raster = "X";
    for (int i = 0; i < 1024; ++i)
        raster += (i % 2) ? "A5" : "0f";
    const std::string image = print::SignatureImage(raster);
    // The image is a fixed 8-byte header followed by 1024 data bytes.
    ASSERT_EQ(image.size(), 8u + 1024u);
    EXPECT_EQ(image.substr(0, 8), std::string("\x1d\x76\x30\x33\x10\x00\x40\x00", 8));
    EXPECT_EQ(static_cast<unsigned char>(image[8]), 0x0F);
    EXPECT_EQ(static_cast<unsigned char>(image[9]), 0xA5);
    EXPECT_EQ(static_cast<unsigned char>(image.back()), 0xA5);

    // After "FF", the non-hex "ZZ" and everything missing come out as zero bytes, padded to 1024.
    const std::string shortOne = print::SignatureImage("XFFZZ");
    ASSERT_EQ(shortOne.size(), 8u + 1024u);
    EXPECT_EQ(static_cast<unsigned char>(shortOne[8]), 0xFF);
    EXPECT_EQ(shortOne.substr(9), std::string(1023, '\0'));

    EXPECT_EQ(print::InsertSignature("A\r\n(SIGN)\r\nB", "IMG"), "A\r\nIMG\r\nB");
    // Without a "(SIGN)" line, the image is appended and followed by two CRLFs.
    EXPECT_EQ(print::InsertSignature("A\r\n", "IMG"), "A\r\nIMG\r\n\r\n");
}

TEST(Receipt, PrintQueuesTheReceiptAndKeepsTheMaskedCopyForReprint)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    config::TGV gv(dir.path().toStdString()); // LastPrt.txt in its DATA folder
    // The DATA folder must exist before PrintReceipt writes LastPrtFile there.
    QDir(dir.path()).mkpath(QStringLiteral("DATA"));
    const auto c = receiptCases()[0];
    {
        // The braces end the write handle's lifetime before PrintReceipt reads the shop table.
        auto shop = gv.Vans().Write();
        (*shop)[1] = c.data.shop;
        (*shop)[1].TID = c.data.firstTid;
    }
    transaction::Transaction tx;
    tx.S = c.data.S;
    tx.R = c.data.R;
    // VanIdx selects shop entry 1, which was filled above.
    tx.VanIdx = 1;

    print::TPRTDM printer; // not started: jobs stay queued
    printer.setLog([](const std::string&) {});
    EXPECT_EQ(print::PrintReceipt(tx, gv, printer), 0);
    EXPECT_EQ(printer.Pending(), 1u);
    const std::string stored = common::ReadTextFile(gv.LastPrtFile);
    // The stored file holds the full job built from the masked kind-2 text, not the printed text.
    EXPECT_EQ(stored, print::MakeReceiptJob(print::BuildReceiptText(c.data, 2)));

    EXPECT_EQ(print::Reprint(gv, printer), 0);
    EXPECT_EQ(printer.Pending(), 2u);
    std::remove(gv.LastPrtFile.c_str());
    // Reprint still succeeds and queues a job when the stored file is gone.
    EXPECT_EQ(print::Reprint(gv, printer), 0); // no stored receipt: an empty job
    EXPECT_EQ(printer.Pending(), 3u);
}
