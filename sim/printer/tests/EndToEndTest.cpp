// The agent's print queue writes receipts to the printer simulator over a
// pseudo-terminal linked as a COM port; what the simulator captured must be
// the receipt layout, line by line, and its pictures must open.

#include "ReceiptFixtures.h"

#include "print/Receipt.h"
#include "print/TPRTDM.h"

#include "platform/paths.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>

using namespace print_fixtures;

namespace {

std::vector<std::string> fileLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace

TEST(PrinterSimEndToEnd, ReceiptsPrintedOnThePrinterPortMatchTheLayout)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // PRINTER_SIM_KEEP=1 leaves the captured receipts behind for a person to look at.
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("PRINTER_SIM_KEEP"));
    const std::string root = dir.path().toStdString();
    setenv("PEXA_COMDIR", (root + "/com").c_str(), 1);
    const auto cases = receiptCases();

    QProcess sim;
    sim.setProgram(QString::fromStdString(platform::executableFolder() + "/printer-sim"));
    sim.setArguments({QStringLiteral("--com"), QStringLiteral("7"), QStringLiteral("--out"),
                      QString::fromStdString(root + "/out"), QStringLiteral("--count"),
                      QString::number(2 * cases.size()), QStringLiteral("--timeout"), QStringLiteral("60")});
    sim.start();
    ASSERT_TRUE(sim.waitForStarted(10000));
    std::string out;
    for (int i = 0; i < 100 && out.find("READY COM7") == std::string::npos; ++i) {
        sim.waitForReadyRead(100);
        out += sim.readAllStandardOutput().toStdString();
    }
    ASSERT_NE(out.find("READY COM7"), std::string::npos) << sim.readAllStandardError().toStdString();

    print::TPRTDM printer;
    std::vector<std::string> log;
    printer.setLog([&log](const std::string& line) { log.push_back(line); });
    printer.setTiming({5, 5, 5, 5, 20});
    printer.Start({"Y", "N", "7", "115200", "0", ""});
    size_t expectedBlocks = 0;
    for (const auto& c : cases) {
        const std::string job = print::MakeReceiptJob(print::BuildReceiptText(c.data, 1));
        expectedBlocks += print::SplitBlocks(job, 20).size();
        ASSERT_EQ(printer.PrtPush(job), 0);
    }

    ASSERT_TRUE(sim.waitForFinished(60000));
    printer.Stop();
    EXPECT_EQ(sim.exitCode(), 0);

    // Each job is the member's copy and the card company's copy, each cut.
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> body;
        for (size_t i = 0; i + 1 < c.lines.size(); ++i) // the text ends with its line end
            body.push_back(printed(c.lines[i]));
        for (int copy = 0; copy < 2; ++copy) {
            SCOPED_TRACE(std::string(c.name) + (copy ? " / card company" : " / member"));
            std::vector<std::string> expected;
            if (n > 0)
                expected.push_back(""); // the line end after the previous cut
            expected.insert(expected.end(), body.begin(), body.end());
            if (copy == 0) {
                expected.push_back(std::string(15, ' ') + "[회원용]");
                expected.insert(expected.end(), 7, "");
            } else {
                expected.push_back(std::string(8, ' ') + "[은행/카드사용]");
                expected.insert(expected.end(), 6, "");
            }
            char base[64];
            std::snprintf(base, sizeof base, "/out/receipt-%03d", ++n);
            const auto got = fileLines(root + base + ".txt");
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
            QImage png(QString::fromStdString(root + base + ".png"));
            ASSERT_FALSE(png.isNull());
            EXPECT_GT(png.height(), static_cast<int>(expected.size()) * 24);
        }
    }
    size_t blocks = 0;
    for (const auto& l : log)
        blocks += l.find("][PRTDM OUT2]") != std::string::npos;
    EXPECT_EQ(blocks, expectedBlocks); // 20 lines a block
    EXPECT_GE(expectedBlocks, 4u * 3u);
}
