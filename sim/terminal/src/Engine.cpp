/*
 * Simulates a card terminal over one Transport. run() plays the scenario's start actions and then
 * loops: pump() reads bytes and either queues whole frames or collects pass-through print data,
 * and run() hands each queued frame to onFrame(). onFrame() picks the first scenario rule that
 * matches the frame's codes and use count, answers ACK or NAK on acknowledging links, and runs the
 * rule's actions through runAction(). Those actions build protocol 0 or 1 reply frames and send
 * them with sendReply(), which may itself call pump() while it waits for the agent's ACK. A
 * one-shot Fault spoils only the next reply, and pen strokes collect in m_strokes until a
 * signature action uses and clears them.
 */
#include "Engine.h"

#include "common/frames.h"
#include "common/text.h"
#include "platform/paths.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>

namespace termsim {

namespace {
constexpr char kStx = 0x02, kEtx = 0x03, kSyn = 0x16;
// Acknowledgements travel as three identical bytes, and consume() only counts a full triplet.
const std::string kAck("\x06\x06\x06", 3), kNak("\x15\x15\x15", 3);
// Largest frame size consume() accepts; a length field giving more, or a total under 8 bytes,
// makes the STX count as print data instead.
constexpr size_t kMaxFrame = 16384;

// Formats n as 2 * bytes zero-padded decimal digits, keeping only its low digits, and hands them
// to DigitsToBcd. For example bcd(34, 2) formats "0034" and bcd(123, 1) formats "23", so a value
// too wide for its field wraps instead of growing the field.
std::string bcd(size_t n, int bytes)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%0*zu", bytes * 2, n % (bytes == 1 ? 100 : 10000));
    return common::DigitsToBcd(digits);
}

// Cuts or space-pads s to exactly n characters: fit("AB", 4) gives "AB  " and fit("ABCDEF", 4)
// gives "ABCD".
std::string fit(const std::string& s, size_t n)
{
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}
} // namespace

// Builds a protocol 0 frame: STX, a two-byte big-endian length, 0x04, command and body, ETX, then
// the CRC bytes over everything between STX and the CRC. For the three bytes FB 11 06 the length
// is 6 and the frame is 10 bytes, which is the length plus 4 that consume() expects, with ETX
// three bytes from the end.
std::string FrameP0(std::string_view cmdAndBody)
{
    const size_t len = cmdAndBody.size() + 3; // 0x04, CMD + body, ETX counted as the terminal does
    std::string covered;
    covered.push_back(static_cast<char>((len >> 8) & 0xFF));
    covered.push_back(static_cast<char>(len & 0xFF));
    covered.push_back('\x04');
    covered.append(cmdAndBody);
    covered.push_back(kEtx);
    return std::string(1, kStx) + covered + common::Crc16Device(covered);
}

// Builds a protocol 1 frame: STX, sequence byte, four fixed bytes, command, a two-byte big-endian
// body length, body, the CRC over sequence through body, and ETX last. A body of n bytes gives n +
// 12 bytes in all, the size consume() derives from bytes 7 and 8; onFrame() finds the command at
// byte 6 and the body from byte 9.
std::string FrameP1(uint8_t seq, int cmd, std::string_view body)
{
    std::string covered;
    covered.push_back(static_cast<char>(seq));
    covered.append("\x0B\x01\x0E\x01", 4);
    covered.push_back(static_cast<char>(cmd));
    covered.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
    covered.push_back(static_cast<char>(body.size() & 0xFF));
    covered.append(body);
    return std::string(1, kStx) + covered + common::Crc16Umts(covered) + std::string(1, kEtx);
}

std::string SignatureBitmap(const std::vector<std::array<int, 4>>& strokes)
{
    auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // BMP file and info headers, little-endian: file size 1086 (62 header bytes plus 1024 pixel
    // bytes), pixels at offset 62, a 40-byte info header, width 128, positive height 64 so rows
    // run bottom-up, 1 plane, 1 bit per pixel, no compression, 1024 image bytes, no resolution, 2
    // palette colours.
    std::string bmp = "BM";
    le(bmp, 1086, 4);
    le(bmp, 0, 4);
    le(bmp, 62, 4);
    le(bmp, 40, 4);
    le(bmp, 128, 4);
    le(bmp, 64, 4);
    le(bmp, 1, 2);
    le(bmp, 1, 2);
    le(bmp, 0, 4);
    le(bmp, 1024, 4);
    le(bmp, 0, 4);
    le(bmp, 0, 4);
    le(bmp, 2, 4);
    le(bmp, 2, 4);
    bmp += std::string("\0\0\0\0", 4);       // index 0: black
    bmp += std::string("\xFF\xFF\xFF\0", 4); // index 1: white
    // 16 bytes per row (128 bits, already a multiple of four) times 64 rows; every bit set means
    // every pixel starts white.
    std::string pixels(1024, '\xFF');
    auto plot = [&](int x, int y) {
        if (x < 0 || x >= 128 || y < 0 || y >= 64)
            return;
        const size_t row = static_cast<size_t>(63 - y); // rows are stored bottom-up
        // Clearing a bit selects palette index 0, black; for x = 10, y = 0 this clears mask 0x20
        // in byte 63 * 16 + 1.
        pixels[row * 16 + static_cast<size_t>(x / 8)] &= static_cast<char>(~(0x80 >> (x % 8)));
    };
    for (const auto& s : strokes) {
        // Each stroke is drawn as steps + 1 points spaced along the segment with integer division;
        // from (0, 0) to (3, 1) steps is 4 and the points are (0,0), (0,0), (1,0), (2,0), (3,1).
        // Points outside the bitmap are skipped by plot.
        const int steps = std::max(std::abs(s[2] - s[0]), std::abs(s[3] - s[1])) + 1;
        for (int i = 0; i <= steps; ++i)
            plot(s[0] + (s[2] - s[0]) * i / steps, s[1] + (s[3] - s[1]) * i / steps);
    }
    return bmp + pixels;
}

// Loads libpexa.so from the executable's folder for this one call and unloads it before returning.
// The result is the library's return value, or -1 when the library cannot be loaded, the entry
// point is absent or the bitmap is not 1086 bytes; only a positive result fills out, and any other
// result leaves out untouched and sets error.
int EncryptSignature(const std::string& key, const std::string& bitmap, const std::string& pexaDir,
                     std::string& out, std::string& error)
{
    using EncryptFn = int (*)(const char*, const char*, const unsigned char*, unsigned char*);
    using SetDirFn = int (*)(const char*);
    const std::string path = platform::executableFolder() + "/libpexa.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error = "no Pexa library at " + path;
        return -1;
    }
    auto encrypt = reinterpret_cast<EncryptFn>(dlsym(lib, "EncryptDSC"));
    auto setDir = reinterpret_cast<SetDirFn>(dlsym(lib, "Pexa_SetLibDir"));
    int n = -1;
    if (!encrypt || bitmap.size() != 1086) {
        error = "EncryptDSC missing or bitmap not 1086 bytes";
    } else {
        // The working folder is set only when the library exports the setter and a folder was
        // configured.
        if (setDir && !pexaDir.empty())
            setDir(pexaDir.c_str());
        // The output buffer has the bitmap's size, and the reported length is clamped to it.
        std::string buffer(1086, '\0');
        n = encrypt("DJ", key.c_str(), reinterpret_cast<const unsigned char*>(bitmap.data()),
                    reinterpret_cast<unsigned char*>(buffer.data()));
        if (n > 0)
            out.assign(buffer.data(), static_cast<size_t>(std::min(n, 1086)));
        else
            error = "EncryptDSC failed: " + std::to_string(n);
    }
    dlclose(lib);
    return n;
}

// Builds the card record: mode (6), block A's BCD length, the field's BCD length and the field,
// model (8), serial (12), version (2), the optional security block, then BCD-length-prefixed EMV
// data, a one-byte BCD PIN count with 9 filler bytes per PIN, the BCD-length-prefixed signature
// and, only when a member argument exists, the member data. Empty field, emv and sign give a zero
// length and no data.
std::string CardRecordFromAction(const Action& a)
{
    const std::string field = a.get("field");
    std::string block;
    auto range = a.args.equal_range("security");
    const auto count = std::distance(range.first, range.second);
    // Every security argument becomes one entry; the block starts with the entry count as a raw
    // byte and is left out entirely when there are none.
    if (count > 0) {
        block.push_back(static_cast<char>(count));
        for (auto it = range.first; it != range.second; ++it) {
            // "COMPANY|TYPE|DATA": company (4), 4 spare, type (2), 2 spare, data.
            std::string entryText = it->second;
            const std::string company = common::CutToken(entryText, "|");
            const std::string type = common::CutToken(entryText, "|");
            // The fixed part is always 12 characters, so an entry is 12 plus its data length,
            // written ahead of it as four decimal text digits rather than BCD, for example "0015"
            // for three data bytes.
            const std::string entry = fit(company, 4) + "0000" + fit(type, 2) + "00" + entryText;
            char len[8];
            std::snprintf(len, sizeof len, "%04zu", entry.size() % 10000);
            block += len + entry;
        }
    }
    const std::string version = a.get("version", "31");
    // Block A's length covers the field's 2-byte length, the field, model, serial, version and
    // security block, but not the mode or its own length; a 10-byte field with no security entries
    // gives 2 + 10 + 8 + 12 + 2 = 34.
    const size_t blockA = 2 + field.size() + 8 + 12 + 2 + block.size();
    std::string r = fit(a.get("mode", "IC0001"), 6);
    r += bcd(blockA, 2) + bcd(field.size(), 2) + field;
    r += fit(a.get("model", "SIMTRM01"), 8) + fit(a.get("serial", "SIM000000001"), 12) + fit(version, 2) +
         block;
    const std::string emv = a.get("emv");
    r += bcd(emv.size(), 2) + emv;
    const int pins = a.number("pins", 0);
    r += bcd(static_cast<size_t>(pins), 1) + std::string(static_cast<size_t>(pins) * 9, '\x5A');
    const std::string sign = a.get("sign");
    r += bcd(sign.size(), 2) + sign;
    if (a.has("member")) {
        const std::string m = a.get("member");
        r += bcd(m.size(), 2) + m;
    }
    return r;
}

// Rules are matched against m_used, one use counter per rule in scenario order. The log is opened
// for append and stays open until destruction; if it cannot be opened m_log stays null and logging
// is off.
Engine::Engine(Scenario scenario, Transport& transport, EngineOptions options)
    : m_sc(std::move(scenario)), m_t(transport), m_opt(std::move(options))
{
    if (!m_opt.logPath.empty())
        m_log = std::fopen(m_opt.logPath.c_str(), "a");
    if (!m_opt.captureDir.empty())
        std::filesystem::create_directories(m_opt.captureDir);
    m_used.assign(m_sc.rules.size(), 0);
    m_lastPrint = std::chrono::steady_clock::now();
}

// A forced flush turns print data still waiting out its idle time into a job before the engine
// goes away.
Engine::~Engine()
{
    flushPrint(true);
    if (m_log)
        std::fclose(m_log);
}

// Each line is prefixed with local time as HH:MM:SS.mmm and flushed at once, so the log stays
// current while the simulator runs.
void Engine::logText(const std::string& text)
{
    if (!m_log)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char t[32];
    std::snprintf(t, sizeof t, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::fprintf(m_log, "%s %s\n", t, text.c_str());
    std::fflush(m_log);
}

// Two passes over a copy of the bytes, then hex. Text numbers go first; the '*' bytes (0x2A) they
// leave are not valid packed digits, so the second pass cannot join them into a packed run.
std::string MaskedLogHex(std::string_view bytes)
{
    std::string shown(bytes);
    const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    // Card numbers and track data as text: a run of digits, "=" and "D" with
    // twelve digits or more keeps its first six characters.
    for (size_t start = 0; start < shown.size();) {
        size_t end = start, digits = 0;
        while (end < shown.size() && (digit(shown[end]) || shown[end] == '=' || shown[end] == 'D'))
            digits += digit(shown[end++]) ? 1 : 0;
        // The run must start with a digit, and '=' and 'D' extend it without counting;
        // "4111111111111111=2512" has 20 digits and keeps "411111", every later character becoming
        // '*'.
        if (digits >= 12 && digit(shown[start]))
            std::fill(shown.begin() + static_cast<std::ptrdiff_t>(start) + 6,
                      shown.begin() + static_cast<std::ptrdiff_t>(end), '*');
        // A run that did not grow moves the scan on by one byte.
        start = end > start ? end : start + 1;
    }
    // Numbers packed two digits a byte (transit cards): eight or more such
    // bytes in a row, not mostly text digits, keep their first three bytes.
    const auto packed = [](unsigned char c) { return (c >> 4) <= 9 && (c & 0x0F) <= 9; };
    // A byte qualifies when both nibbles are 0 to 9, which text digits 0x30 to 0x39 also satisfy,
    // so a run is masked only when fewer than half its bytes are text digits. Eight bytes 12 45 67
    // 89 01 27 45 67 keep 12 45 67 and the other five become '*'.
    for (size_t start = 0; start < shown.size();) {
        size_t end = start, text = 0;
        while (end < shown.size() && packed(static_cast<unsigned char>(shown[end])))
            text += digit(static_cast<unsigned char>(shown[end++])) ? 1 : 0;
        if (end - start >= 8 && text * 2 < end - start)
            std::fill(shown.begin() + static_cast<std::ptrdiff_t>(start) + 3,
                      shown.begin() + static_cast<std::ptrdiff_t>(end), '*');
        start = end + 1;
    }
    return common::BytesToHex(shown);
}

void Engine::log(const char* dir, const char* kind, std::string_view bytes)
{
    logText(std::string(dir) + " " + kind + " " + MaskedLogHex(bytes));
}

// The deadline is fixed before the start actions run, so their waits count against maxMs; stop is
// checked only between pump rounds, about every 50 ms plus the time spent handling frames.
void Engine::run(const std::function<bool()>& stop, int maxMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    logText("START protocol " + std::to_string(m_sc.protocol));
    runActions(m_sc.start);
    while (!stop() && std::chrono::steady_clock::now() < until) {
        pump(50);
        // Frames are handled here rather than inside pump() because handling one may call pump()
        // again while waiting for an ACK; frames queued during that wait are taken by this same
        // loop.
        while (!m_pendingFrames.empty()) {
            std::string f = std::move(m_pendingFrames.front());
            m_pendingFrames.pop_front();
            onFrame(f);
        }
        // A print job closes once no print bytes arrived for printIdleMs.
        flushPrint(false);
    }
    logText("STOP");
}

// Reads in slices of at most 20 ms until the deadline; the do-while makes even a zero-millisecond
// wait read once with a zero timeout.
void Engine::pump(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const std::string bytes =
            m_t.read(static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 20))));
        if (!bytes.empty()) {
            if (!m_t.acknowledges()) {
                // One message, one frame; unframed messages are printing.
                if (bytes[0] == kStx) {
                    // Frames on this route go to the queue without any length, ETX or CRC check.
                    log("RX", "frame", bytes);
                    m_pendingFrames.push_back(bytes);
                } else {
                    m_print += bytes;
                    m_lastPrint = std::chrono::steady_clock::now();
                }
            } else {
                // On a byte stream a frame or an ACK may arrive in pieces, so bytes collect in
                // m_in and consume() takes only what is complete.
                m_in += bytes;
                consume();
            }
        }
    } while (std::chrono::steady_clock::now() < until);
}

// Takes complete units from the front of m_in: ACK and NAK triplets are counted for sendReply(),
// well-formed frames are queued for run(), and every other byte goes to print data one at a time.
// It returns early, leaving the bytes in place, whenever the front could still become a triplet or
// a frame once more bytes arrive.
void Engine::consume()
{
    while (!m_in.empty()) {
        if (m_in.rfind(kAck, 0) == 0 || m_in.rfind(kNak, 0) == 0) {
            const bool ack = m_in[0] == kAck[0];
            log("RX", ack ? "ACK" : "NAK", m_in.substr(0, 3));
            (ack ? m_acks : m_naks)++;
            m_in.erase(0, 3);
            continue;
        }
        // A lone first byte of ACK or NAK followed by anything but its triplet falls through to
        // print data.
        if ((m_in[0] == kAck[0] || m_in[0] == kNak[0]) && m_in.size() < 3)
            return; // the rest of an ACK/NAK is on its way
        if (m_in[0] == kStx) {
            // Protocol 1 needs 9 bytes to read the length at bytes 7 and 8; protocol 0 needs 3 for
            // bytes 1 and 2.
            const size_t header = m_sc.protocol == 1 ? 9 : 3;
            if (m_in.size() < header)
                return;
            const size_t len =
                m_sc.protocol == 1
                    ? static_cast<unsigned char>(m_in[7]) * 256u + static_cast<unsigned char>(m_in[8])
                    : static_cast<unsigned char>(m_in[1]) * 256u + static_cast<unsigned char>(m_in[2]);
            const size_t size = m_sc.protocol == 1 ? len + 12 : len + 4;
            const size_t etxAt = m_sc.protocol == 1 ? size - 1 : size - 3;
            // A length out of range, or no ETX where the length puts it, means this STX is not a
            // frame start: it falls to print data below and scanning resumes at the next byte.
            // Protocol 0 length 6 gives size 10 with ETX at index 7.
            if (size <= kMaxFrame && size >= 8) {
                if (m_in.size() < size)
                    return;
                if (m_in[etxAt] == kEtx) {
                    std::string frame = m_in.substr(0, size);
                    m_in.erase(0, size);
                    const std::string_view f(frame);
                    const bool ok = m_sc.protocol == 1
                                        ? common::Crc16Umts(f.substr(1, size - 4)) == f.substr(size - 3, 2)
                                        : common::Crc16Device(f.substr(1, size - 3)) == f.substr(size - 2, 2);
                    if (!ok) {
                        log("RX", "BADCRC", frame);
                        // Only protocol 0 on an acknowledging link answers a bad frame with NAK;
                        // the frame is dropped either way and never reaches the rules.
                        if (m_t.acknowledges() && m_sc.protocol == 0) {
                            m_t.write(kNak);
                            log("TX", "NAK", kNak);
                        }
                        continue;
                    }
                    log("RX", "frame", frame);
                    m_pendingFrames.push_back(std::move(frame));
                    continue;
                }
            }
        }
        // Anything else is pass-through printing.
        m_print.push_back(m_in[0]);
        m_in.erase(0, 1);
        m_lastPrint = std::chrono::steady_clock::now();
    }
}

// Jobs are numbered from 1 in m_jobs whether or not they are captured, so print-001.bin is the
// first job; a capture file that cannot be opened loses only that copy.
void Engine::flushPrint(bool force)
{
    if (m_print.empty())
        return;
    const auto quiet = std::chrono::steady_clock::now() - m_lastPrint;
    if (!force && quiet < std::chrono::milliseconds(m_opt.printIdleMs))
        return;
    ++m_jobs;
    logText("PRINT job " + std::to_string(m_jobs) + " " + std::to_string(m_print.size()) + " bytes");
    if (!m_opt.captureDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "/print-%03d.bin", m_jobs);
        if (std::FILE* f = std::fopen((m_opt.captureDir + name).c_str(), "wb")) {
            std::fwrite(m_print.data(), 1, m_print.size(), f);
            std::fclose(f);
        }
    }
    m_print.clear();
}

// Reads the command byte, and for command FB the two code bytes after it, at the offsets each
// protocol's framing puts them. The minimum sizes are those of a frame with an empty body; codes
// the frame is too short to hold stay -1, which only rules with -1 in that field match.
void Engine::onFrame(const std::string& frame)
{
    int cmd = -1, gcd = -1, jcd = -1;
    if (m_sc.protocol == 1) {
        if (frame.size() >= 12)
            cmd = static_cast<unsigned char>(frame[6]);
        if (cmd == 0xFB && frame.size() >= 14) {
            gcd = static_cast<unsigned char>(frame[9]);
            jcd = static_cast<unsigned char>(frame[10]);
        }
    } else {
        if (frame.size() >= 8)
            cmd = static_cast<unsigned char>(frame[4]);
        if (cmd == 0xFB && frame.size() >= 10) {
            gcd = static_cast<unsigned char>(frame[5]);
            jcd = static_cast<unsigned char>(frame[6]);
        }
    }
    // The first rule in scenario order wins; a rule with times >= 0 is skipped once it has matched
    // that many frames, while a negative times never runs out. Only the chosen rule's counter is
    // increased.
    const Rule* match = nullptr;
    for (size_t i = 0; i < m_sc.rules.size(); ++i) {
        const Rule& r = m_sc.rules[i];
        if (r.cmd != -1 && r.cmd != cmd)
            continue;
        if ((r.gcd != -1 && r.gcd != gcd) || (r.jcd != -1 && r.jcd != jcd))
            continue;
        if (r.times >= 0 && m_used[i] >= r.times)
            continue;
        ++m_used[i];
        match = &r;
        break;
    }
    // With no matching rule the frame is still acknowledged; a rule's ack of "nak" answers NAK and
    // any value other than "yes" sends nothing. The answer goes out before the rule's actions, so
    // it precedes any reply.
    const std::string ack = match ? match->ack : "yes";
    if (m_t.acknowledges() && m_sc.protocol == 0) {
        if (ack == "yes") {
            m_t.write(kAck);
            log("TX", "ACK", kAck);
        } else if (ack == "nak") {
            m_t.write(kNak);
            log("TX", "NAK", kNak);
        } else {
            logText("TX (ACK withheld)");
        }
    }
    char codes[48];
    // Absent codes log as 00, e.g. "REQ 20 00 00 no rule".
    std::snprintf(codes, sizeof codes, "REQ %02X %02X %02X", cmd & 0xFF, gcd < 0 ? 0 : gcd,
                  jcd < 0 ? 0 : jcd);
    logText(std::string(codes) + (match ? " rule line " + std::to_string(match->line) : " no rule"));
    if (match)
        runActions(match->actions);
}

void Engine::runActions(const std::vector<Action>& actions)
{
    for (const Action& a : actions)
        runAction(a);
}

// Protocol 1 advances m_seq before each frame and wraps from 255 to 1, so sequences run 1, 2, ...,
// 255, 1 and 0 is never sent; protocol 0 frames carry no sequence.
std::string Engine::frameFor(int cmd, std::string_view body)
{
    if (m_sc.protocol == 1) {
        m_seq = m_seq >= 255 ? 1 : static_cast<uint8_t>(m_seq + 1);
        return FrameP1(m_seq, cmd, body);
    }
    std::string cb(1, static_cast<char>(cmd));
    cb.append(body);
    return FrameP0(cb);
}

// Body layout: for FB the gcd and jcd bytes, then a result byte when required, then data; codes
// the action lacks become 0.
std::string Engine::replyBody(const Action& a, int cmd, std::string_view data)
{
    std::string body;
    if (cmd == 0xFB) {
        body.push_back(static_cast<char>(a.code("gcd", 0)));
        body.push_back(static_cast<char>(a.code("jcd", 0)));
    }
    // Protocol 1 replies always carry a result code; protocol 0 only for FB
    // and EC/ED/EE, or when the scenario gives one.
    if (a.has("rcd") || cmd == 0xFB || m_sc.protocol == 1 || cmd == 0xEC || cmd == 0xED || cmd == 0xEE)
        body.push_back(static_cast<char>(a.code("rcd", 0)));
    body.append(data);
    return body;
}

// Applies and clears the pending fault first, so it affects only this reply. On an acknowledging
// protocol 0 link it waits up to ackWaitMs after each write: an ACK or a timeout ends the send, a
// NAK resends, up to three transmissions in all.
void Engine::sendReply(std::string frame)
{
    const Fault fault = m_fault;
    m_fault = Fault{};
    const std::string intact = frame;
    if (fault.badCrc)
        frame[frame.size() - (m_sc.protocol == 1 ? 2 : 1)] ^= 0x5A;
    // A cut shorter than the frame sends only its first cut bytes, once, without waiting for an
    // ACK; a cut at or past the frame's size leaves it whole.
    if (fault.cut >= 0 && static_cast<size_t>(fault.cut) < frame.size()) {
        frame.resize(static_cast<size_t>(fault.cut));
        log("TX", "cut-frame", frame);
        m_t.write(frame);
        return;
    }
    const bool waitAck = m_t.acknowledges() && m_sc.protocol == 0 && !fault.noAckWait;
    for (int attempt = 0; attempt < 3; ++attempt) {
        log("TX", frame == intact ? "frame" : "bad-crc-frame", frame);
        // Counters are snapshotted so only ACKs and NAKs arriving after this write count; pump()
        // also queues any frames received meanwhile for run().
        const int acks = m_acks, naks = m_naks;
        m_t.write(frame);
        if (!waitAck)
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_opt.ackWaitMs);
        while (m_acks == acks && m_naks == naks && std::chrono::steady_clock::now() < until)
            pump(20);
        if (m_acks != acks)
            return;
        if (m_naks == naks) {
            logText("no ACK for the reply");
            return;
        }
        logText("NAK: sending the reply again");
        // A third NAK ends the loop with no further send.
        frame = intact; // a corrupted copy goes out once
    }
}

// Runs one scenario action by its verb; an unknown verb does nothing.
void Engine::runAction(const Action& a)
{
    if (a.verb == "wait") {
        // A wait keeps reading, so frames and print bytes arriving meanwhile are still queued and
        // collected.
        pump(a.number("ms", 0));
    } else if (a.verb == "reply") {
        const int cmd = a.code("cmd", 0);
        sendReply(frameFor(cmd, replyBody(a, cmd, a.get("data"))));
    } else if (a.verb == "card") {
        // card defaults to command FB with codes 11 20 and result 02, added to a copy only where
        // the scenario gave none; the record itself is built from the original arguments.
        const int cmd = a.code("cmd", 0xFB);
        Action codes = a;
        if (!codes.has("gcd"))
            codes.args.emplace("gcd", "11");
        if (!codes.has("jcd"))
            codes.args.emplace("jcd", "20");
        if (!codes.has("rcd"))
            codes.args.emplace("rcd", "02");
        sendReply(frameFor(cmd, replyBody(codes, cmd, CardRecordFromAction(a))));
    } else if (a.verb == "raw") {
        // raw bytes go out exactly as given, with no framing, no ACK wait and no use of the
        // pending fault.
        const std::string data = a.get("data");
        log("TX", "raw", data);
        m_t.write(data);
    } else if (a.verb == "debug") {
        const std::string line = a.get("text") + "\n";
        log("TX", "debug", line);
        m_t.write(line);
    } else if (a.verb == "pen") {
        // Pen packets start with SYN: "C" and 16 zeros for a clear, or "P" and four 4-digit
        // coordinates, each taken modulo 10000, so x1 = 12345 is sent as 2345.
        std::string packet(1, kSyn);
        if (a.has("clear")) {
            packet += "C" + std::string(16, '0');
        } else {
            char p[32];
            std::snprintf(p, sizeof p, "P%04d%04d%04d%04d", a.number("x1", 0) % 10000,
                          a.number("y1", 0) % 10000, a.number("x2", 0) % 10000, a.number("y2", 0) % 10000);
            packet += p;
            // Stored strokes are halved into bitmap space, e.g. x1 = 200 becomes 100; a clear does
            // not empty m_strokes, only a signature action does.
            m_strokes.push_back(
                {a.number("x1", 0) / 2, a.number("y1", 0) / 2, a.number("x2", 0) / 2, a.number("y2", 0) / 2});
        }
        log("TX", "pen", packet);
        m_t.write(packet);
    } else if (a.verb == "signature") {
        // Signature reply AA: two bytes, key (32), serial (20), packed length, data.
        std::string data = a.get("data");
        // When encryption fails, the scenario's data argument is sent unchanged.
        if (a.get("encrypt") == "yes") {
            // The pen strokes of this session, scaled to the 128 x 64 bitmap.
            std::string error;
            if (EncryptSignature(a.get("key"), SignatureBitmap(m_strokes), m_opt.pexaDir, data, error) <= 0)
                logText("signature not encrypted: " + error);
        }
        m_strokes.clear();
        // Body for command AA: head (default "00"), key cut or padded to 32, seq to 20, the data
        // length as two BCD bytes, and the data; replyBody() puts any result byte ahead of it.
        const std::string body =
            a.get("head", "00") + fit(a.get("key"), 32) + fit(a.get("seq"), 20) + bcd(data.size(), 2) + data;
        sendReply(frameFor(0xAA, replyBody(a, 0xAA, body)));
    } else if (a.verb == "fault") {
        // Fault flags only arm the next sendReply(); cut's size comes from number() with 5 as the
        // default.
        if (a.has("bad-crc"))
            m_fault.badCrc = true;
        if (a.has("cut"))
            m_fault.cut = a.number("cut", 5);
        if (a.has("no-ack-wait"))
            m_fault.noAckWait = true;
    }
}

} // namespace termsim
