/*
 * Renders a Ticket as readable text or as a greyscale PNG of the paper, treating its text as
 * CP949. glyphs splits text into characters one or two columns wide; lineColumns, lineHeight and
 * alignOffset turn a line into dots on a fixed grid of kColumns cells. RenderPng first adds up the
 * line heights to size the image, then paints each line from the top down, drawing text characters
 * cell by cell and image pixels as scaled rectangles.
 */
#include "Render.h"

#include "platform/cp949.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>

namespace printersim {

namespace {

// Characters of a CP949 text with the columns each takes (a double-byte
// character takes two).
struct Glyph
{
    std::string bytes;
    int columns;
};

std::vector<Glyph> glyphs(const std::string& text)
{
    std::vector<Glyph> out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A lead byte from 0x81 to 0xFE with a byte after it forms a two-column character; a lead
        // byte at the very end stands alone as one column.
        if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            out.push_back({text.substr(i, 2), 2});
            i += 2;
        } else {
            out.push_back({text.substr(i, 1), 1});
            i += 1;
        }
    }
    return out;
}

// Double width doubles each glyph's columns: "AB" in double width takes 4 columns, and so does one
// double-byte character.
int lineColumns(const Line& line)
{
    int cols = 0;
    for (const auto& r : line.runs)
        for (const auto& g : glyphs(r.text))
            cols += g.columns * (r.style.doubleWidth ? 2 : 1);
    return cols;
}

// Image lines are their scaled height with no gap; text lines are 24 dots, or 48 if any run is
// double height, plus the 6-dot gap.
int lineHeight(const Line& line)
{
    if (line.image)
        return line.image->height * line.image->scaleY;
    bool tall = false;
    for (const auto& r : line.runs)
        tall = tall || r.style.doubleHeight;
    return (tall ? 2 : 1) * kCellHeight + kLineGap;
}

// The paper is 42*12=504 dots wide; centring a 100-dot line gives (504-100)/2=202, and a line
// wider than the paper starts at 0.
int alignOffset(int align, int width)
{
    const int paper = kColumns * kCellWidth;
    if (align == 1)
        return std::max(0, (paper - width) / 2);
    if (align == 2)
        return std::max(0, paper - width);
    return 0;
}

} // namespace

std::string RenderText(const Ticket& ticket)
{
    std::string out;
    for (const auto& l : ticket.lines) {
        if (l.image)
            out += "[image " + std::to_string(l.image->width * l.image->scaleX) + "x" +
                   std::to_string(l.image->height * l.image->scaleY) + "]";
        else
            out += platform::cp949ToUtf8(l.text());
        out += '\n';
    }
    return out;
}

bool RenderPng(const Ticket& ticket, const std::string& path)
{
    int height = 2 * kMargin;
    for (const auto& l : ticket.lines)
        height += lineHeight(l);
    // The height is capped at 32767, so lines below that fall outside the image.
    height = std::min(height, 32767);
    const int width = kColumns * kCellWidth + 2 * kMargin;
    QImage image(width, height, QImage::Format_Grayscale8);
    image.fill(Qt::white);

    QPainter painter(&image);
    painter.setPen(Qt::black);
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(20);
    int y = kMargin;
    for (const auto& l : ticket.lines) {
        const int h = lineHeight(l);
        if (l.image) {
            const Image& img = *l.image;
            const int x0 = kMargin + alignOffset(l.align, img.width * img.scaleX);
            for (int iy = 0; iy < img.height; ++iy)
                for (int ix = 0; ix < img.width; ++ix)
                    if (img.at(ix, iy))
                        painter.fillRect(x0 + ix * img.scaleX, y + iy * img.scaleY, img.scaleX, img.scaleY,
                                         Qt::black);
            y += h;
            continue;
        }
        int x = kMargin + alignOffset(l.align, lineColumns(l) * kCellWidth);
        // The baseline sits 5 dots above the gap at the line's bottom, so double-height text grows
        // upward into the taller line.
        const int baseline = y + h - kLineGap - 5;
        for (const auto& r : l.runs) {
            QFont f = font;
            f.setBold(r.style.bold);
            painter.setFont(f);
            const int sx = r.style.doubleWidth ? 2 : 1;
            const int sy = r.style.doubleHeight ? 2 : 1;
            for (const auto& g : glyphs(r.text)) {
                const int cellWidth = g.columns * kCellWidth * sx;
                const QString ch = QString::fromStdString(platform::cp949ToUtf8(g.bytes));
                // A space draws nothing but still advances and is still underlined.
                if (ch != QStringLiteral(" ")) {
                    // Every character sits in its own cells, so columns line up
                    // whatever the font's own advance is.
                    painter.save();
                    painter.translate(x, baseline);
                    // Scaling by cell width over the font's own advance stretches each glyph to
                    // fill its cells; the floor of 1 avoids dividing by zero.
                    const qreal natural = std::max(1, painter.fontMetrics().horizontalAdvance(ch));
                    painter.scale(static_cast<qreal>(cellWidth) / natural, sy);
                    painter.drawText(0, 0, ch);
                    painter.restore();
                }
                if (r.style.underline)
                    painter.fillRect(x, baseline + 3, cellWidth, 1, Qt::black);
                x += cellWidth;
            }
        }
        y += h;
    }
    painter.end();
    return image.save(QString::fromStdString(path), "PNG");
}

} // namespace printersim
