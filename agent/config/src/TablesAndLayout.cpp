// The BIN table (VALET.ini) and the layout of the customer windows (UI.ini).

#include "config/TGV.h"

#include "common/ini.h"
#include "common/text.h"

#include <algorithm>

namespace config {

namespace {

// The field separator byte between the parts of the PEXA_BIN value.
constexpr char kFS = '\x1C';

// Empty text is not all digits, so a blank row count fails ParseValet.
bool AllDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void AddWindow(std::vector<std::string>& keys)
{
    for (const char* k : {"TOP", "LEFT", "WIDTH", "HEIGHT"})
        keys.emplace_back(k);
}
// Appends NAME_TOP, NAME_LEFT, NAME_WIDTH and NAME_HEIGHT. For example, "OK_BUTTON" gives
// OK_BUTTON_TOP and so on.
void AddBox(std::vector<std::string>& keys, const std::string& name)
{
    for (const char* k : {"_TOP", "_LEFT", "_WIDTH", "_HEIGHT"})
        keys.push_back(name + k);
}
// Text keys carry position, font size and colour. _WIDTH is added only when asked for, as for
// MESSAGE_TEXT and COUNTER_TEXT.
void AddText(std::vector<std::string>& keys, const std::string& name, bool width = false)
{
    for (const char* k : {"_TOP", "_LEFT", "_FONT_SIZE", "_FONT_COLOR"})
        keys.push_back(name + k);
    if (width)
        keys.push_back(name + "_WIDTH");
}

// Holds the key lists of one UI.ini section: numbers are read as integers and images as file
// names. Keys not listed are never read.
struct SectionKeys
{
    std::vector<std::string> numbers;
    std::vector<std::string> images;
};

SectionKeys MainKeys()
{
    SectionKeys s;
    s.images = {"IMAGE_INSERTIC_FILE", "IMAGE_MSG_FILE", "IMAGE_CLOSE_FILE", "IMAGE_INPUT_FILE",
                "IMAGE_COUNTER_BG_FILE"};
    AddWindow(s.numbers);
    for (const char* b : {"EXIT_BUTTON", "COUNTER_IMAGE", "BT_INPUTCARD", "MESSAGE_IMAGE", "MOVE_AREA"})
        AddBox(s.numbers, b);
    for (const char* t : {"AMOUNT_TEXT", "TITLE_TEXT", "SW_AUTH_TEXT"})
        AddText(s.numbers, t);
    AddText(s.numbers, "MESSAGE_TEXT", true);
    AddText(s.numbers, "COUNTER_TEXT", true);
    // The hardware authentication label is drawn black: no colour key.
    for (const char* k : {"HW_AUTH_TEXT_TOP", "HW_AUTH_TEXT_LEFT", "HW_AUTH_TEXT_FONT_SIZE"})
        s.numbers.emplace_back(k);
    return s;
}

SectionKeys SignKeys()
{
    SectionKeys s;
    AddWindow(s.numbers);
    s.images = {"IMAGE_BG_FILE", "IMAGE_CLOSE_FILE", "IMAGE_RESIGN_FILE", "IMAGE_OK_FILE",
                "IMAGE_COUNTER_BG_FILE"};
    for (const char* b : {"COUNTER_IMAGE", "MOVE_AREA", "EXIT_BUTTON", "RESIGN_BUTTON", "NOSIGN_BUTTON",
                          "OK_BUTTON", "SIGN_AREA"})
        AddBox(s.numbers, b);
    for (const char* t : {"ERROR_TEXT", "AMOUNT_TEXT", "COUNTER_TEXT", "TITLE_TEXT"})
        AddText(s.numbers, t);
    return s;
}

SectionKeys KeyinKeys()
{
    SectionKeys s;
    AddWindow(s.numbers);
    s.images = {"IMAGE_BG_FILE",        "IMAGE_BS_FILE", "IMAGE_CLOSE_FILE", "IMAGE_OK_FILE",
                "IMAGE_INPUTCARD_FILE", "00_IMAGE_FILE", "010_IMAGE_FILE"};
    for (int d = 0; d <= 9; ++d)
        s.images.push_back(std::to_string(d) + "_IMAGE_FILE");
    for (const char* b :
         {"COUNTER_IMAGE", "EXIT_BUTTON", "MOVE_AREA", "BS_BUTTON", "INPUTCARD_BUTTON", "OK_BUTTON"})
        AddBox(s.numbers, b);
    for (int d = 0; d <= 9; ++d)
        AddBox(s.numbers, std::to_string(d) + "_BUTTON");
    AddBox(s.numbers, "00_BUTTON");
    AddBox(s.numbers, "010_BUTTON");
    AddText(s.numbers, "MESSAGE_TEXT");
    AddText(s.numbers, "COUNTER_TEXT", true);
    // Because DISP_KEY_TEXT has a box here, DISP_KEY_TEXT_HEIGHT is in KEYIN's list and takes its
    // default of 30 there.
    AddBox(s.numbers, "DISP_KEY_TEXT");
    s.numbers.emplace_back("DISP_KEY_TEXT_FONT_SIZE");
    s.numbers.emplace_back("DISP_KEY_TEXT_FONT_COLOR");
    return s;
}

SectionKeys PinKeys()
{
    SectionKeys s;
    // PIN lists no DISP_KEY_TEXT box, so a DISP_KEY_TEXT_HEIGHT in its section is never read.
    s.images = {"IMAGE_BG_FILE", "IMAGE_CLOSE_FILE", "IMAGE_RESIGN_FILE"};
    AddWindow(s.numbers);
    for (const char* b : {"EXIT_BUTTON", "COUNTER_IMAGE", "MOVE_AREA"})
        AddBox(s.numbers, b);
    AddText(s.numbers, "AMOUNT_TEXT");
    AddText(s.numbers, "TITLE_TEXT");
    AddText(s.numbers, "COUNTER_TEXT", true);
    return s;
}

UiSection LoadSection(const std::string& file, const char* name, const SectionKeys& keys)
{
    UiSection sec;
    // Only an exact "Y" turns a section on. A section that is off keeps empty maps, so Num gives 0
    // and Image gives an empty string for every key.
    sec.use = common::IniReadString(name, "USE", file, "N") == "Y";
    if (!sec.use)
        return sec;
    for (const auto& k : keys.numbers) {
        // The number pad's key text is 30 high unless the file says otherwise.
        const char* def = k == "DISP_KEY_TEXT_HEIGHT" ? "30" : "0";
        // Text that is not a number reads as 0, as with WIDTH=abc.
        sec.numbers[k] = common::StrToIntTrim(common::IniReadString(name, k, file, def), 0);
    }
    for (const auto& k : keys.images)
        sec.images[k] = common::IniReadString(name, k, file, "");
    return sec;
}

} // namespace

int UiSection::Num(const std::string& key) const
{
    auto it = numbers.find(key);
    // An unknown key gives 0, the same as a key set to 0.
    return it == numbers.end() ? 0 : it->second;
}

std::string UiSection::Image(const std::string& key) const
{
    auto it = images.find(key);
    return it == images.end() ? std::string() : it->second;
}

void TGV::UILoad()
{
    UiLayout ui;
    ui.VER = common::IniReadString("INFO", "VER", UiIni, "");
    ui.MAIN = LoadSection(UiIni, "MAIN", MainKeys());
    ui.SIGN = LoadSection(UiIni, "SIGN", SignKeys());
    ui.KEYIN = LoadSection(UiIni, "KEYIN", KeyinKeys());
    ui.PIN = LoadSection(UiIni, "PIN", PinKeys());
    // The whole layout is replaced in one assignment.
    m_ui = std::move(ui);
}

bool TGV::ParseValet(const std::string& value, std::vector<BinRow>& rows)
{
    rows.clear();
    // The first five characters of the value come before the result code. A value of five
    // characters or fewer leaves nothing and fails the next check.
    std::string text = value.size() > 5 ? value.substr(5) : std::string();
    if (text.compare(0, 4, "0000") != 0)
        return false;
    // Fields: result code, two more, the row count, then one field per row.
    const size_t fields = static_cast<size_t>(std::count(text.begin(), text.end(), kFS)) + 1;
    // The three leading fields are dropped unread.
    for (int i = 0; i < 3; ++i)
        common::CutToken(text, std::string_view(&kFS, 1));
    const std::string countText = common::Trim(common::CutToken(text, std::string_view(&kFS, 1)));
    // A limit of six digits keeps stoul far from overflow.
    if (!AllDigits(countText) || countText.size() > 6)
        return false;
    // Take "0000 FS a FS b FS 2 FS r1 FS r2": it has six fields, and count 2 needs at least 4 + 2
    // = 6, so it passes. A count of 3 would fail.
    const size_t count = std::stoul(countText);
    // A count larger than the rows present is a format error, not empty rows.
    if (fields < 4 + count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        // Each row field holds TID, BIN and CCD separated by ';'.
        std::string field = common::CutToken(text, std::string_view(&kFS, 1));
        BinRow row;
        // The table's columns are 10, 6 and 2 characters wide; the reply's
        // closing ETX after the last row falls outside them.
        row.TID = common::CutToken(field, ";").substr(0, 10);
        row.BIN = common::CutToken(field, ";").substr(0, 6);
        row.CCD = common::CutToken(field, ";").substr(0, 2);
        for (const auto& r : rows) {
            // A repeated BIN rejects the whole table, not just that row.
            if (r.BIN == row.BIN) {
                rows.clear();
                return false;
            }
        }
        rows.push_back(std::move(row));
    }
    // A count of 0 passes the checks above but still returns false.
    return !rows.empty();
}

bool TGV::Load_Valetinfo()
{
    std::string value = common::IniReadString("DATA", "PEXA_BIN", ValetIni, "");
    std::vector<BinRow> rows;
    bool ok = ParseValet(value, rows);
    // The table is stored even when parsing fails. Every false return leaves rows empty, so a bad
    // value clears the previous BIN table.
    m_bins.Set(std::move(rows));
    return ok;
}

} // namespace config
