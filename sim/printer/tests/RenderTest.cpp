/*
 * Tests the renderer on interpreted tickets. RenderText turns a ticket into UTF-8 lines, with
 * images shown as size placeholders. RenderPng draws paper, text cells and raster images, and
 * pixel counts in known rectangles are checked against the layout constants. A global gtest
 * environment creates an offscreen QGuiApplication before any test runs, because text drawing
 * needs one.
 */
#include "Render.h"
#include "EscPos.h"

#include "platform/cp949.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

using namespace printersim;

namespace {

// Drawing text needs the GUI application object; without a display it runs offscreen.
class GuiEnvironment final : public ::testing::Environment
{
public:
    // An application is created only when none exists, and the platform variable must be set
    // before construction to take effect. argc and argv are static because Qt keeps referring to
    // them for the whole lifetime of the application.
    void SetUp() override
    {
        if (!QGuiApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char name[] = "printer_sim_tests";
            static char* argv[] = {name, nullptr};
            m_app = new QGuiApplication(argc, argv);
        }
    }
    void TearDown() override
    {
        // When an application already existed, m_app stays null and nothing is deleted.
        delete m_app;
        m_app = nullptr;
    }

private:
    QGuiApplication* m_app = nullptr;
};

// Registering during static initialisation makes gtest run SetUp before the first test; gtest
// takes ownership of the environment object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Counts pixels darker than mid grey in r. QRect's bottom and right are inclusive, so the loops
// cover exactly width by height pixels.
int blackPixels(const QImage& img, const QRect& r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += qGray(img.pixel(x, y)) < 128;
    return n;
}

} // namespace

TEST(Render, TextShowsEachPrintedLineInUtf8)
{
    const std::string s = platform::utf8ToCp949("합      계 : \x1b!\x20"
                                                "11,000원\x1b!\x02\r\n") +
                          std::string("\x1d\x76\x30\x33\x01\x00\x01\x00\x80", 9) + "\r\n";
    const auto t = Interpret(s);
    ASSERT_EQ(t.size(), 1u);
    // The raster is one byte by one row, eight dots, reported at twice the size as 16x2. The style
    // bytes leave the text unchanged, and the CP949 input comes back as UTF-8.
    EXPECT_EQ(RenderText(t[0]), "합      계 : 11,000원\n[image 16x2]\n\n");
}

TEST(Render, PictureHasThePaperTheTextAndTheSignatureWhereTheyBelong)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A 16-byte-wide, 64-row raster (as a signature prints): a frame and a diagonal.
    std::string raster(16 * 64, '\0');
    for (int x = 0; x < 16; ++x) {
        raster[x] = '\xff';
        raster[63 * 16 + x] = '\xff';
    }
    for (int y = 0; y < 64; ++y) {
        raster[y * 16] = static_cast<char>(raster[y * 16] | 0x80);
        raster[y * 16 + 15] = static_cast<char>(raster[y * 16 + 15] | 0x01);
        // Row y sets dot 2y, so the diagonal runs from dot 0 in row 0 to dot 126 in row 63.
        raster[y * 16 + (y * 2) / 8] =
            static_cast<char>(raster[y * 16 + (y * 2) / 8] | (0x80 >> ((y * 2) % 8)));
    }
    const std::string s = "\x1b@ABC\r\n" + std::string("\x1d\x76\x30\x33\x10\x00\x40\x00", 8) + raster +
                          "\r\n\x1b!\x30"
                          "BIG" +
                          std::string("\x1b!\x00\r\n", 5) + platform::utf8ToCp949("서명\r\n") + "\x1bi";
    const auto tickets = Interpret(s);
    ASSERT_EQ(tickets.size(), 1u);
    const std::string path = dir.path().toStdString() + "/r.png";
    ASSERT_TRUE(RenderPng(tickets[0], path));

    QImage img(QString::fromStdString(path));
    ASSERT_FALSE(img.isNull());
    const int lineH = kCellHeight + kLineGap;
    EXPECT_EQ(img.width(), kColumns * kCellWidth + 2 * kMargin);
    // From the top, the lines are ABC, the 128-pixel-high image, the empty line its line end
    // makes, the double-height BIG line, and the signature label line.
    EXPECT_EQ(img.height(), 2 * kMargin + lineH + 128 + lineH + 2 * kCellHeight + kLineGap + lineH);
    // "ABC" inks its three cells and nothing beyond them on its line.
    EXPECT_GT(blackPixels(img, QRect(kMargin, kMargin, 3 * kCellWidth, lineH)), 30);
    EXPECT_EQ(blackPixels(img, QRect(kMargin + 3 * kCellWidth, kMargin, 20 * kCellWidth, lineH)), 0);
    // The signature: 256 x 128 dots, frame corners black, its inside mostly white.
    const int top = kMargin + lineH;
    EXPECT_LT(qGray(img.pixel(kMargin, top)), 128);
    EXPECT_LT(qGray(img.pixel(kMargin + 255, top + 127)), 128);
    EXPECT_LT(qGray(img.pixel(kMargin + 80, top + 40)), 128); // on the diagonal: dot (40, 20), doubled
    EXPECT_GE(qGray(img.pixel(kMargin + 200, top + 40)), 128);
    // Nothing is drawn to the right of the 256-pixel-wide image on its rows.
    EXPECT_EQ(blackPixels(img, QRect(kMargin + 256, top, 100, 128)), 0);
    // Double width and height: "BIG" spans six cells of a double-height line.
    const int bigTop = top + 128 + lineH;
    // This rectangle covers cells 4 and 5, which hold the doubled third letter G.
    EXPECT_GT(blackPixels(img, QRect(kMargin + 4 * kCellWidth, bigTop, 2 * kCellWidth, 2 * kCellHeight)), 20);
    img.save(QString::fromStdString(::testing::TempDir() + "printer_sim_render.png"));
}
