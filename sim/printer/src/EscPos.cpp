/*
 * Turns an ESC/POS byte stream into tickets of styled text lines and bitmap images. feed appends
 * bytes to m_pending and calls step again and again on the unconsumed rest; step returns how many
 * bytes one command took, or 0 when the command is still incomplete, so a split command waits for
 * the next feed. Text collects into runs of m_line under the current style, endLine moves m_line
 * into m_ticket, and cut moves m_ticket into m_done, which takeTickets drains. Each command's
 * bytes are added to the ticket's raw capture by feed, except cut commands, which cut adds itself
 * before it closes the ticket.
 */
#include "EscPos.h"

#include <algorithm>

namespace printersim {

namespace {

constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char FS = 0x1C;
constexpr char DLE = 0x10;

// Reads a byte as unsigned, so parameter values above 0x7F do not turn negative in comparisons and
// shifts.
unsigned u8(std::string_view b, size_t i)
{
    return static_cast<unsigned char>(b[i]);
}

} // namespace

std::string Line::text() const
{
    std::string t;
    for (const auto& r : runs)
        t += r.text;
    return t;
}

// Stops at the first image line or the first character that is not a space, so a ticket made only
// of feeds and blank lines counts as empty.
bool Ticket::hasContent() const
{
    for (const auto& l : lines) {
        if (l.image)
            return true;
        for (char c : l.text())
            if (c != ' ')
                return true;
    }
    return false;
}

// ESC @ restores the default style and left alignment only; the line in progress and the open
// ticket are kept.
void EscPosInterpreter::reset()
{
    m_style = Style{};
    m_align = 0;
}

// A new run starts only when the style differs from the last run's, so consecutive characters in
// one style share a run: "AB" in bold followed by plain "C" gives two runs.
void EscPosInterpreter::text(char c)
{
    if (m_line.runs.empty() || !(m_line.runs.back().style == m_style))
        m_line.runs.push_back(Run{{}, m_style});
    m_line.runs.back().text += c;
}

// force decides whether an empty line is kept as a blank line (LF, ESC d) or dropped (FF, ESC J).
void EscPosInterpreter::endLine(bool force)
{
    const bool empty = m_line.runs.empty();
    // The line feed that follows a bit-image band moves past the band only.
    if (empty && m_lineHadImage) {
        m_lineHadImage = false;
        return;
    }
    if (!empty || force) {
        m_line.align = m_align;
        m_ticket.lines.push_back(std::move(m_line));
    }
    m_line = Line{};
    m_lineHadImage = false;
}

// Text already on the line is ended first, so the image gets its own line below it; bandOfLine
// makes the next empty line end be swallowed by endLine.
void EscPosInterpreter::addImage(Image image, bool bandOfLine)
{
    if (!m_line.runs.empty())
        endLine(true);
    Line l;
    l.align = m_align;
    l.image = std::move(image);
    m_ticket.lines.push_back(std::move(l));
    m_line = Line{};
    m_lineHadImage = bandOfLine;
}

// Appends commandLength bytes of m_command to the closing ticket and sets m_cutInStep so feed does
// not append them again to the next ticket; with 0 (the size bound) nothing is appended.
void EscPosInterpreter::cut(size_t commandLength)
{
    // The cut command itself belongs to the ticket it ends.
    m_ticket.raw.append(m_command.substr(0, commandLength));
    m_cutInStep = true;
    if (!m_line.runs.empty())
        endLine(true);
    m_line = Line{};
    m_lineHadImage = false;
    m_ticket.cut = true;
    m_done.push_back(std::move(m_ticket));
    m_ticket = Ticket{};
}

// Dispatches on the first byte; every branch checks that its full length is present before it
// reads parameters.
size_t EscPosInterpreter::step(std::string_view b)
{
    const char c = b[0];
    const size_t n = b.size();
    // Fixed-length commands: the length when all bytes are there, else 0.
    const auto need = [n](size_t len) -> size_t { return n >= len ? len : 0; };

    if (c == '\n') {
        endLine(true);
        return 1;
    }
    if (c == '\f') {
        endLine(false);
        return 1;
    }
    if (c == '\t') {
        text(' ');
        return 1;
    }
    if (c == ESC) {
        if (n < 2)
            return 0;
        switch (b[1]) {
        case '@':
            reset();
            return 2;
        case '!':
            if (n < 3)
                return 0;
            // One parameter byte sets four flags: 0x80 underline, 0x20 double width, 0x10 double
            // height, 0x08 bold; for example 0x38 gives double width, double height and bold, with
            // no underline.
            m_style.doubleWidth = u8(b, 2) & 0x20;
            m_style.doubleHeight = u8(b, 2) & 0x10;
            m_style.bold = u8(b, 2) & 0x08;
            m_style.underline = u8(b, 2) & 0x80;
            return 3;
        case 'E':
        case 'G':
            if (n < 3)
                return 0;
            m_style.bold = u8(b, 2) & 1;
            return 3;
        case '-':
            if (n < 3)
                return 0;
            // Nonzero low two bits turn underline on, so 1, 2, '1' and '2' all enable it and 0 or
            // '0' disable it.
            m_style.underline = (u8(b, 2) & 3) != 0 && u8(b, 2) != '0';
            return 3;
        case 'a': {
            if (n < 3)
                return 0;
            // Both 0 to 2 and the characters '0' to '2' are accepted; any other value falls back
            // to left, for example 5 stays 5 and gives 0, while '2' (0x32) becomes 2, right.
            unsigned a = u8(b, 2);
            if (a >= '0')
                a -= '0';
            m_align = a <= 2 ? static_cast<int>(a) : 0;
            return 3;
        }
        case 'd':
            if (n < 3)
                return 0;
            // When text is pending, the first of the n feeds ends that line, so only n-1 blank
            // lines follow: ESC d 3 after "AB" gives "AB" plus two blank lines.
            if (!m_line.runs.empty()) {
                endLine(true);
                for (unsigned i = 1; i < u8(b, 2); ++i)
                    endLine(true);
            } else {
                for (unsigned i = 0; i < u8(b, 2); ++i)
                    endLine(true);
            }
            return 3;
        case 'J':
            if (n < 3)
                return 0;
            endLine(false);
            return 3;
        case 'i':
        case 'm':
            cut(2);
            return 2;
        case '*': {
            if (n < 5)
                return 0;
            // Modes 32 and 33 are 24 dots tall with 3 bytes per column; the others are 8 dots with
            // 1 byte. For example m=33, nL=10, nH=0 needs 5+10*3=35 bytes. Bit 0x80 of byte k is
            // row k*8, the top of that band.
            const unsigned m = u8(b, 2);
            const size_t columns = u8(b, 3) + 256u * u8(b, 4);
            const bool tall = m == 32 || m == 33;
            const size_t len = 5 + columns * (tall ? 3 : 1);
            if (n < len)
                return 0;
            Image img;
            img.width = static_cast<int>(columns);
            img.height = tall ? 24 : 8;
            // Modes 0 and 32 are drawn twice as wide as their column count.
            img.scaleX = (m == 0 || m == 32) ? 2 : 1;
            img.pixels.assign(columns * static_cast<size_t>(img.height), 0);
            const size_t bytesPerColumn = tall ? 3 : 1;
            for (size_t x = 0; x < columns; ++x)
                for (size_t k = 0; k < bytesPerColumn; ++k) {
                    const unsigned v = u8(b, 5 + x * bytesPerColumn + k);
                    for (int bit = 0; bit < 8; ++bit)
                        if (v & (0x80 >> bit))
                            img.pixels[(k * 8 + static_cast<size_t>(bit)) * columns + x] = 1;
                }
            // A zero-column image consumes its 5 bytes but adds no line.
            if (columns > 0)
                addImage(std::move(img), true);
            return len;
        }
        // The remaining ESC commands are skipped by their length and change nothing in the ticket.
        case '$':
        case '\\':
            return need(4);
        case 'c':
            return need(4);
        case 'p':
            return need(5);
        case '2':
        case '<':
        case 'L':
        case 'S':
            return 2;
        default:
            return need(3); // ESC x n: the common shape
        }
    }
    if (c == GS) {
        if (n < 2)
            return 0;
        switch (b[1]) {
        case '!':
            if (n < 3)
                return 0;
            // Any nonzero multiplier in the high or low nibble collapses to plain double width or
            // height.
            m_style.doubleWidth = ((u8(b, 2) >> 4) & 7) > 0;
            m_style.doubleHeight = (u8(b, 2) & 7) > 0;
            return 3;
        case 'V': {
            if (n < 3)
                return 0;
            const unsigned m = u8(b, 2);
            // These m values carry an extra feed byte, so the cut command is 4 bytes long; the
            // others are 3.
            const size_t len = (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) ? 4 : 3;
            if (n < len)
                return 0;
            cut(len);
            return len;
        }
        case 'v': {
            if (n < 8)
                return 0;
            const unsigned m = u8(b, 3);
            // Width in bytes and height are little-endian pairs; for example widthBytes 2 and
            // height 100 give 200 data bytes and 208 in total.
            const size_t widthBytes = u8(b, 4) + 256u * u8(b, 5);
            const size_t height = u8(b, 6) + 256u * u8(b, 7);
            const size_t dataLen = widthBytes * height;
            // Only the 8-byte header is consumed; m_skip lets feed drop the oversized body as it
            // arrives instead of buffering it until it is complete.
            if (dataLen > kMaxImageBytes) {
                m_skip = dataLen;
                return 8;
            }
            if (n < 8 + dataLen)
                return 0;
            Image img;
            img.width = static_cast<int>(widthBytes * 8);
            img.height = static_cast<int>(height);
            // Mode 0 to 3 or '0' to '3': bit 0 doubles the width and bit 1 doubles the height.
            const unsigned mode = m >= '0' ? m - '0' : m;
            img.scaleX = (mode & 1) ? 2 : 1;
            img.scaleY = (mode & 2) ? 2 : 1;
            img.pixels.assign(widthBytes * 8 * height, 0);
            for (size_t y = 0; y < height; ++y)
                for (size_t xb = 0; xb < widthBytes; ++xb) {
                    const unsigned v = u8(b, 8 + y * widthBytes + xb);
                    for (int bit = 0; bit < 8; ++bit)
                        if (v & (0x80 >> bit))
                            img.pixels[y * widthBytes * 8 + xb * 8 + static_cast<size_t>(bit)] = 1;
                }
            if (dataLen > 0)
                addImage(std::move(img), false);
            return 8 + dataLen;
        }
        case '(': {
            if (n < 5)
                return 0;
            // The length of the data follows the 5-byte header as a little-endian pair in bytes 3
            // and 4.
            const size_t len = 5 + u8(b, 3) + 256u * u8(b, 4);
            return need(len);
        }
        case '*': {
            if (n < 4)
                return 0;
            return need(4 + u8(b, 2) * u8(b, 3) * 8u);
        }
        case 'k': {
            if (n < 3)
                return 0;
            const unsigned m = u8(b, 2);
            // Forms 0 to 6 end at a NUL; the others carry their data length in byte 3.
            if (m <= 6) {
                // Data up to a NUL, at most 255 bytes: the answer never depends on how much has arrived.
                constexpr size_t kLongest = 3 + 256;
                const size_t end = b.substr(0, kLongest).find('\0', 3);
                if (end != std::string_view::npos)
                    return end + 1;
                // With no NUL in the first 259 bytes, the command is cut off at 259 once that many
                // bytes are present; with fewer it waits.
                return n >= kLongest ? kLongest : 0;
            }
            if (n < 4)
                return 0;
            return need(4 + u8(b, 3));
        }
        case 'L':
        case 'W':
        case 'P':
        case '$':
        case '\\':
            return need(4);
        default:
            return need(3);
        }
    }
    // FS and DLE commands are only skipped by their length.
    if (c == FS) {
        if (n < 2)
            return 0;
        switch (b[1]) {
        case '&':
        case '.':
            return 2;
        case 'S':
        case 'p':
            return need(4);
        case '2':
            return need(76);
        default:
            return need(3);
        }
    }
    if (c == DLE) {
        if (n < 2)
            return 0;
        if (b[1] == 0x14)
            return need(5);
        return need(3);
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return 1; // CR and the other controls move nothing here
    text(c);
    return 1;
}

// Bytes that have not been consumed stay in m_pending across calls, so a command split over two
// reads is run once it is complete.
void EscPosInterpreter::feed(std::string_view bytes)
{
    m_pending.append(bytes);
    size_t pos = 0;
    while (pos < m_pending.size()) {
        const std::string_view rest(m_pending.data() + pos, m_pending.size() - pos);
        if (m_skip > 0) {
            // The body of an oversized image is dropped, not kept in the capture.
            const size_t k = std::min(m_skip, rest.size());
            m_skip -= k;
            pos += k;
            continue;
        }
        // Records the command's bytes so cut can copy them into the ticket it closes.
        m_command = rest;
        m_cutInStep = false;
        const size_t used = step(rest); // 0: the command waits for more bytes
        if (used == 0)
            break;
        if (!m_cutInStep)
            m_ticket.raw.append(rest.substr(0, used));
        pos += used;
        // A ticket past the bound is closed without adding any bytes, and its cut flag is cleared
        // so it differs from a real paper cut.
        if (m_ticket.raw.size() > kMaxTicketBytes) {
            cut(0);
            m_done.back().cut = false;
        }
    }
    // The consumed prefix is erased once, after the loop, because rest and m_command point into
    // m_pending.
    m_pending.erase(0, pos);
}

std::vector<Ticket> EscPosInterpreter::takeTickets()
{
    std::vector<Ticket> out;
    out.swap(m_done);
    return out;
}

// Closes the open ticket without a cut: incomplete command bytes go into raw, and the pending
// buffer and skip count are reset. A ticket without content is still discarded.
std::optional<Ticket> EscPosInterpreter::flush()
{
    if (!m_line.runs.empty())
        endLine(true);
    m_ticket.raw += m_pending; // an unfinished command at the end
    Ticket t = std::move(m_ticket);
    m_ticket = Ticket{};
    m_pending.clear();
    m_skip = 0;
    if (!t.hasContent())
        return std::nullopt;
    return t;
}

// The whole capture is fed in one call; an uncut trailing ticket is appended only when it has
// content.
std::vector<Ticket> Interpret(std::string_view bytes)
{
    EscPosInterpreter in;
    in.feed(bytes);
    std::vector<Ticket> tickets = in.takeTickets();
    if (auto last = in.flush())
        tickets.push_back(std::move(*last));
    return tickets;
}

} // namespace printersim
