/*
 * Answers simulated PEXA requests from a parsed scenario and remembers what it answered, so that
 * later cancels can be checked against it. Handle takes the engine mutex and sends each frame by
 * service. "AP" goes to Approve, which matches the scenario's rules in order and records issued
 * approvals in m_issued. "BN" and the download request are answered from the scenario, and "CX"
 * cancels through the tid/serial map that Handle fills. Approve reports lost or delayed answers
 * through m_loseAnswer and m_delayMs, which Handle resets before and reads after each request.
 * Every request then becomes one JSON line with card data masked.
 */
#include "pexahost/engine.h"

#include <cstdlib>

#include "common/text.h"
#include "demo_scenario.h"

#include <openssl/rand.h>

#include <fstream>
#include <set>
#include <sstream>

namespace pexahost {
namespace {

// Transaction codes treated as cancels: Approve checks them against m_issued instead of the rules,
// and Handle keeps them out of the tid/serial map.
const std::set<std::string> kCancelCodes = {"D2", "D4", "I2", "I4", "B2", "M2", "M4",
                                            "M6", "P4", "S2", "SB", "SD", "Z2"};

// Parses an amount field; anything that is not 1 to 15 digits after trimming counts as 0, e.g. "
// 1500 " gives 1500 while "12a" or 16 digits give 0.
long long Amount(const std::string& s)
{
    const std::string t = common::Trim(s);
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(t);
}

std::string JsonString(std::string_view s)
{
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char c : s) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            // CP949 bytes are written as code points U+0080..U+00FF, so every line stays valid JSON.
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A pre-approval is recognised only by these four fields together; it is answered with a token
// message and never gets an approval number.
bool IsPreApproval(const pexa::Fields& f)
{
    return f[4] == "ST" && f[6] == "B T" && f[8] == "B" && f[12] == "0";
}

// Fills `bytes` bytes from the OpenSSL random generator and returns them as hex text.
std::string RandomHex(size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return common::BytesToHex(raw);
}

} // namespace

// Reads an INI-like scenario; the first bad line fails the whole parse with "line N: ..." so
// nothing half-loaded is returned.
common::Expected<Scenario> Scenario::Parse(std::string_view text)
{
    Scenario sc;
    std::string section, name;
    // Points into sc.rules and is valid only until the next push_back; it is reset at each section
    // head, and only rule sections set it.
    Rule* rule = nullptr;
    std::istringstream in{std::string(text)};
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = common::Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (line.front() == '[') {
            if (line.back() != ']')
                return common::unexpected(where + "section without ']'");
            // A head like "[rule big refund]" gives section "rule" and name "big refund"; the name
            // is everything after the first space.
            const std::string head = common::Trim(line.substr(1, line.size() - 2));
            const size_t space = head.find(' ');
            section = head.substr(0, space);
            name = space == std::string::npos ? "" : common::Trim(head.substr(space + 1));
            rule = nullptr;
            if (section == "merchant") {
                if (name.empty() || name.size() > 10)
                    return common::unexpected(where + "merchant needs a terminal id of 1-10 characters");
                // Creates the merchant even with no values, so an empty [merchant T1] still counts
                // as a known terminal.
                sc.merchants[name];
            } else if (section == "rule") {
                sc.rules.push_back(Rule{});
                rule = &sc.rules.back();
                rule->name = name;
            } else if (section != "bin") {
                return common::unexpected(where + "unknown section [" + section + "]");
            }
            continue;
        }
        if (section == "bin") {
            // A BIN row needs exactly two ';' and no FS byte, because BinTable joins rows with FS
            // and the client splits them on ';'.
            if (common::CountChar(line, ';') != 2 || line.find('\x1C') != std::string::npos)
                return common::unexpected(where + "BIN rows are TID;BIN;CCD");
            sc.bins.push_back(line);
            continue;
        }
        const size_t eq = line.find('=');
        // Key lines before any section are rejected here; the [bin] case was handled above.
        if (eq == std::string::npos || section.empty())
            return common::unexpected(where + "expected key = value inside a section");
        const std::string key = common::Trim(line.substr(0, eq));
        const std::string value = common::Trim(line.substr(eq + 1));
        // Forbidden because ShopInfo sends merchant values as "key=value;" items.
        if (value.find(';') != std::string::npos)
            return common::unexpected(where + "values may not contain ';'");
        if (section == "merchant") {
            if (key.size() != 4 || key.find_first_not_of("0123456789") != std::string::npos)
                return common::unexpected(where + "merchant values have four-digit names");
            sc.merchants[name][key] = value;
            continue;
        }
        // Only [rule] sections reach this point, so rule is non-null here.
        if (key == "code")
            rule->code = value;
        else if (key == "tid")
            rule->tid = value;
        else if (key == "card_prefix")
            rule->cardPrefix = value;
        else if (key == "barcode_prefix")
            rule->barcodePrefix = value;
        else if (key == "amount_over")
            rule->amountOver = Amount(value);
        else if (key == "amount_under")
            rule->amountUnder = Amount(value);
        else if (key == "answer" && value.size() == 4 &&
                 value.find_first_not_of("0123456789") == std::string::npos)
            rule->answer = value;
        else if (key == "message")
            rule->message = value;
        else if (key == "signature")
            rule->signature = value;
        else if (key == "lose_answer")
            rule->loseAnswer = value == "Y";
        else if (key == "delay_ms" && !value.empty() && value.size() < 7 &&
                 value.find_first_not_of("0123456789") == std::string::npos)
            rule->delayMs = std::atoi(value.c_str());
        else
            return common::unexpected(where + "unknown or invalid rule key '" + key + "'");
    }
    return sc;
}

// Read in binary so the text reaches Parse byte for byte; parse errors are prefixed with the path.
common::Expected<Scenario> Scenario::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return common::unexpected("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    auto sc = Parse(ss.str());
    if (!sc)
        return common::unexpected(path + ": " + sc.error());
    return sc;
}

// The built-in text is expected to parse; if it does not, the host runs with an empty scenario,
// with no merchants, BINs or rules.
Scenario Scenario::Demo()
{
    auto sc = Parse(kDemoScenario);
    return sc ? *sc : Scenario{};
}

Engine::Engine(Scenario scenario, EngineOptions options)
    : m_scenario(std::move(scenario)), m_options(std::move(options))
{
    // Approval numbers of one run are unique; the start differs between runs.
    unsigned int seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    // seed % 40000000 puts the first number in 10000000..49999999, so NextApproval stays within
    // eight digits for a long run.
    m_nextApproval = 10000000 + seed % 40000000;
}

void Engine::SetJournal(std::ostream* out)
{
    std::lock_guard lock(m_mutex);
    m_journal = out;
}

void Engine::SetApprovalPort(int port)
{
    std::lock_guard lock(m_mutex);
    m_options.approvalPort = port;
}

// "1234567890" becomes "123456****"; data of six characters or fewer is returned unchanged.
std::string Engine::Mask(std::string_view cardData)
{
    std::string out(cardData.substr(0, 6));
    if (cardData.size() > 6)
        out.append(cardData.size() - 6, '*');
    return out;
}

std::string Engine::Now(const char* format) const
{
    // The test hook wins when set, so tests get fixed timestamps and approval dates.
    const std::time_t t = m_options.now ? m_options.now() : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string Engine::NextApproval()
{
    // Wraps from 99999999 back to 10000000, so approval numbers always have eight digits.
    m_nextApproval = m_nextApproval >= 99999999 ? 10000000 : m_nextApproval + 1;
    return std::to_string(m_nextApproval);
}

// Must be called with m_mutex held (Handle does), since it reads and writes m_issued, m_loseAnswer
// and m_delayMs.
pexa::Fields Engine::Approve(const pexa::Fields& in, int /*mode*/)
{
    pexa::Fields out;
    const std::string code = common::Trim(in[2]);
    const std::string tid = common::Trim(in[5]);
    const std::string card = common::Trim(in[9]);
    const long long amount = Amount(in[12]);
    out[1] = code;
    out[3] = in[4];
    out[10] = Now("%y%m%d%H%M%S");
    out[16] = "PEXA CARD";
    out[17] = "PX" + tid;
    out[18] = "PEXA ACQUIRER";
    out[26] = Mask(card);
    // A refusal sets the answer code and both messages, and clears the masked card from the
    // answer.
    auto refuse = [&out](const std::string& answer, const std::string& message) {
        out[7] = answer;
        out[20] = message;
        out[22] = message;
        out[26] = "";
    };

    if (code.size() != 2) {
        refuse("9010", "INVALID TRANSACTION CODE");
        return out;
    }
    if (kCancelCodes.count(code)) {
        // Only an approval this host issued, by its number and date, for the same terminal.
        const std::string number = common::Trim(in[14]);
        std::string date = common::Trim(in[15]);
        // An eight-digit date loses its first two digits to match the six-digit yymmdd stored from
        // out[10].
        if (date.size() == 8)
            date = date.substr(2);
        auto it = m_issued.find(number);
        if (it == m_issued.end() || it->second.date != date || it->second.tid != tid) {
            refuse("7001", "NO ORIGINAL APPROVAL");
            return out;
        }
        if (it->second.cancelled) {
            refuse("7002", "ALREADY CANCELLED");
            return out;
        }
        // Marking it cancelled makes a second cancel of the same number answer 7002.
        it->second.cancelled = true;
        out[7] = "0000";
        out[12] = number;
        out[22] = "CANCEL APPROVED";
        return out;
    }

    const bool preApproval = IsPreApproval(in);
    // Rules are tried in file order and the first one whose conditions all hold decides; e.g.
    // amount_over = 50000 matches 50001 but not 50000.
    for (const Rule& r : m_scenario.rules) {
        if (!r.code.empty() && r.code != code)
            continue;
        if (!r.tid.empty() && r.tid != tid)
            continue;
        // Card prefixes apply only to card requests and barcode prefixes only to pre-approvals, so
        // one rule never covers both.
        if (!r.cardPrefix.empty() && (preApproval || card.rfind(r.cardPrefix, 0) != 0))
            continue;
        if (!r.barcodePrefix.empty() && (!preApproval || card.rfind(r.barcodePrefix, 0) != 0))
            continue;
        if (r.amountOver >= 0 && !(amount > r.amountOver))
            continue;
        if (r.amountUnder >= 0 && !(amount < r.amountUnder))
            continue;
        // A lose or delay rule on an ordinary request stops matching and leads to a normal
        // approval; its answer and message are ignored. For a pre-approval the flags are ignored
        // and the rule's answer decides.
        if ((r.loseAnswer || r.delayMs > 0) && !preApproval) {
            m_loseAnswer = r.loseAnswer;
            m_delayMs = r.delayMs;
            break;
        }
        if (r.answer != "0000") {
            refuse(r.answer, r.message);
            return out;
        }
        // An approving rule only changes pre-approvals, where it sets R08 from its signature key;
        // ordinary requests leave the loop and are approved below.
        if (preApproval) {
            out[7] = "0000";
            out[22] = "R01=D1#R02=D2#R03=ST#R04=B T#R05=@#R06=TOKNPXA" + card.substr(0, 20) +
                      "#R07=#R08=" + (r.signature == "Y" ? "Y" : "N");
            return out;
        }
        break;
    }
    // No rule matched (or the matching rule approved a normal request): pre-approvals are approved
    // without a signature.
    if (preApproval) {
        out[7] = "0000";
        out[22] = "R01=D1#R02=D2#R03=ST#R04=B T#R05=@#R06=TOKNPXA" + card.substr(0, 20) + "#R07=#R08=N";
        return out;
    }
    out[7] = "0000";
    if (code == "ED") {
        // Key download: key data for the terminal's PIN pad.
        out[13] = RandomHex(24);
        out[22] = "KEY DOWNLOAD OK";
        return out;
    }
    // Only normal approvals get a number and are stored for cancels; key downloads and
    // pre-approvals do not.
    out[12] = NextApproval();
    out[22] = "APPROVED";
    // Amounts above 50000 set this field to "Y": 50001 gives "Y", 50000 gives "N".
    out[25] = amount > 50000 ? "Y" : "N";
    // Stores the amount as received, and the date as the yymmdd part of out[10], which is the
    // format the cancel check compares.
    m_issued[out[12]] = Issued{tid, out[10].substr(0, 6), in[12], false};
    return out;
}

pexa::proto::Frame Engine::Answer(const pexa::proto::Frame& request, std::string status,
                                  std::string body) const
{
    // Copies the request header so the answer keeps its terminal id, serial and mode.
    pexa::proto::Frame a = request;
    a.answer = true;
    a.status = std::move(status);
    a.body = std::move(body);
    return a;
}

pexa::proto::Frame Engine::BinTable(const pexa::proto::Frame& request)
{
    const std::string stx = "\x02";
    const std::string fs = "\x1C";
    std::string text = stx + "BN01";
    // With no merchants in the scenario every terminal gets the table; otherwise an unknown one
    // gets 9001 inside the body, while the frame status stays "0000".
    if (!m_scenario.merchants.empty() && !m_scenario.merchants.count(request.terminalId)) {
        text += "9001" + fs + "UNKNOWN TERMINAL" + fs + "\x03";
    } else {
        // The body is STX, "BN01", then FS-separated status, title, date, row count and rows,
        // closed by FS and ETX.
        text += "0000" + fs + "BIN TABLE" + fs + Now("%Y%m%d") + fs + std::to_string(m_scenario.bins.size());
        for (const std::string& row : m_scenario.bins)
            text += fs + row;
        text += fs + "\x03";
    }
    return Answer(request, "0000", text);
}

pexa::proto::Frame Engine::ShopInfo(const pexa::proto::Frame& request)
{
    std::map<std::string, std::string> q;
    std::string body = request.body;
    // The body is "KEY=value;" items, e.g. "TID=T1;BUSNO=123;"; items without '=' are dropped.
    while (!body.empty()) {
        std::string item = common::CutToken(body, ";");
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            q[item.substr(0, eq)] = item.substr(eq + 1);
    }
    auto it = m_scenario.merchants.find(q["TID"]);
    if (it == m_scenario.merchants.end())
        return Answer(request, "9001", "UNKNOWN TERMINAL");
    const auto& values = it->second;
    // The business number is checked only when the merchant defines "1300".
    if (auto bus = values.find("1300"); bus != values.end() && bus->second != q["BUSNO"])
        return Answer(request, "9002", "BUSINESS NUMBER MISMATCH");
    std::map<std::string, std::string> record = values;
    record["1200"] = it->first;
    if (record["3210"].empty() || record["3210"] == "auto")
        record["3210"] = m_options.advertiseHost + "/" + std::to_string(m_options.approvalPort);
    std::string text;
    // std::map keeps keys sorted, so the record is always sent in key order.
    for (const auto& [k, v] : record)
        text += k + "=" + v + ";";
    return Answer(request, "0000", text);
}

pexa::proto::Frame Engine::CancelBySerial(const pexa::proto::Frame& request)
{
    // Acknowledged whatever the host knows of the serial: the client needs an
    // answer to stop asking.
    const auto it = m_bySerial.find(common::Trim(request.terminalId) + "/" + request.serial);
    if (it == m_bySerial.end())
        return Answer(request, "0000", "UNKNOWN SERIAL");
    if (it->second.empty())
        return Answer(request, "0000", "NOT APPROVED");
    // Looks up the approval the serial got when it was recorded, and cancels that approval.
    Issued& issued = m_issued[it->second];
    if (issued.cancelled)
        return Answer(request, "0000", "ALREADY CANCELLED");
    issued.cancelled = true;
    return Answer(request, "0000", "CANCELLED");
}

pexa::proto::Frame Engine::Handle(const pexa::proto::Frame& request, std::string_view peer, bool* lost,
                                  int* delayMs, std::optional<std::chrono::steady_clock::time_point> accepted)
{
    std::lock_guard lock(m_mutex);
    // Reset each time because Approve only sets these flags when a lose or delay rule matches.
    m_loseAnswer = false;
    m_delayMs = 0;
    pexa::Fields in, out;
    pexa::proto::Frame answer;
    if (request.answer) {
        answer = Answer(request, "9000", "REQUEST EXPECTED");
    } else if (request.service == "AP") {
        if (!pexa::IsWellFormedRecord(request.body)) {
            answer = Answer(request, "9004", "INVALID RECORD");
        } else {
            in = pexa::ParseFields(request.body);
            out = Approve(in, request.mode);
            const std::string code = common::Trim(in[2]);
            // Records the serial of every normal request: its approval number if approved, empty
            // if refused, so a later CX can cancel it.
            if (!kCancelCodes.count(code) && !IsPreApproval(in))
                m_bySerial[common::Trim(request.terminalId) + "/" + request.serial] =
                    out[7] == "0000" ? out[12] : std::string();
            // Refusals still travel in a frame with status "0000"; the refusal is in the R fields.
            answer = Answer(request, "0000", pexa::SerializeFields('R', out));
        }
    } else if (request.service == "BN") {
        answer = BinTable(request);
    } else if (request.service == "CX") {
        answer = CancelBySerial(request);
    } else {
        // Any other service is taken as a merchant download request.
        answer = ShopInfo(request);
    }
    // Journals before returning, so a lost answer is still logged. The error note is the body of a
    // non-0000 frame, and the outcome is logged only for CX.
    Journal(
        peer, request, in, out, answer.status == "0000" ? std::string_view() : std::string_view(answer.body),
        request.service == "CX" ? std::string_view(answer.body) : std::string_view(), m_loseAnswer, accepted);
    if (lost)
        *lost = m_loseAnswer;
    if (delayMs)
        *delayMs = m_delayMs;
    return answer;
}

void Engine::Journal(std::string_view peer, const pexa::proto::Frame& request, const pexa::Fields& in,
                     const pexa::Fields& out, std::string_view note, std::string_view outcome, bool lost,
                     std::optional<std::chrono::steady_clock::time_point> accepted)
{
    // With no journal nothing is written; the caller holds m_mutex, so lines from several
    // connections never interleave.
    if (!m_journal)
        return;
    std::string line =
        "{\"time\":" + JsonString(Now("%Y-%m-%dT%H:%M:%S")) + ",\"peer\":" + JsonString(peer) +
        ",\"service\":" + JsonString(request.service) + ",\"tid\":" + JsonString(request.terminalId) +
        ",\"serial\":" + JsonString(request.serial) + ",\"mode\":" + std::to_string(request.mode);
    if (request.service == "AP") {
        const std::string card = common::Trim(in[9]);
        // A pre-approval answer carries the barcode inside its message: masked like the card.
        std::string message = out[22];
        const std::string shown = card.substr(0, 20);
        if (!shown.empty()) {
            const std::string masked = Mask(shown);
            // Each copy of the first 20 card characters in the message is masked; the search
            // resumes after the masked text so it is not matched again.
            for (size_t at = message.find(shown); at != std::string::npos;
                 at = message.find(shown, at + masked.size()))
                message.replace(at, shown.size(), masked);
        }
        line += ",\"code\":" + JsonString(in[2]) + ",\"kind\":" + JsonString(in[4]) +
                ",\"amount\":" + JsonString(in[12]) + ",\"card\":" + JsonString(Mask(card)) +
                ",\"original\":" + JsonString(in[14]) + ",\"answer\":" + JsonString(out[7]) +
                ",\"approval\":" + JsonString(out[12]) + ",\"message\":" + JsonString(message);
    }
    if (!outcome.empty())
        line += ",\"outcome\":" + JsonString(outcome);
    if (lost)
        line += ",\"lost\":true";
    if (!note.empty())
        line += ",\"error\":" + JsonString(note);
    // host_us is the steady-clock time from connection accept to this point, in microseconds.
    if (accepted)
        line += ",\"host_us\":" + std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - *accepted)
                                                     .count());
    line += "}\n";
    *m_journal << line << std::flush;
}

} // namespace pexahost
