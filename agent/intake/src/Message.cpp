#include "intake/Message.h"

#include <cctype>
#include <cstdio>

#include "common/text.h"

namespace intake {

namespace {

struct CodeInfo
{
    const char* code;
    Family family;
    bool dispatcher;
};

#define INTAKE_CODE_ROW(c, f, d) {#c, Family::f, d},
constexpr CodeInfo kCodes[] = {INTAKE_REQUEST_CODES(INTAKE_CODE_ROW)};
#undef INTAKE_CODE_ROW

const CodeInfo* findCode(std::string_view code)
{
    if (code.size() != 2)
        return nullptr;
    for (const auto& row : kCodes)
        if (code == row.code)
            return &row;
    return nullptr;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Replaces every character of [begin, end) after the first `keep` by "*".
void maskRange(std::string& text, size_t begin, size_t end, size_t keep)
{
    for (size_t i = begin + keep; i < end && i < text.size(); ++i)
        text[i] = '*';
}

// The value of 'key':'value' in a reply: [begin, end) of the value, false when absent.
bool findValue(const std::string& text, std::string_view key, size_t& begin, size_t& end)
{
    const std::string pattern = "'" + std::string(key) + "':'";
    const size_t at = text.find(pattern);
    if (at == std::string::npos)
        return false;
    begin = at + pattern.size();
    end = text.find('\'', begin);
    if (end == std::string::npos)
        end = text.size();
    return true;
}

} // namespace

Family CodeFamily(std::string_view code)
{
    const CodeInfo* row = findCode(code);
    return row ? row->family : Family::None;
}

bool IsDispatcherCode(std::string_view code)
{
    const CodeInfo* row = findCode(code);
    return row && row->dispatcher;
}

bool IsRequestText(std::string_view text)
{
    return text.substr(0, 4) == "REQ=";
}

std::string RequestBody(std::string_view text)
{
    const size_t eq = text.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(text.substr(eq + 1));
}

std::string RequestCode(std::string_view text)
{
    return RequestBody(text).substr(0, 2);
}

RequestFields CutRequestFields(std::string_view body)
{
    RequestFields fields;
    std::string rest(body);
    for (size_t n = 1; n < fields.size(); ++n)
        fields[n] = common::Trim(common::CutToken(rest, "^"));
    return fields;
}

std::string SeedKey(std::string_view text)
{
    constexpr std::string_view kSeed = "&SEED=";
    const size_t at = text.find(kSeed);
    if (at == std::string_view::npos)
        return {};
    return std::string(text.substr(at + kSeed.size(), 32));
}

std::string SignatureRecord(std::string_view key, std::string_view storedHex)
{
    char count[24];
    std::snprintf(count, sizeof count, "%04zu", storedHex.size() / 2);
    std::string out = "$1D4750";
    out += common::BytesToHex(key);
    out += "2020202020202020202020202020202020202020";
    out += count;
    out += storedHex;
    return out;
}

std::string MsgReply(std::string_view suc, std::string_view msg)
{
    std::string out = "({'SUC':'";
    out += suc;
    out += "','MSG':'";
    // Texts from the terminal, a VAN or the POS stay one value of the reply.
    out += common::EscapeReplyValue(msg);
    out += "'})";
    return out;
}

std::string VersionReply(std::string_view version)
{
    return "({'SUC':'00','VER':'" + std::string(version) + "'})";
}

std::string TidReply(std::string_view tid)
{
    return "({'SUC':'00','CNT':'1','TID':'" + std::string(tid) + "'})";
}

std::string RecvRecord(std::string_view key, std::string_view reply)
{
    const size_t suc = reply.find("SUC");
    std::string out = "({'TRN':'" + common::EscapeReplyValue(key) + "','";
    out += suc == std::string_view::npos ? reply : reply.substr(suc);
    return out;
}

std::string MaskReplyForLog(std::string_view reply, std::string_view code)
{
    std::string out(reply);
    size_t begin = 0, end = 0;
    if ((code == "SD" || code == "SG") && findValue(out, "MSG", begin, end))
        maskRange(out, begin, end, 0);
    if (findValue(out, "RQ04", begin, end))
        maskRange(out, begin, end, 6);
    if (code == "CR") {
        // The terminal's answer as it came, raw and as "$"-hex: it may be card
        // data, and the hex form hides card numbers from the digit rule below.
        // The raw bytes may hold a quote, so its value ends where RHEXDATA begins.
        if (findValue(out, "RDATA", begin, end)) {
            const size_t hex = out.find("','RHEXDATA':'", begin);
            maskRange(out, begin, hex == std::string::npos ? out.size() : hex, 0);
        }
        if (findValue(out, "RHEXDATA", begin, end))
            maskRange(out, begin, end, 1); // the "$" stays
    }
    // Card numbers elsewhere (stored replies, device data): 13 to 19 digits in a row.
    size_t i = 0;
    while (i < out.size()) {
        if (!isDigit(out[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < out.size() && isDigit(out[j]))
            ++j;
        if (j - i >= 13 && j - i <= 19)
            maskRange(out, i, j, 6);
        i = j;
    }
    return out;
}

} // namespace intake
