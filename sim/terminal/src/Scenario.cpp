/*
 * Reads a line-based scenario text into a Scenario: a protocol setting, one start block and any
 * number of on-rules, each holding actions. Each line is split into tokens by nextToken, turned
 * into key/value pairs by splitLine, and decodeValue converts the values. ParseScenario then
 * tracks which block is open and checks verbs, rule options and hexadecimal codes. Every error is
 * returned, not thrown, with the line number in front. LoadScenario reads a whole file and adds
 * its path to any error. The Action accessors read the parsed arguments back, each with a fallback
 * for a missing or unreadable value.
 */
#include "Scenario.h"

#include "common/text.h"
#include "platform/cp949.h"

#include <fstream>
#include <sstream>

namespace termsim {

// Returns the value stored under key, or fallback when the action has no such argument.
std::string Action::get(const std::string& key, const std::string& fallback) const
{
    auto it = args.find(key);
    return it == args.end() ? fallback : it->second;
}

// A missing key yields fallback; a present value is converted by StrToIntTrim, which is given the
// same fallback.
int Action::number(const std::string& key, int fallback) const
{
    auto it = args.find(key);
    return it == args.end() ? fallback : common::StrToIntTrim(it->second, fallback);
}

namespace {

// One or two hexadecimal digits as a byte; -1 when they are not.
int hexByte(std::string_view v)
{
    // Only one or two hex digits pass, so "1FF" or "XYZ" give -1. A single digit is padded to a
    // pair, so "c" becomes "0c", which is 12.
    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return -1;
    return common::HexPairToInt(v.size() == 1 ? "0" + std::string(v) : std::string(v));
}

} // namespace

// A missing key and a value that is not one or two hex digits both end as fallback, because
// hexByte reports both as -1.
int Action::code(const std::string& key, int fallback) const
{
    auto it = args.find(key);
    const int v = it == args.end() ? -1 : hexByte(it->second);
    return v < 0 ? fallback : v;
}

namespace {

std::string err(int line, const std::string& what)
{
    return "line " + std::to_string(line) + ": " + what;
}

// One token: a quoted text, hex:..., or a bare word. Returns false at the end of the line.
bool nextToken(std::string_view& s, std::string& token, bool& quoted, std::string& error)
{
    // Blanks are only spaces and tabs, and a '#' where a token would start ends the line as a
    // comment.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    if (s.empty() || s.front() == '#')
        return false;
    token.clear();
    quoted = false;
    // A leading quote makes the whole quoted text one token. \n, \r and \xHH are translated; any
    // other escaped character, such as \" or \\, stands for itself.
    if (s.front() == '"') {
        quoted = true;
        s.remove_prefix(1);
        while (!s.empty() && s.front() != '"') {
            char c = s.front();
            s.remove_prefix(1);
            if (c == '\\' && !s.empty()) {
                const char e = s.front();
                s.remove_prefix(1);
                if (e == 'n')
                    c = '\n';
                else if (e == 'r')
                    c = '\r';
                else if (e == 'x') {
                    // substr may hold fewer than two characters or the closing quote. For "\x4""
                    // it is `4"`, which hexByte rejects, so the error is reported.
                    const int v = hexByte(s.substr(0, 2));
                    if (v < 0 || s.size() < 2) {
                        error = "\\x needs two hexadecimal digits";
                        return false;
                    }
                    c = static_cast<char>(v);
                    s.remove_prefix(2);
                } else
                    c = e;
            }
            token.push_back(c);
        }
        // The quote must close on the same line, because ParseScenario passes one line at a time.
        if (s.empty()) {
            error = "unterminated quote";
            return false;
        }
        s.remove_prefix(1);
        return true;
    }
    // In a bare word, a quote begins a nested quoted token, so key="a b" is one token. Its value
    // is kept after a leading '"' so decodeValue can tell quoted text apart.
    while (!s.empty() && s.front() != ' ' && s.front() != '\t') {
        // key="quoted value" stays one token
        if (s.front() == '"') {
            std::string inner;
            bool q = false;
            if (!nextToken(s, inner, q, error))
                return false;
            token += '"' + inner; // marker: value was quoted
            continue;
        }
        token.push_back(s.front());
        s.remove_prefix(1);
    }
    return true;
}

// Value forms: "text" (UTF-8, sent as CP949), hex:0A0B, a bare word.
std::string decodeValue(const std::string& raw)
{
    // Strips the quote marker and converts the UTF-8 text to CP949 bytes.
    if (!raw.empty() && raw.front() == '"')
        return platform::utf8ToCp949(raw.substr(1));
    // "hex:" is only recognised at the start of the value.
    if (raw.rfind("hex:", 0) == 0)
        return common::HexToBytes(raw.substr(4));
    return raw;
}

// A token that begins with a quote, or that has no '=', becomes a key with an empty value; this is
// how verbs and bare options such as "bad-crc" arrive. When nextToken stops with an error, the
// pairs read so far are dropped.
common::Expected<std::vector<std::pair<std::string, std::string>>> splitLine(std::string_view line, int n)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string token, error;
    bool quoted = false;
    while (nextToken(line, token, quoted, error)) {
        const size_t eq = token.find('=');
        if (quoted || eq == std::string::npos)
            out.emplace_back(token, std::string());
        else
            out.emplace_back(token.substr(0, eq), decodeValue(token.substr(eq + 1)));
    }
    if (!error.empty())
        return common::unexpected(err(n, error));
    return out;
}

} // namespace

// block points at the action list being filled, either sc.start or the current rule's actions, and
// is null between blocks. A new rule is only added while no block is open, so sc.rules never grows
// while block points into one of its elements.
common::Expected<Scenario> ParseScenario(std::string_view text)
{
    Scenario sc;
    std::istringstream in{std::string(text)};
    std::string raw;
    int n = 0;
    std::vector<Action>* block = nullptr;
    Rule* rule = nullptr;
    while (std::getline(in, raw)) {
        ++n;
        // Drops the CR of CRLF line endings, which getline leaves in place.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        auto parts = splitLine(raw, n);
        if (!parts)
            return common::unexpected(parts.error());
        if (parts->empty())
            continue;
        const std::string verb = (*parts)[0].first;
        if (verb == "protocol") {
            // The value is read from the key of the second pair, because a bare word is stored as
            // a key with an empty value.
            if (parts->size() < 2 || ((*parts)[1].first != "0" && (*parts)[1].first != "1"))
                return common::unexpected(err(n, "protocol must be 0 or 1"));
            sc.protocol = (*parts)[1].first == "1" ? 1 : 0;
            continue;
        }
        if (verb == "start" || verb == "on") {
            if (block)
                return common::unexpected(err(n, "block inside a block (missing end?)"));
            // A second start block appends to the same sc.start list.
            if (verb == "start") {
                block = &sc.start;
                continue;
            }
            sc.rules.emplace_back();
            rule = &sc.rules.back();
            rule->line = n;
            for (size_t i = 1; i < parts->size(); ++i) {
                const auto& [k, v] = (*parts)[i];
                try {
                    // cmd, gcd and jcd each fill their own filter field; a field left out stays
                    // -1. For example, "cmd=C3" sets rule->cmd to 0xC3.
                    if (k == "cmd" || k == "gcd" || k == "jcd") {
                        const int code = hexByte(v);
                        if (code < 0)
                            return common::unexpected(
                                err(n, std::string(k) + " must be one hexadecimal byte"));
                        (k == "cmd" ? rule->cmd : k == "gcd" ? rule->gcd : rule->jcd) = code;
                    } else if (k == "times")
                        rule->times = std::stoi(v);
                    else if (k == "ack" && (v == "yes" || v == "no" || v == "nak"))
                        rule->ack = v;
                    else
                        return common::unexpected(err(n, "unknown rule option " + k));
                } catch (const std::exception&) {
                    // Catches what std::stoi throws for "times" when the value is not a number or
                    // is out of range.
                    return common::unexpected(err(n, "bad number in " + k));
                }
            }
            block = &rule->actions;
            continue;
        }
        if (verb == "end") {
            if (!block)
                return common::unexpected(err(n, "end without a block"));
            block = nullptr;
            rule = nullptr;
            continue;
        }
        // The verb is checked before block so that an unknown word is reported as such, even
        // outside a block.
        static const char* const kVerbs[] = {"wait",  "reply", "card",      "raw",
                                             "debug", "pen",   "signature", "fault"};
        bool known = false;
        for (const char* v : kVerbs)
            known = known || verb == v;
        if (!known)
            return common::unexpected(err(n, "unknown action " + verb));
        if (!block)
            return common::unexpected(err(n, "action outside a block"));
        Action a;
        a.verb = verb;
        a.line = n;
        // args is a multimap, so a repeated key keeps every value.
        for (size_t i = 1; i < parts->size(); ++i)
            a.args.emplace((*parts)[i].first, (*parts)[i].second);
        // These code keys are checked for one or two hex digits, the same test hexByte applies, so
        // Action::code can read them later.
        for (const char* key : {"cmd", "gcd", "jcd", "rcd"}) {
            if (a.has(key)) {
                const std::string v = a.get(key);
                if (v.empty() || v.size() > 2 ||
                    v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return common::unexpected(err(n, std::string(key) + " must be one hexadecimal byte"));
            }
        }
        block->push_back(std::move(a));
    }
    // n is the last line read, so a block left open at end of file is reported there.
    if (block)
        return common::unexpected(err(n, "missing end"));
    return sc;
}

common::Expected<Scenario> LoadScenario(const std::string& path)
{
    // Reads in binary mode so the bytes arrive unchanged; ParseScenario handles the CR of each
    // line itself.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return common::unexpected("cannot read scenario " + path);
    std::ostringstream s;
    s << in.rdbuf();
    auto sc = ParseScenario(s.str());
    if (!sc)
        return common::unexpected(path + ": " + sc.error());
    return sc;
}

} // namespace termsim
