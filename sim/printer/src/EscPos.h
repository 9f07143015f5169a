#pragma once
// What a receipt printer makes of an ESC/POS byte stream: lines of styled
// text, raster images, cuts. The interpreter is fed bytes as they arrive (a
// command may be split across reads) and hands out each ticket when the
// paper is cut. Unknown commands are skipped by their usual length; every
// buffer has a bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printersim {

struct Style
{
    bool doubleWidth = false;
    bool doubleHeight = false;
    bool bold = false;
    bool underline = false;
    bool operator==(const Style&) const = default;
};

struct Run
{
    std::string text; // CP949 bytes as received
    Style style;
};

// A monochrome bitmap; `pixels` holds width x height values, 1 for black.
struct Image
{
    int width = 0;
    int height = 0;
    int scaleX = 1;
    int scaleY = 1;
    std::vector<uint8_t> pixels;
    bool at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] != 0; }
};

struct Line
{
    int align = 0; // 0 left, 1 centre, 2 right
    std::vector<Run> runs;
    std::optional<Image> image;
    std::string text() const; // the runs' bytes
};

struct Ticket
{
    std::vector<Line> lines;
    bool cut = false;
    std::string raw;         // the bytes that made the ticket (an oversized image's body left out)
    bool hasContent() const; // printable text or an image (not just paper feed)
};

class EscPosInterpreter final
{
public:
    static constexpr size_t kMaxImageBytes = 1 << 20;  // larger rasters are skipped unstored
    static constexpr size_t kMaxTicketBytes = 8 << 20; // a ticket that grows past this is ended

    void feed(std::string_view bytes);
    // Tickets ended by a cut (or by the size bound) since the last call.
    std::vector<Ticket> takeTickets();
    // What is pending without a cut, as a ticket when it has content.
    std::optional<Ticket> flush();
    size_t pendingCommandBytes() const { return m_pending.size(); }

private:
    size_t step(std::string_view buf); // bytes consumed; 0 when the command is incomplete
    void text(char c);
    void endLine(bool force);
    void addImage(Image image, bool bandOfLine);
    void cut(size_t commandLength);
    void reset();

    std::string m_pending;
    std::string_view m_command; // the command being run (inside m_pending)
    bool m_cutInStep = false;
    size_t m_skip = 0; // bytes of an oversized image still to drop
    Ticket m_ticket;
    Line m_line;
    bool m_lineHadImage = false;
    Style m_style;
    int m_align = 0;
    std::vector<Ticket> m_done;
};

// The tickets of a whole capture (a trailing part without a cut included
// when it has content).
std::vector<Ticket> Interpret(std::string_view bytes);

} // namespace printersim
