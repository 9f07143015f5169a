// The host's answers to the agent's VAN telegrams: the decision itself, and the
// agent's path end to end, a record converted to a telegram, carried by the
// bridge library's telegram approval to velhost and converted back to items.
#include "pexa/telegram.h"
#include "telegram_answer.h"
#include "vanbridge/vanbridge.h"
#include "velhost_process.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using velhost::testing::readRecord;
using velhost::testing::VelHostProcess;

namespace {

// The card number most cases use. Its first four digits are not among the refused prefixes of the
// first test, while the exchange tests that pass "--refuse-card 9410" make this same card one the
// host refuses.
const std::string kCard = "9410123456789012=2512101";

// Builds a request telegram from a key-value record. A failed conversion is a non-fatal failure
// that shows the converter's error, and whatever telegram was produced is still returned, so the
// calling case runs on.
std::string telegramOf(const std::string& record)
{
    std::string tg;
    std::string error;
    EXPECT_TRUE(pexa::telegram::RequestFromRecord(record, tg, &error)) << error;
    return tg;
}

// "S01=EX;S02=" is 11 characters long, so the transaction code always sits at offsets 11 and 12 of
// the record. The tests read it back with substr(11, 2); for example, record("I1", …) yields "I1".
std::string record(const std::string& code, const std::string& card, const std::string& amount)
{
    return "S01=EX;S02=" + code + ";S05=1234567890;S09=" + card + ";S12=" + amount + ";";
}

// Turns an answer telegram back into its "Rnn=value;" items. A conversion failure is reported but
// does not stop the test.
std::string itemsOf(const std::string& answer)
{
    std::string items, error;
    EXPECT_TRUE(pexa::telegram::AnswerToItems(answer, items, &error)) << error;
    return items;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Calls the answer logic directly, with no process. A card starting with 9490 or 3562, or an
// amount above 1000000, is refused by the rules.
TEST(VelHostTelegramAnswer, ApprovalRefusalRulesAndReversal)
{
    velhost::RefusalRules rules;
    rules.cardPrefixes = {"9490", "3562"};
    rules.amountOver = 1000000;

    // refuse stands for a scripted refusal and is passed as answerTelegram's second argument.
    // reversal makes the loop mark the request as a network cancellation.
    struct Case
    {
        std::string record;
        bool refuse;
        bool reversal;
        std::string code;      // R07
        std::string refusedBy; // empty: approved
        bool number;           // R12 present
    };
    // The table covers each boundary. 1000000 passes and 1000001 is refused. A 23-digit amount is
    // still refused as "amount" rather than failing to decode. "94" is too short to match "9490",
    // so it is approved. A cancellation is acknowledged even for a refused card and amount, but it
    // carries no R12, and a scripted refusal still wins over a cancellation.
    const Case cases[] = {
        {record("D1", kCard, "5000"), false, false, "0000", "", true},
        {record("D1", kCard, "1000000"), false, false, "0000", "", true}, // the limit itself passes
        {record("D1", kCard, "1000001"), false, false, "8000", "amount", false},
        {record("D1", kCard, "99999999999999999999999"), false, false, "8000", "amount", false},
        {record("I1", "3562000011112222", "5000"), false, false, "8000", "card", false},
        {record("D1", "94", "5000"), false, false, "0000", "", true}, // shorter than the prefix
        {record("D1", kCard, "5000"), true, false, "8000", "script", false},
        // A network cancellation is acknowledged whatever the card or amount.
        {record("D1", "9490000011112222", "5000000"), false, true, "0000", "", false},
        {record("D1", kCard, "5000"), true, true, "8000", "script", false},
    };
    for (const Case& c : cases) {
        std::string request = telegramOf(c.record);
        // Overwriting byte 13 with 'R' gives the mark the bridge puts on a resent request; the
        // exchange test's record shows it as "byte13":"R".
        if (c.reversal)
            request[13] = 'R';
        // 42 is the sequence number. An approval carries it as R12, zero-padded to eight digits
        // ("00000042"), and refusals and cancellations carry none.
        const auto a = velhost::answerTelegram(request, c.refuse, rules, 42);
        ASSERT_TRUE(a) << c.record;
        EXPECT_EQ(a->answerCode, c.code) << c.record;
        EXPECT_EQ(a->refusedBy, c.refusedBy) << c.record;
        EXPECT_EQ(a->reversal, c.reversal);
        EXPECT_EQ(a->transactionCode, c.record.substr(11, 2));

        pexa::telegram::Telegram t;
        ASSERT_TRUE(pexa::telegram::Decode(a->answer, t));
        EXPECT_TRUE(t.answer);
        EXPECT_EQ(t.transactionCode, c.record.substr(11, 2)) << "the answer repeats the transaction code";
        EXPECT_EQ(t.terminalId, "1234567890");
        const std::string items = itemsOf(a->answer);
        EXPECT_TRUE(has(items, "R07=" + c.code + ";")) << items;
        EXPECT_EQ(has(items, "R12=00000042;"), c.number) << items;
        EXPECT_EQ(t.fields[10].size(), 12u) << "host time YYMMDDhhmmss";
        // The first ten characters of the card must not appear anywhere in the raw answer.
        EXPECT_FALSE(has(a->answer, "9410123456")) << "no card data in the answer";
    }

    // Not a telegram, or already an answer: the fixed reply applies.
    EXPECT_FALSE(velhost::answerTelegram("0123456789AD1N" + kCard, false, rules, 1));
    // A real approval fed back in is already an answer, so answerTelegram declines it, as it does
    // for text that is not a telegram.
    const auto approved = velhost::answerTelegram(telegramOf(record("D1", kCard, "1")), false, rules, 1);
    ASSERT_TRUE(approved);
    EXPECT_FALSE(velhost::answerTelegram(approved->answer, false, rules, 1));
}

// Each test gets its own temporary folder holding a copy of the settings, and the bridge library
// is pointed there through environment variables. The test is skipped when the velhost program
// does not sit beside the test executable.
class VelHostTelegramExchange : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!velhost::testing::velhostPresent())
            GTEST_SKIP() << "velhost not built";
        char tmpl[] = "/tmp/velhost-tg-test-XXXXXX";
        m_dir = ::mkdtemp(tmpl);
        m_settings = m_dir + "/vanbridge.ini";
        m_record = m_dir + "/record.jsonl";
        fs::copy_file(VANBRIDGE_DEV_SETTINGS, m_settings);
        ::setenv("VANBRIDGE_DIR", m_dir.c_str(), 1);
        ::setenv("PEXA_CRASH_DIR", (m_dir + "/crash").c_str(), 1);
        // A short reply wait for the unanswered request (tests only).
        ::setenv("VANBRIDGE_TEST_TIMEOUT_MS", "1000", 1);
    }
    // After GTEST_SKIP in SetUp, m_dir is still empty, so no folder is removed.
    void TearDown() override
    {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }

    // A port of 0 is reported with the simulator's first output line. The object is still
    // returned, so its destructor stops the child process.
    std::unique_ptr<VelHostProcess> host(std::vector<std::string> args)
    {
        auto h = std::make_unique<VelHostProcess>(m_settings, m_record, std::move(args));
        EXPECT_GT(h->port(), 0) << h->firstLine();
        return h;
    }

    // rc is the return value of the approval call. replyLen holds the length text the library
    // writes, which the tests compare with the reply size.
    struct Result
    {
        int rc = 0;
        std::string reply; // the decrypted reply up to its first zero byte
        std::string replyLen;
    };
    // The bridge's telegram approval as the agent calls it.
    Result approve(int port, const std::string& telegram)
    {
        // The call takes a mutable, zero-terminated buffer, so the telegram is copied and
        // terminated. Its length is still passed without the terminator.
        std::vector<char> t(telegram.begin(), telegram.end());
        t.push_back('\0');
        std::vector<char> reply(4096, '\0');
        char message[64] = {};
        // There is room for four digits and a terminator; strnlen keeps the read inside the five
        // bytes even if no zero is written.
        char replyLen[5] = {};
        Result r;
        r.rc = VB_VEL_Approval_Beroltas(1, t.data(), static_cast<int>(telegram.size()), "", 0, "", "", 1,
                                        reply.data(), message, "127.0.0.1", port, 0, "", replyLen);
        r.reply = reply.data();
        r.replyLen.assign(replyLen, ::strnlen(replyLen, sizeof replyLen));
        return r;
    }

    std::string m_dir, m_settings, m_record;
};

// The six script entries pair with the six cases in order. The card and amount refusals use
// "approve" entries, because the rules refuse them, not the script. The last reply is split after
// bytes 5 and 30, so it arrives in three segments.
TEST_F(VelHostTelegramExchange, ApprovalsAndRefusalsComeBackAsItems)
{
    auto h = host({"--script", "approve,approve,approve,approve,refuse,split", "--refuse-card", "9490,3562",
                   "--refuse-amount-over", "1000000", "--split-at", "5,30"});
    struct Case
    {
        std::string record;
        std::string code;
        std::string number; // R12, empty when refused
        std::string recorded;
    };
    // The approval numbers 1, 2 and 3 go only to the approved cases, so refused requests use up no
    // number.
    const Case cases[] = {
        {record("D1", kCard, "5000"), "0000", "00000001", "\"answer\":\"0000\""},
        {record("D1", "9490111122223333", "5000"), "8000", "", "\"answer\":\"8000\",\"refusedBy\":\"card\""},
        {record("I1", kCard, "1000001"), "8000", "", "\"answer\":\"8000\",\"refusedBy\":\"amount\""},
        {record("D1", kCard, "1000000"), "0000", "00000002", "\"answer\":\"0000\""},
        {record("D1", kCard, "5000"), "8000", "", "\"answer\":\"8000\",\"refusedBy\":\"script\""},
        {record("D1", kCard, "5000"), "0000", "00000003", "\"answer\":\"0000\""}, // in three segments
    };
    for (const Case& c : cases) {
        const Result r = approve(h->port(), telegramOf(c.record));
        ASSERT_EQ(r.rc, 0) << c.record;
        char digits[8];
        // The reply length must come back as four zero-padded digits; a reply of 87 bytes, for
        // example, must give "0087".
        std::snprintf(digits, sizeof digits, "%04zu", r.reply.size());
        EXPECT_EQ(r.replyLen, digits);
        const std::string items = itemsOf(r.reply);
        EXPECT_TRUE(has(items, "R07=" + c.code + ";")) << items;
        if (c.number.empty())
            EXPECT_FALSE(has(items, "R12=")) << items;
        else
            EXPECT_TRUE(has(items, "R12=" + c.number + ";")) << items;
    }
    // Destroying the process sends SIGTERM and waits for it to exit, and only then is the record
    // read.
    h.reset();
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        // An ordinary request records a blank byte 13, followed by the answer and, for refusals,
        // the rule that refused it, in this fixed order.
        EXPECT_TRUE(has(lines[i], "\"code\":\"" + cases[i].record.substr(11, 2) +
                                      "\",\"byte13\":\" \",\"codec\":true," + cases[i].recorded + ","))
            << lines[i];
    }
}

// The "silent" entry leaves the first request unanswered. The bridge gives up after
// VANBRIDGE_TEST_TIMEOUT_MS (1000 ms) and resends it marked 'R'; the second entry answers the
// resend.
TEST_F(VelHostTelegramExchange, NetworkCancellationIsRecordedAndAcknowledged)
{
    // The first request is never answered; the bridge resends it marked "R",
    // which the host acknowledges even for a card it refuses.
    auto h = host({"--script", "silent,approve", "--refuse-card", "9410"});
    const std::string telegram = telegramOf(record("D1", kCard, "5000"));
    const Result r = approve(h->port(), telegram);
    EXPECT_EQ(r.rc, VANBRIDGE_TG_CANCELLED);
    const std::string items = itemsOf(r.reply);
    EXPECT_TRUE(has(items, "R07=0000;")) << items;
    EXPECT_FALSE(has(items, "R12=")) << "a cancellation gets no approval number: " << items;
    pexa::telegram::Telegram answer;
    ASSERT_TRUE(pexa::telegram::Decode(r.reply, answer));
    EXPECT_EQ(answer.transactionCode, "D1");

    h.reset();
    const auto lines = readRecord(m_record);
    // There is one line for the unanswered request and one for the resend. The silent line has no
    // answer field.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has(lines[0], "\"mode\":\"silent\""));
    EXPECT_TRUE(has(lines[0], "\"code\":\"D1\",\"byte13\":\" \",\"codec\":true,\"sign\"")) << lines[0];
    EXPECT_TRUE(has(lines[1], "\"code\":\"D1\",\"byte13\":\"R\",\"codec\":true,\"answer\":\"0000\",\"sign\""))
        << lines[1];
    // An equal length in the record shows that the resend carried the whole original telegram.
    EXPECT_TRUE(has(lines[1], "\"length\":" + std::to_string(telegram.size()))) << "the same telegram resent";
}

// The escaped "\\x1c" in the argument reaches the client as the single byte 0x1c. The fixed text
// replaces the refusal that "--refuse-card 9410" would otherwise give this card.
TEST_F(VelHostTelegramExchange, FixedReplyOverridesTheTelegramAnswer)
{
    auto h = host({"--reply", "FIXED\\x1cTEXT", "--refuse-card", "9410"});
    const Result r = approve(h->port(), telegramOf(record("D1", kCard, "5000")));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.reply, "FIXED\x1cTEXT");
    h.reset();
    const auto lines = readRecord(m_record);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(has(lines[0], "\"codec\":true,\"sign\"")) << "decoded, but not answered by the codec";
}

} // namespace

// Cancellations are answered from the approvals this host run issued.
TEST(VelHostTelegramAnswer, CancellationsOfItsOwnApprovals)
{
    // The ledger collects the approvals that answerTelegram issues. Only requests answered with
    // the ledger passed in can be cancelled later.
    velhost::RefusalRules rules;
    rules.amountOver = 1000000;
    velhost::Ledger ledger;
    const auto answer = [&](const std::string& rec, int seq) {
        const auto a = velhost::answerTelegram(telegramOf(rec), false, rules, seq, &ledger);
        EXPECT_TRUE(a);
        return a ? itemsOf(a->answer) : std::string();
    };
    // Sequence 7 becomes approval number 00000007. R10 carries the host date, whose six characters
    // are cut out below.
    const std::string sale = answer(record("D1", kCard, "50000"), 7);
    ASSERT_TRUE(has(sale, "R12=00000007;")) << sale;
    const std::string date = sale.substr(sale.find("R10=") + 4, 6);
    const std::string cancel = "S01=EX;S02=D2;S05=1234567890;S12=50000;S14=00000007;S15=";
    // A cancellation is refused with 7001 when its date is not the approval's, when it comes from
    // another terminal (…899), or when it names a number never issued (99).
    EXPECT_TRUE(has(answer(cancel + "000101;", 8), "R07=7001;")); // another date
    EXPECT_TRUE(has(answer("S01=EX;S02=D2;S05=1234567899;S14=00000007;", 8), "R07=7001;"));
    EXPECT_TRUE(has(answer("S01=EX;S02=D4;S05=1234567890;S14=00000099;", 8), "R07=7001;"));
    // Prefixing "20" turns the six-character date into the YYYYMMDD form the S15 field takes. The
    // cancellation is then accepted and gets its own number, 8.
    const std::string done = answer(cancel + "20" + date + ";", 8); // YYYYMMDD
    EXPECT_TRUE(has(done, "R07=0000;")) << done;
    EXPECT_TRUE(has(done, "R12=00000008;")) << done;
    // A second cancellation of the same approval gets 7002.
    EXPECT_TRUE(has(answer(cancel + date + ";", 9), "R07=7002;"));
    // Without the books (a behaviour that sends no answer) nothing is recorded.
    const auto unrecorded = velhost::answerTelegram(telegramOf(record("D1", kCard, "100")), false, rules, 10);
    ASSERT_TRUE(unrecorded);
    EXPECT_TRUE(has(answer("S01=EX;S02=D2;S05=1234567890;S14=00000010;", 11), "R07=7001;"));
}
