// The exported entry points against the velhost simulator over loopback:
// serial numbers, automatic network cancellation, framing faults, time-outs,
// signature blocks, scrubbing, masking and processor faults.
#include "vanbridge/vanbridge.h"
#include "vb_fault.h"
#include "vb_ini.h"
#include "vb_log.h"
#include "velhost_process.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velhost::testing::readRecord;
using velhost::testing::VelHostProcess;

namespace {

using TelegramFn = int (*)(VANBRIDGE_TELEGRAM_ARGS);

const char* kSerialSection = "\xC8\xAF\xB0\xE6\xBC\xB3\xC1\xA4";
const char* kSerialKey = "\xB0\xC5\xB7\xA1\xC0\xCF\xB7\xC3\xB9\xF8\xC8\xA3";
const std::string kMsgOk =
    "\xC1\xA4\xBB\xF3\xC0\xFB\xC0\xB8\xB7\xCE \xC0\xC0\xB4\xE4\xC0\xFC\xB9\xAE \xBC\xF6\xBD\xC5";
const std::string kMsgFailed = "\xC1\xA2\xBC\xD3 \xC8\xC4 \xBA\xF1\xC1\xA4\xBB\xF3 \xC1\xBE\xB7\xE1";
const std::string kMsgNoConnection =
    "\xB3\xD7\xC6\xAE\xBF\xF6\xC5\xA9 \xBF\xC0\xB7\xF9 VEL\xBC\xAD\xB9\xF6 \xC1\xA2\xBC\xD3 \xBD\xC7\xC6\xD0";
const std::string kMsgTimeoutPrefix =
    "Timeout\xB9\xDF\xBB\xFD \xC8\xC4 DLL\xBF\xA1\xBC\xAD \xC0\xDA\xB5\xBF \xB8\xC1\xBB\xF3 ";
const std::string kMsgNotCancelled = kMsgTimeoutPrefix + "\xBA\xF1\xB4\xEB\xBB\xF3";
const std::string kMsgCancelFailed = kMsgTimeoutPrefix + "\xC3\xB3\xB8\xAE\xB0\xA1 Timeout \xB5\xCA";
const std::string kMsgCancelled = kMsgTimeoutPrefix + "\xC3\xB3\xB8\xAE \xB5\xCA";

// Card number and track text that must never reach a log line.
const std::string kPan = "9410123456789012";

std::string telegram(const std::string& code)
{
    return "0123456789A" + code + "N" + kPan + "=2512101\x1c" + "AMOUNT000001004\x1c" + "TAIL";
}

bool has(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

// A port on loopback where nobody listens.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

void collect(std::string_view line, void* user)
{
    static_cast<std::vector<std::string>*>(user)->emplace_back(line);
}

// Fixture giving each test a fresh temporary directory that holds a copy of the development
// settings and the simulator's record file, with the library's environment pointed at it and every
// log line captured in m_lines.
class Bridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Tests are skipped, not failed, when the simulator binary is absent; TearDown then sees
        // an empty m_dir and removes nothing.
        if (!velhost::testing::velhostPresent())
            GTEST_SKIP() << "velhost not built";
        // mkdtemp rewrites the XXXXXX in place; m_dir copies the result before tmpl goes out of
        // scope.
        char tmpl[] = "/tmp/vanbridge-test-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        m_settings = m_dir + "/vanbridge.ini";
        m_record = m_dir + "/record.jsonl";
        // The settings are copied so tests can truncate or rewrite them without touching the
        // shared development file.
        fs::copy_file(VANBRIDGE_DEV_SETTINGS, m_settings);
        ::setenv("VANBRIDGE_DIR", m_dir.c_str(), 1);
        ::setenv("PEXA_CRASH_DIR", (m_dir + "/crash").c_str(), 1);
        // Short reply and connect waits for the time-out cases (tests only).
        ::setenv("VANBRIDGE_TEST_TIMEOUT_MS", "500", 1);
        // Installed before any entry point runs, so every line the library logs during the test
        // lands in m_lines, including lines from the worker threads in
        // OverlappingCallsAreSerialised.
        vb::setLogHookForTests(collect, &m_lines);
    }
    void TearDown() override
    {
        // Hooks are cleared before the directory is removed, so later tests start with no log
        // capture and no injected processor fault.
        vb::setLogHookForTests(nullptr, nullptr);
        vb::setFaultHookForTests(nullptr);
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // Starts the simulator with this test's settings and record path; a port of 0 means it never
    // started listening, and its first output line explains why.
    std::unique_ptr<VelHostProcess> host(std::vector<std::string> args)
    {
        auto h = std::make_unique<VelHostProcess>(m_settings, m_record, std::move(args));
        EXPECT_GT(h->port(), 0) << h->firstLine();
        return h;
    }

    // Outcome of one key-value call: the return code, the reply up to its first zero byte, and
    // whether the caller's record buffer was scrubbed.
    struct KvResult
    {
        int rc;
        std::string reply;
        bool recordCleared;
    };
    // The record is copied into a writable, zero-terminated buffer because the entry point
    // overwrites it; twin selects the VB_ variant, which takes three extra trailing arguments.
    KvResult kv(int port, const std::string& record, const char* sign = "", const char* s31 = "",
                const char* option = "", bool twin = false)
    {
        std::vector<char> rec(record.begin(), record.end());
        rec.push_back('\0');
        std::vector<char> reply(4096, '\0');
        const int rc = twin ? VB_VEL_KApproval(1, rec.data(), static_cast<int>(record.size()), sign, s31, "",
                                               reply.data(), 0, "127.0.0.1", port, option, 0, "")
                            : VEL_KApproval(1, rec.data(), static_cast<int>(record.size()), sign, s31, "",
                                            reply.data(), 0, "127.0.0.1", port, option);
        // Scrubbing is checked over the record's own length only; the terminating zero pushed
        // above would pass trivially.
        bool cleared = true;
        for (size_t i = 0; i < record.size(); ++i)
            cleared = cleared && rec[i] == '\0';
        return {rc, std::string(reply.data()), cleared};
    }

    // Outcome of one telegram call, with the raw reply buffer kept so tests can see exactly which
    // bytes were written.
    struct TgResult
    {
        int rc;
        std::vector<char> reply;
        std::string message;
        std::string replyLen;
        bool telegramCleared;
    };
    // The buffers are pre-filled with markers so untouched output is visible: reply bytes stay
    // 0x7f, message stays '#' with no zero byte, and replyLen stays "#####".
    TgResult tg(TelegramFn fn, int port, const std::string& text, const char* kind = "", int signLen = 0,
                const char* signData = "", const char* hostIp = "127.0.0.1")
    {
        std::vector<char> t(text.begin(), text.end());
        t.push_back('\0');
        TgResult r;
        r.reply.assign(2048, '\x7f');
        char message[64];
        std::memset(message, '#', sizeof message);
        char replyLen[5] = {'#', '#', '#', '#', '#'};
        r.rc = fn(1, t.data(), static_cast<int>(text.size()), kind, signLen, signData, "", 1, r.reply.data(),
                  message, hostIp, port, 0, "", replyLen);
        // If the entry point never wrote a terminator into message, the '#'-filled buffer is
        // reported as "<untouched>" instead of being read past its end.
        r.message =
            std::memchr(message, '\0', sizeof message) ? std::string(message) : std::string("<untouched>");
        r.replyLen = std::string(replyLen, 5);
        r.telegramCleared = true;
        for (size_t i = 0; i < text.size(); ++i)
            r.telegramCleared = r.telegramCleared && t[i] == '\0';
        return r;
    }

    // Reads the stored serial number; a missing file or key reads as the empty string.
    std::string serialStored()
    {
        return vb::iniRead(m_dir + "/VEL_TR.ini", kSerialSection, kSerialKey).value_or("");
    }
    void storeSerial(const std::string& v)
    {
        vb::iniWrite(m_dir + "/VEL_TR.ini", kSerialSection, kSerialKey, v);
    }

    std::string allLog() const
    {
        std::string s;
        for (const auto& l : m_lines)
            s += l + "\n";
        return s;
    }

    // Writes a bitmap-sized file of one fill byte with a single zero byte at offset 562, the 500th
    // pixel byte after the 62-byte header; size must exceed 562.
    void writeBitmap(const std::string& name, size_t size, uint8_t fill)
    {
        std::ofstream out(m_dir + "/" + name, std::ios::binary);
        std::vector<char> bytes(size, static_cast<char>(fill));
        bytes[62 + 500] = 0x00; // a little ink
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string m_dir, m_settings, m_record;
    std::vector<std::string> m_lines;
};

// ---- key-value approval -------------------------------------------------------

TEST_F(Bridge, KeyValueSerialNumbers)
{
    // The simulator answers every key-value request with this fixed reply.
    auto h = host({"--kv-reply", "R01=VEL;R07=0000;R12=00012345;"});
    // First call without a serial file: serial 1 used, "2" stored.
    KvResult r = kv(h->port(), "S01=EX;S02=D1;S05=" + kPan + ";");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.reply, "R01=VEL;R07=0000;R12=00012345;");
    EXPECT_TRUE(r.recordCleared);
    EXPECT_EQ(serialStored(), "2");

    // stored is the file's value before the call, used the six-digit S00 the host receives, after
    // the value left in the file.
    struct Case
    {
        const char* stored;
        const char* record;
        const char* used;
        const char* after;
    };
    // Worked cases: 9999 wraps to serial 1 and stores 2; "12345" is read as 1234, sent as 001234,
    // stored as 1235; a record whose characters 2-3 are "R2" reuses 16 and leaves 17; an empty
    // value starts at 1.
    const Case cases[] = {
        {"9999", "S01=EX;", "000001", "2"},
        {"17", "SR2=1;S02=D1;", "000016", "17"}, // characters 2-3 "R2": previous number, file unchanged
        {"12345", "S01=EX;", "001234", "1235"},  // only four digits are read
        {"", "S01=EX;", "000001", "2"},
    };
    for (const Case& c : cases) {
        storeSerial(c.stored);
        EXPECT_EQ(kv(h->port(), c.record).rc, 0);
        EXPECT_EQ(serialStored(), c.after) << c.stored;
    }
    // A serial file that cannot be read or written: serial 1, nothing reported.
    fs::remove(m_dir + "/VEL_TR.ini");
    // A directory in place of the serial file makes both reading and writing fail.
    fs::create_directory(m_dir + "/VEL_TR.ini");
    EXPECT_EQ(kv(h->port(), "S01=EX;").rc, 0);

    // Six requests: the first call, the four cases and the unreadable-file call.
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(has(lines[0], "\"S00\":\"000001\"")) << lines[0];
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(has(lines[i + 1], std::string("\"S00\":\"") + cases[i].used + "\"")) << lines[i + 1];
    EXPECT_TRUE(has(lines[5], "\"S00\":\"000001\"")) << lines[5];
}

// The VB_ variant with an inline signature "ABC" and S31 value "XYZ": both are appended to the
// record as items, the signature prefixed with '$', and the header becomes SA.
TEST_F(Bridge, KeyValueAppendsInlineSignatureAndS31)
{
    auto h = host({"--sign-wait-ms", "100"});
    EXPECT_EQ(kv(h->port(), "S01=EX;S02=D1;", "ABC", "XYZ", "", true).rc, 0);
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "\"header\":\"SA\"")) << "inline signature makes it SA";
    EXPECT_TRUE(has(lines[0], "S01=EX;S02=D1;S30=$ABC;S31=XYZ;\"")) << lines[0];
    EXPECT_TRUE(has(allLog(), "[SIGN ][LEN:3]"));
}

// silent means the simulator does not answer that request, so the bridge sends a cancellation; the
// second script word is the simulator's answer to it.
TEST_F(Bridge, KeyValueAutomaticCancellation)
{
    struct Case
    {
        std::string record;
        std::string script;
        int result;
        const char* resent; // nullptr: no second request
    };
    // Worked mapping: B1 is cancelled as H4, M5 as M6 when S04 is KT and as R2 when SK, D1 and I1
    // as R2; an unanswered cancellation gives 98, and D2 is not eligible, giving 97 with one
    // request.
    const Case cases[] = {
        {"S01=EX;S02=B1;", "silent,approve", 99, "H4"},
        {"S01=EX;S02=M5;S04=KT;", "silent,approve", 99, "M6"},
        {"S01=EX;S02=M5;S04=SK;", "silent,approve", 99, "R2"},
        {"S01=EX;S02=D1;", "silent,approve", 99, "R2"},
        {"S01=EX;S02=I1;", "silent,approve", 99, "R2"},
        {"S01=EX;S02=D1;", "silent,silent", 98, "R2"},
        {"S01=EX;S02=D2;", "silent,approve", 97, nullptr},
    };
    for (const Case& c : cases) {
        fs::remove(m_record);
        auto h = host({"--script", c.script, "--kv-reply", "R07=0000;R12=5555;", "--kv-sign-wait-ms", "0"});
        const KvResult r = kv(h->port(), c.record);
        EXPECT_EQ(r.rc, c.result) << c.record << " " << c.script;
        // Stopping the simulator first makes its record file complete before it is read.
        h.reset();
        const auto lines = readRecord(m_record);
        ASSERT_EQ(lines.size(), c.resent ? 2u : 1u) << c.record;
        if (c.resent) {
            EXPECT_TRUE(has(lines[1], std::string("\"S02\":\"") + c.resent + "\"")) << lines[1];
            // Same serial number in the cancellation.
            const auto s00 = lines[0].substr(lines[0].find("\"S00\""), 16);
            EXPECT_TRUE(has(lines[1], s00));
        }
        // A successful cancellation empties R12 even though the simulator sent 5555.
        if (c.result == 99) {
            EXPECT_EQ(r.reply, "R07=0000;R12=;") << "approval number emptied";
        }
        EXPECT_TRUE(r.recordCleared);
    }
}

// With the first request hung up and no R12 in the cancellation reply, the bridge appends an empty
// R12 item.
TEST_F(Bridge, KeyValueCancellationAppendsEmptyR12WhenAbsent)
{
    auto h = host({"--script", "hangup,approve", "--kv-reply", "R07=0000;"});
    const KvResult r = kv(h->port(), "S02=D1;");
    EXPECT_EQ(r.rc, 99);
    EXPECT_EQ(r.reply, "R07=0000;R12=;");
}

// No listener, an unparsable host address and missing settings all give -23 without any request or
// cancellation being sent.
TEST_F(Bridge, NoConnectionAndMissingSettingsSendNothing)
{
    const int port = closedPort();
    KvResult r = kv(port, "S01=EX;S02=D1;");
    EXPECT_EQ(r.rc, -23) << "no cancellation without a connection";
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(kv(port, "S02=D1;").rc, -23);
    std::vector<char> rec{'S', '0', '2', '=', 'D', '1', ';', '\0'}, reply(64, '\0');
    EXPECT_EQ(VEL_KApproval(1, rec.data(), 7, "", "", "", reply.data(), 0, "not-an-address", port, ""), -23);

    TgResult t = tg(VEL_Approval_Beroltas, port, telegram("D1"));
    EXPECT_EQ(t.rc, -23);
    EXPECT_EQ(t.message, kMsgNoConnection);
    // The reply length is left untouched on a connection failure, but the telegram is still
    // scrubbed.
    EXPECT_EQ(t.replyLen, "#####");
    EXPECT_TRUE(t.telegramCleared);

    // Without deployment values nothing reaches the host, and the log says what is missing.
    auto h = host({});
    // The settings are cut down to one unrelated value, so the required derive table is missing.
    std::ofstream(m_settings, std::ios::trunc) << "[VEL]\nDigestPrefix=x\n";
    const std::string before = serialStored();
    EXPECT_EQ(kv(h->port(), "S02=D1;").rc, -23);
    t = tg(VB_VEL_Approval_Corvinta, h->port(), telegram("D1"));
    EXPECT_EQ(t.rc, -23);
    EXPECT_EQ(serialStored(), before) << "no serial number spent";
    EXPECT_TRUE(readRecord(m_record).empty());
    EXPECT_TRUE(has(allLog(), "missing or malformed value [VEL] DeriveTable")) << allLog();
    // The log may name the missing setting but must not contain this literal.
    EXPECT_FALSE(has(allLog(), "bcabc79b")) << "never key material";
}

// With a backlog of 0 and the queue already filled by non-blocking connects, the bridge's connect
// never completes and must end on its own wait.
TEST_F(Bridge, HostThatNeverCompletesTheConnectionGivesNoConnection)
{
    // A listener whose accept queue is full drops further connection attempts:
    // the connect wait runs out and nothing is sent.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 0));
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // The queue is full once one of them has been let in.
    std::vector<pollfd> waits;
    for (int fd : fillers)
        waits.push_back({fd, POLLOUT, 0});
    // Wait up to five seconds until at least one filler has been accepted into the queue.
    ASSERT_GT(::poll(waits.data(), waits.size(), 5000), 0);
    const auto start = std::chrono::steady_clock::now();
    const TgResult r = tg(VEL_Approval_Beroltas, ntohs(a.sin_port), telegram("D1"));
    EXPECT_EQ(r.rc, -23);
    EXPECT_EQ(r.message, kMsgNoConnection);
    // VANBRIDGE_TEST_TIMEOUT_MS is 500, so the call must end well under five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "bounded by the connect wait";
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// The script answers the first request with approval and the second with refusal; CheckTID returns
// 1 on the first, VB_CheckTID 0 on the refusal, and the closed port 0 with nothing recorded.
TEST_F(Bridge, CheckTidSendsTheFixedRecord)
{
    auto h = host(
        {"--script", "approve,refuse", "--kv-reply", "R01=X;R07=0000;", "--refuse-kv-reply", "R07=8000;"});
    EXPECT_EQ(CheckTID("127.0.0.1", h->port(), "1234567890", "ABCDEF"), 1);
    EXPECT_EQ(VB_CheckTID("127.0.0.1", h->port(), "1234567890", "ABCDEF"), 0);
    EXPECT_EQ(CheckTID("127.0.0.1", closedPort(), "1", "2"), 0);
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 2u);
    // 181 = the 11-byte "S00=000001;" item plus the 170-byte fixed record.
    EXPECT_TRUE(has(lines[0], "\"length\":181")) << "S00 item and 170 bytes";
    EXPECT_TRUE(has(lines[0],
                    "\"plain\":\"S00=000001;S00=;S01=EX;S02=DN;S03= ;S04=;S05=1234567890;S06=;S07=;S08=;"
                    "S09=ABCDEF;S10=;"))
        << lines[0];
    EXPECT_TRUE(has(lines[0], "S31=;\\u0000\\u0000")) << "shorter record padded with zero bytes";
}

// The first call names a signature through an S30 item without '$'; the others pass an option of a
// four-letter tag, a four-digit length and a file name, where only the LGFB tag attaches
// other.bmp.
TEST_F(Bridge, KeyValueSignatureAttachments)
{
    writeBitmap("sign.bmp", 1086, 0xFF);
    writeBitmap("other.bmp", 1086, 0xFF);
    auto h = host({"--kv-sign-wait-ms", "400"});
    EXPECT_EQ(kv(h->port(), "S02=D1;S30=Y;").rc, 0);
    EXPECT_EQ(kv(h->port(), "S02=D1;", "", "", "LGFB0009other.bmp").rc, 0);
    EXPECT_EQ(kv(h->port(), "S02=D1;", "", "", "XXXX0009other.bmp").rc, 0);
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(has(lines[0], "\"header\":\"SB\"")) << "S30 item without '$' keeps SB";
    EXPECT_TRUE(has(lines[0], "\"valid\":true,\"ink\":8")) << lines[0];
    EXPECT_TRUE(has(lines[1], "\"valid\":true")) << lines[1];
    EXPECT_TRUE(has(lines[2], "\"sign\":null")) << lines[2];
}

// ---- telegram approval ----------------------------------------------------------

TEST_F(Bridge, TelegramApprovalDecryptsTheReply)
{
    // 20 bytes of text: 8 + 1 + 4 + 1 + 6; the simulator's --reply option takes the separator as
    // the escape \x1c.
    const std::string reply = "APPROVED\x1c"
                              "0000\x1c"
                              "123456";
    auto h = host({"--reply", "APPROVED\\x1c0000\\x1c123456"});
    // All eight telegram entry points, plain and VB_, must decode the same framed reply
    // identically.
    for (TelegramFn fn :
         {VEL_Approval_Beroltas, VB_VEL_Approval_Beroltas, VEL_Approval_Corvinta, VB_VEL_Approval_Corvinta,
          VEL_Approval_Mirelo, VB_VEL_Approval_Mirelo, VEL_Approval_Sunvale, VB_VEL_Approval_Sunvale}) {
        const TgResult r = tg(fn, h->port(), telegram("I1"));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.message, kMsgOk);
        // Five bytes: the four announced digits and their terminating zero.
        EXPECT_EQ(r.replyLen, std::string("0020\0", 5));
        // 20 bytes of text, then zero bytes over the rest of the received 44.
        EXPECT_EQ(std::string(r.reply.data(), 20), reply);
        // 20 rounds up to a padded 32, so the frame is 12 + 32 = 44 bytes, and bytes 20-43 are
        // zero.
        for (int i = 20; i < 44; ++i)
            EXPECT_EQ(r.reply[i], '\0');
        EXPECT_EQ(r.reply[44], '\x7f') << "nothing beyond the received bytes";
        EXPECT_TRUE(r.telegramCleared);
    }
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(has(lines[0], "\"header\":\"SB\"") && has(lines[0], "\"code\":\"I1\""));
    EXPECT_TRUE(has(lines[0], kPan)) << "the telegram reached the host unchanged";
    const std::string log = allLog();
    EXPECT_TRUE(has(log, "[REQ(22)][") && has(log, "[REQ(56)][") && has(log, "[REQ(43)]["));
    EXPECT_TRUE(has(log, "[REVAL][0]"));
    // The log shows the received and decrypted lengths and the header with its seed masked.
    EXPECT_TRUE(has(log, "[RecvLen][44][DecyptRecvLen][32][RecvHeaderData][SB0020******]")) << log;
    EXPECT_FALSE(has(log, kPan)) << "card data only masked in the log";
    EXPECT_FALSE(has(log, "APPROVED")) << "reply only masked in the log";
}

// Beroltas sends the caller's length of 20; Mirelo, given the same 20, sends the full string
// length.
TEST_F(Bridge, BeroltasLengthArgumentAndReplyLog)
{
    auto h = host({});
    const std::string t = telegram("D1");
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    std::vector<char> reply(2048, '\0');
    char msg[64] = {}, len[5] = {};
    // Beroltas sends the given length; the others the string length.
    EXPECT_EQ(VEL_Approval_Beroltas(1, buf.data(), 20, "", 0, "", "", 1, reply.data(), msg, "127.0.0.1",
                                    h->port(), 0, "", len),
              0);
    // The first call scrubbed buf, so the telegram is copied in again.
    buf.assign(t.begin(), t.end());
    buf.push_back('\0');
    EXPECT_EQ(VEL_Approval_Mirelo(1, buf.data(), 20, "", 0, "", "", 1, reply.data(), msg, "127.0.0.1",
                                  h->port(), 0, "", len),
              0);
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has(lines[0], "\"length\":20,"));
    EXPECT_TRUE(has(lines[1], "\"length\":" + std::to_string(t.size()) + ","));
    // The default reply has more than ten separators: Beroltas logs up to the tenth.
    EXPECT_TRUE(has(allLog(), "[RES[2](FS10)][")) << allLog();
}

// D1 and I1 are eligible for cancellation and B1 is not; an oversized first reply is treated like
// no reply, and a short reply followed by silence leaves the cancellation unconfirmed.
TEST_F(Bridge, BeroltasAutomaticCancellation)
{
    struct Case
    {
        std::string code;
        std::string script;
        int result;
        const std::string* message;
        bool resent;
    };
    const Case cases[] = {
        {"D1", "silent,approve", -99, &kMsgCancelled, true},
        {"I1", "oversize,approve", -99, &kMsgCancelled, true},
        {"D1", "silent,silent", -98, &kMsgCancelFailed, true},
        {"I1", "short,silent", -98, &kMsgCancelFailed, true},
        {"B1", "silent,approve", -97, &kMsgNotCancelled, false},
    };
    for (const Case& c : cases) {
        fs::remove(m_record);
        auto h = host({"--script", c.script});
        const TgResult r = tg(VEL_Approval_Beroltas, h->port(), telegram(c.code));
        EXPECT_EQ(r.rc, c.result) << c.code << " " << c.script;
        EXPECT_EQ(r.message, *c.message);
        EXPECT_TRUE(r.telegramCleared);
        h.reset();
        const auto lines = readRecord(m_record);
        ASSERT_EQ(lines.size(), c.resent ? 2u : 1u);
        // Index 13 of telegram() is the 'N' mark; the cancellation resends the same code with 'R'
        // there.
        EXPECT_TRUE(has(lines[0], "\"byte13\":\"N\""));
        if (c.resent) {
            EXPECT_TRUE(has(lines[1], "\"code\":\"" + c.code + "\",\"byte13\":\"R\"")) << lines[1];
        }
    }
    // Too short to carry the mark: not eligible.
    auto h = host({"--script", "silent"});
    // Thirteen bytes end before index 13, so there is no mark to change and the result is -97.
    EXPECT_EQ(tg(VEL_Approval_Beroltas, h->port(), "0123456789AD1").rc, -97);
}

// Corvinta returns -1 on silence, hang-up, oversize or short replies alike, leaves the reply
// length untouched and never resends, so at most one request is recorded.
TEST_F(Bridge, OtherBuildsReportFailuresWithoutCancelling)
{
    // Corvinta failing after connect: -1, no resend; each framing fault alike.
    for (const char* mode : {"silent", "hangup", "oversize", "short"}) {
        fs::remove(m_record);
        auto h = host({"--script", mode});
        const TgResult r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"));
        EXPECT_EQ(r.rc, -1) << mode;
        EXPECT_EQ(r.message, kMsgFailed);
        EXPECT_EQ(r.replyLen, "#####");
        h.reset();
        EXPECT_LE(readRecord(m_record).size(), 1u);
    }
    EXPECT_TRUE(has(allLog(), "[SOCK ][m_rtn 4]"));
}

// The script's three modes apply to the next three requests in order.
TEST_F(Bridge, ReplyFramingCases)
{
    // Unframed reply: byte for byte, length untouched.
    auto h = host({"--script", "unframed,split,badlen", "--raw-reply", "E000 PLAIN ANSWER", "--split-at",
                   "3,10,20", "--reply", "0123456789ABCDEFGHIJ", "--announce", "5"});
    TgResult r = tg(VEL_Approval_Sunvale, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, 0);
    // 17 bytes of unframed text arrive as sent; the 18th byte is still 0x7f, so no terminator is
    // added.
    EXPECT_EQ(std::string(r.reply.data(), 18), std::string("E000 PLAIN ANSWER\x7f", 18));
    EXPECT_EQ(r.replyLen, "#####");

    // Reply split across segments is read whole before it is decrypted.
    r = tg(VEL_Approval_Sunvale, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.reply.data()), "0123456789ABCDEFGHIJ");

    // Announcing less than was sent: decrypted as announced, the rest zero.
    r = tg(VEL_Approval_Sunvale, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.reply.data()), "01234");
    EXPECT_EQ(r.replyLen, std::string("0005\0", 5));
    EXPECT_TRUE(has(allLog(), "[SOCK ][(RecvLen-12) != DecyptRecvLen]"));
}

TEST_F(Bridge, ReplyAnnouncingMoreThanSentTimesOut)
{
    // Announcing 300 needs a frame of 12 + 304 bytes, more than the simulator sends, so the read
    // waits until the 500 ms test time-out.
    auto h = host({"--script", "badlen", "--announce", "300"});
    const auto start = std::chrono::steady_clock::now();
    const TgResult r = tg(VEL_Approval_Mirelo, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "the test time-out applies";
}

// Kind B passes a bitmap file for the bridge to encode, given as a bare name or a full path; kind
// K passes a finished block unchanged, and a signature length of 0 means no block.
TEST_F(Bridge, TelegramSignatureBlocks)
{
    writeBitmap("sig.bmp", 1086, 0xFF);
    writeBitmap("short.bmp", 1085, 0xFF);
    writeBitmap("long.bmp", 1087, 0xFF);
    const std::string ready = "SIGK0004ABCD";
    auto h = host({"--sign-wait-ms", "500"});

    TgResult r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"), "B", 1, "sig.bmp");
    EXPECT_EQ(r.rc, 0);
    r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"), "K", static_cast<int>(ready.size()),
           ready.c_str());
    EXPECT_EQ(r.rc, 0);
    r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"), "B", 1, (m_dir + "/short.bmp").c_str());
    // With the wrong file size the request still goes out as SA with no block, and the call
    // returns -1.
    EXPECT_EQ(r.rc, -1) << "1,085 bytes: empty block";
    r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"), "B", 1, "long.bmp");
    EXPECT_EQ(r.rc, -1) << "1,087 bytes: empty block";
    r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"), "B", 0, "sig.bmp");
    EXPECT_EQ(r.rc, 0) << "length 0: no block";
    h.reset();

    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(has(lines[0], "\"header\":\"SA\"") && has(lines[0], "\"valid\":true")) << lines[0];
    EXPECT_TRUE(has(lines[1], "\"sign\":{\"len\":12,\"valid\":false"))
        << "kind K passes unchanged: " << lines[1];
    EXPECT_TRUE(has(lines[2], "\"header\":\"SA\"") && has(lines[2], "\"sign\":null"));
    // The length-0 call is sent as SB, with no signature following.
    EXPECT_TRUE(has(lines[4], "\"header\":\"SB\""));
    EXPECT_TRUE(has(allLog(), "[SOCK ][m_rtn 2]"));
}

// Four threads call at once; results start at 99 so a thread that never stores fails, and 100
// marks a reply other than SAME.
TEST_F(Bridge, OverlappingCallsAreSerialised)
{
    auto h = host({"--reply", "SAME"});
    std::vector<int> results(4, 99);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            std::vector<char> reply(2048, '\0');
            std::string t = telegram("D1");
            char msg[64] = {}, len[5] = {};
            // Length 0 is passed: Mirelo takes the string length instead.
            results[i] = VEL_Approval_Mirelo(1, t.data(), 0, "", 0, "", "", 1, reply.data(), msg, "127.0.0.1",
                                             h->port(), 0, "", len);
            if (std::string(reply.data()) != "SAME")
                results[i] = 100;
        });
    for (auto& t : threads)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 0);
}

TEST_F(Bridge, LogFileHoldsOnlyMaskedLines)
{
    // This appended section is discarded by the truncating write below; only the edited copy of
    // the development text remains.
    std::ofstream(m_settings, std::ios::app) << "\n[LOG]\nLOG_FILE=Y\n";
    // The dev file already has a [LOG] section with N first; write a clean one.
    std::string text;
    {
        std::ifstream in(VANBRIDGE_DEV_SETTINGS);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // 10 is the length of "LOG_FILE=N"; find fails the test by exception if the development file
    // lacks that text.
    text.replace(text.find("LOG_FILE=N"), 10, "LOG_FILE=Y");
    std::ofstream(m_settings, std::ios::trunc) << text;

    auto h = host({});
    EXPECT_EQ(kv(h->port(), "S02=D1;S05=" + kPan + ";").rc, 0);
    EXPECT_EQ(tg(VEL_Approval_Corvinta, h->port(), telegram("D1")).rc, 0);
    std::string log;
    for (const auto& e : fs::directory_iterator(m_dir)) {
        // Log files start with "vanbridge_" and must be readable by their owner only.
        if (e.path().filename().string().rfind("vanbridge_", 0) == 0) {
            std::ifstream in(e.path());
            log.assign(std::istreambuf_iterator<char>(in), {});
            struct stat st
            {
            };
            ::stat(e.path().c_str(), &st);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    // Item values are masked character for character: D1 becomes two stars, the 16-digit card
    // number sixteen.
    EXPECT_TRUE(has(log, "[IN   ][REQTYPE:1][S02=**;S05=****************;]")) << log;
    EXPECT_TRUE(has(log, "[IP   ][127.0.0.1]["));
    EXPECT_FALSE(has(log, kPan));
}

// ---- processor faults -------------------------------------------------------------

void faultAt(vb::FaultStage stage, vb::FaultStage wanted)
{
    // Runs only at the wanted stage; the write to a PROT_NONE page raises a real SIGSEGV inside
    // the entry point.
    if (stage != wanted)
        return;
    // A real access violation: a page that may not be touched.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}
void faultOnEntry(vb::FaultStage s)
{
    faultAt(s, vb::FaultStage::Entered);
}
void faultAfterExchange(vb::FaultStage s)
{
    faultAt(s, vb::FaultStage::ExchangeDone);
}

void busOnEntry(vb::FaultStage s)
{
    if (s == vb::FaultStage::Entered)
        ::raise(SIGBUS);
}
void fpeOnEntry(vb::FaultStage s)
{
    if (s == vb::FaultStage::Entered)
        ::raise(SIGFPE);
}

// Each round clears the crash folder, so exactly one report per signal must appear; the closed
// port still returns 0, the value reached before the fault at entry.
TEST_F(Bridge, BusAndArithmeticFaultsAreCaughtToo)
{
    const std::pair<vb::FaultHook, const char*> cases[] = {{busOnEntry, "signal 7 (SIGBUS)"},
                                                           {fpeOnEntry, "signal 8 (SIGFPE)"}};
    for (const auto& [hook, text] : cases) {
        fs::remove_all(m_dir + "/crash");
        vb::setFaultHookForTests(hook);
        EXPECT_EQ(kv(closedPort(), "S02=D1;").rc, 0);
        int reports = 0;
        for (const auto& e : fs::directory_iterator(m_dir + "/crash")) {
            std::ifstream in(e.path());
            const std::string report((std::istreambuf_iterator<char>(in)), {});
            EXPECT_TRUE(has(report, text)) << report;
            ++reports;
        }
        EXPECT_EQ(reports, 1);
    }
}

TEST_F(Bridge, FaultInsideAnEntryPointReturnsTheResultReachedSoFar)
{
    auto h = host({});
    vb::setFaultHookForTests(faultOnEntry);
    // A fault at entry leaves the initial result 0, and the telegram is still scrubbed afterwards.
    TgResult r = tg(VEL_Approval_Beroltas, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, 0) << "fault before the exchange ended";
    EXPECT_TRUE(r.telegramCleared) << "scrubbing still runs";
    EXPECT_TRUE(has(allLog(), "Caught a try exception with SE_Exception. ErrorCode : c0000005, Eip : 0x"));

    vb::setFaultHookForTests(faultAfterExchange);
    // A fault after the exchange keeps the -23 already reached for the closed port.
    EXPECT_EQ(kv(closedPort(), "S02=D1;").rc, -23);
    r = tg(VEL_Approval_Corvinta, h->port(), telegram("D1"));
    EXPECT_EQ(r.rc, 0);
    // The Corvinta call faults after the exchange but before the message is written, so the '#'
    // buffer stays unterminated.
    EXPECT_EQ(r.message, "<untouched>");

    // Reports: owner-only folder, the Windows dump's name, no memory contents.
    const std::string dir = m_dir + "/crash";
    struct stat st
    {
    };
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int reports = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // yyyy-mm-dd_hh-mm-ss_pppp_tttt.dmp
        EXPECT_EQ(name.size() >= 29 ? name.substr(name.size() - 4) : "", ".dmp") << name;
        EXPECT_EQ(name[4], '-');
        EXPECT_EQ(name[10], '_');
        std::ifstream in(e.path());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(has(text, "signal 11 (SIGSEGV)"));
        EXPECT_TRUE(has(text, "backtrace:"));
        EXPECT_FALSE(has(text, kPan));
        ++reports;
    }
    EXPECT_GE(reports, 1);

    // The handlers are gone after the call: the previous one is back and the
    // next call works normally.
    vb::setFaultHookForTests(nullptr);
    // The SIGSEGV handler is read before and after a normal call; matching handlers show the entry
    // point restored whatever was installed before it.
    struct sigaction before
    {
    }, after{};
    ::sigaction(SIGSEGV, nullptr, &before);
    EXPECT_EQ(tg(VEL_Approval_Corvinta, h->port(), telegram("D1")).rc, 0);
    ::sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(before.sa_sigaction), reinterpret_cast<void*>(after.sa_sigaction));
}

} // namespace
