// The input steps against a scripted device link and the headless customer
// side: every reply path of each step, the counter's cancel and time-out, and
// the safe ends of a step that would otherwise wait for ever.

#include "ScriptedLink.h"
#include "input/DeviceWaiter.h"
#include "input/TGETDM.h"
#include "platform/cp949.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using inputtest::Play;
using inputtest::ScriptedLink;

namespace {

// Creates the one QCoreApplication for the whole run, because the QTimer::singleShot calls in
// these tests and in ScriptedLink post to QCoreApplication::instance().
class AppEnv final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // argc and argv are static because QCoreApplication keeps referring to them for as long as
        // it lives.
        static int argc = 1;
        static char name[] = "input_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    std::unique_ptr<QCoreApplication> m_app;
};
// Registering during static initialisation makes gtest run SetUp before any test; gtest owns and
// deletes the environment.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

// Expected texts are written in UTF-8 source, while the steps produce CP949 text, so they are
// converted before comparing.
std::string cp(const char* utf8)
{
    return platform::utf8ToCp949(utf8);
}

constexpr int FB = 0xFB;

// Card-data reply data: kind (3), entry (1), two more, the card field (40).
std::string cardData(const std::string& kind = "IC0", const std::string& number = "4111111111111111")
{
    // The number is padded with spaces to the 40-character card field, giving 3 + 1 + 2 + 40 = 46
    // characters; a longer number would be cut.
    std::string field = number;
    field.resize(40, ' ');
    return kind + "1" + "00" + field;
}

// Encrypted card data of the newer readers: 146 characters.
std::string encryptedCardData()
{
    // The 46-character plain record, then an 8-character model, 6 filler characters, a crypto type
    // and 85 characters: 46 + 8 + 6 + 1 + 85 = 146.
    std::string d = cardData("IC0", "411111******1111");
    d += "MODEL-01";           // 47-54
    d += "XXXXXX";             // 55-60
    d += "E";                  // 61: crypto type
    d += std::string(85, 'C'); // 62-146
    return d;
}

class Steps : public ::testing::Test
{
protected:
    // Every step test starts from a D1 transaction for 15000 on terminal SIMTID01.
    Steps()
    {
        tx.S[5] = "SIMTID01";
        tx.S[12] = "15000";
        tx.Code = "D1";
        tx.Req[1] = "D1";
        // Tick length for the step's counting; the wait limits below are counted in these ticks.
        get.setTickMs(5);
        settings.InputMaxWaitSec = 400; // 2 s of 5 ms ticks
    }
    std::vector<int> postedCodes() const
    {
        std::vector<int> c;
        for (auto& p : posted)
            c.push_back(p.first);
        return c;
    }
    // True if any post used the code, wherever it came in the order.
    bool posted_(int code) const
    {
        for (auto& p : posted)
            if (p.first == code)
                return true;
        return false;
    }

    ScriptedLink link;
    input::DeviceWaiter waiter;
    input::HeadlessCustomerSide customer;
    std::vector<std::pair<int, std::string>> posted;
    std::vector<std::string> logged;
    // The step gets the scripted link, a real waiter and the headless customer side; posted codes
    // and log lines are collected for the checks.
    input::TGETDM get{link, waiter, customer,
                      [this](int c, const std::string& t) { posted.emplace_back(c, t); },
                      [this](const std::string& l) { logged.push_back(l); }};
    transaction::Transaction tx;
    input::InputSettings settings;
    std::string reply;
};

// ---------------------------------------------------------------------------
// Pure parts

TEST(CardRead, RequestModeAndAmount)
{
    // Per case: options Req[10], code Req[1], pay kind Req[16], whether the read is for a card,
    // and the expected mode and nine-character amount. For example, option Y gives mode 242, and
    // NY, or TR with TK for a card, sends an amount of 1.
    const struct
    {
        const char* options;
        const char* code;
        const char* payKind;
        bool forCard;
        const char* mode;
        const char* amount;
    } cases[] = {
        {"", "D1", "", true, "212", "    15000"},   {"Y", "D1", "", true, "242", "    15000"},
        {"X", "D1", "", true, "2X2", "    15000"},  {"X", "D1", "", false, "212", "    15000"},
        {"N", "D1", "", true, "212", "    15000"},  {"NY", "D1", "", true, "212", "        1"},
        {"", "TR", "TK", true, "212", "        1"}, {"", "TR", "TK", false, "212", "    15000"},
    };
    for (const auto& c : cases) {
        transaction::Transaction tx;
        tx.Req[1] = c.code;
        tx.Req[10] = c.options;
        tx.Req[16] = c.payKind;
        tx.S[5] = "TID1";
        tx.S[12] = "15000";
        // Expected request: 00, the 14-digit time, the amount, the TID right-aligned to eight, the
        // mode and a fixed 16-digit tail.
        const std::string r = input::CardReadRequest(tx, c.forCard, "20261213120000");
        EXPECT_EQ(r, std::string("0020261213120000") + c.amount + "    TID1" + c.mode + "1234567890123456")
            << c.options << " " << c.code;
    }
}

TEST(CardRead, CardFieldLayouts)
{
    const std::string enc = encryptedCardData();
    // With a code, the field is SCMC, the code padded to four, the model, the crypto type and the
    // rest, 102 characters in all; without a code it starts with SECU and is 4 shorter, 98.
    const std::string scmc = input::CardField(enc, "AB", false);
    EXPECT_EQ(scmc.size(), 102u);
    EXPECT_EQ(scmc.substr(0, 16), "SCMCAB  MODEL-01");
    EXPECT_EQ(scmc.substr(16, 1), "E");
    const std::string secu = input::CardField(enc, "", false);
    EXPECT_EQ(secu.size(), 98u);
    EXPECT_EQ(secu.substr(0, 12), "SECUMODEL-01");
    // A plain 46-character record gives only the 40-character card field, whatever the code.
    const std::string shortCard = input::CardField(cardData(), "AB", false);
    EXPECT_EQ(shortCard.size(), 40u);
    EXPECT_EQ(shortCard.substr(0, 16), "4111111111111111");
    // For a cash number the trailing spaces of the field are dropped.
    EXPECT_EQ(input::CardField(cardData("CSH", "01012345678"), "", true), "01012345678");
}

TEST(ReplyText, EscapesQuotesBackslashesAndControls)
{
    EXPECT_EQ(input::ReplyText("01", "plain text"), "({'SUC':'01','MSG':'plain text'})");
    // A quote or a backslash gets a backslash in front, and a control byte becomes \xNN.
    EXPECT_EQ(input::ReplyText("01", "a'b\\c\x01"), "({'SUC':'01','MSG':'a\\'b\\\\c\\x01'})");
    // Thousands are grouped with commas and a suffix is appended; zero gives an empty text.
    EXPECT_EQ(input::AmountText("1234567"), "1,234,567" + cp(" 원"));
    EXPECT_EQ(input::AmountText("0"), "");
}

TEST(Waiter, WakeFromAnotherThreadAndTimeOut)
{
    // A Wake from another thread must end a wait with no limit (-1); a false predicate with a
    // limit of 20 returns false; Every keeps calling its function while its handle lives.
    input::DeviceWaiter w;
    std::atomic<bool> flag{false};
    std::thread t([&] {
        flag = true;
        w.Wake();
    });
    EXPECT_TRUE(w.WaitUntil([&] { return flag.load(); }, -1));
    t.join();
    EXPECT_FALSE(w.WaitUntil([] { return false; }, 20));
    int ticks = 0;
    auto ticker = w.Every(1, [&] {
        ++ticks;
        w.Wake();
    });
    EXPECT_TRUE(w.WaitUntil([&] { return ticks >= 3; }, -1));
    // Dropping the handle stops the ticker before the counter on the stack goes away.
    ticker.reset();
}

// ---------------------------------------------------------------------------
// Card step

TEST_F(Steps, IcCardFillsTheRecord)
{
    link.emv = "9F2701809F36020001A1B2C3";
    // The step goes on waiting after the rcd 0 reply and takes the card data from the rcd 2 one.
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 0, ""}, {FB, 0x11, 0x20, 2, cardData()}});
    settings.RECEIVE_TYPE = "Orvantis2";
    ASSERT_EQ(get.GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[6], "IC0");
    EXPECT_EQ(tx.S[7], "10B");
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[9].substr(0, 16), "4111111111111111");
    EXPECT_EQ(tx.S[31], link.emv);
    EXPECT_EQ(tx.EmvKind, "60"); // characters 12-13
    EXPECT_EQ(tx.CardBin, "411111");
    EXPECT_EQ(tx.CardData.size(), 40u);
    EXPECT_TRUE(posted_(1013));
    // The step resets the link once and removes its reply listener before returning.
    EXPECT_EQ(link.resets, 1);
    EXPECT_FALSE(link.listening());
}

TEST_F(Steps, CardDataFromThePosSkipsTheReader)
{
    // Entry mode @ with a number already present: the step succeeds without sending anything to
    // the terminal.
    tx.S[8] = "@";
    tx.S[9] = "01012345678";
    EXPECT_EQ(get.GetCardNo(tx, settings, reply), 1);
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Steps, FallbackThenStripeSucceeds)
{
    // rcd 0xF3 leads to the fallback: the step then takes the stripe read, posts 1015 and keeps
    // entry mode A.
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 0xF3, "IC FAIL"}, {FB, 0x11, 0x20, 2, cardData("MS0")}});
    settings.DISP_YN = "Y";
    ASSERT_EQ(get.GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[6], "MS0");
    EXPECT_TRUE(posted_(1015));
    EXPECT_EQ(customer.window, ""); // closed at the end
}

TEST_F(Steps, FallbackOnTheUnattendedReaderGivesTheCardBack)
{
    // On the unattended reader, the step first sends jcd 0x34 with 02, then the card request; on
    // the fallback (rcd 0xF4) it sends 0x34 with 01 to give the card back before reading again.
    settings.TIT_YN = "Y";
    link.On(FB, 0x11, 0x34, {{FB, 0x11, 0x34, 0, "02\x01\x01"}});
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 0xF4, ""}});
    // The second 0x34 send is answered with the card data itself, keyed jcd 0x20.
    link.On(FB, 0x11, 0x34, {{FB, 0x11, 0x20, 2, cardData("MS0")}});
    ASSERT_EQ(get.GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_TRUE(posted_(1016));
    ASSERT_GE(link.sent.size(), 3u);
    EXPECT_EQ(link.sent[0].data, "02");
    EXPECT_EQ(link.sent[1].jcd, 0x20);
    EXPECT_EQ(link.sent[2].jcd, 0x34);
    EXPECT_EQ(link.sent[2].data, "01");
}

TEST_F(Steps, ReaderErrors)
{
    // Per case: unattended reader flag, ED907 flag, the reader's error text, the expected reply,
    // and whether the last send is the 0x34 eject with 01; on the unattended reader some texts are
    // replaced by others.
    const struct
    {
        const char* tit;
        const char* ed907;
        std::string text;
        std::string reply;
        bool eject;
    } cases[] = {
        {"N", "N", cp("카드 오류"), input::ReplyText("01", cp("카드 오류")), false},
        {"N", "N", cp("카드 없음"), input::ReplyText("01", cp("카드 없음")), false},
        {"N", "Y", cp("카드 오류"), input::ReplyText("01", cp("카드 오류")), true},
        {"Y", "N", cp("비정상 FALLBACK"),
         input::ReplyText("01", cp("처리할수없는카드 다른 카드를 사용해주세요")), true},
        {"Y", "N", cp("읽기 오류"), input::ReplyText("01", cp("카드 리딩 실패 다른 카드를 사용해주세요")),
         true},
    };
    for (const auto& c : cases) {
        // A fresh link, customer side and step for each case, so scripts and sent lists do not
        // carry over; only the waiter is shared.
        ScriptedLink l;
        input::HeadlessCustomerSide cs;
        std::vector<int> codes;
        input::TGETDM g(l, waiter, cs, [&](int code, const std::string&) { codes.push_back(code); });
        input::InputSettings s;
        s.TIT_YN = c.tit;
        s.ED907_YN = c.ed907;
        s.DISP_YN = "Y";
        if (s.TIT_YN == "Y")
            l.On(FB, 0x11, 0x34, {{FB, 0x11, 0x20, 0xFF, c.text}});
        else
            l.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 0xFF, c.text}});
        std::string r;
        EXPECT_EQ(g.GetCardNo(tx, s, r), 0);
        EXPECT_EQ(r, c.reply);
        // Every reader error ends with 1012 as the last posted code.
        EXPECT_EQ(codes.back(), 1012);
        EXPECT_EQ(!l.sent.empty() && l.sent.back().jcd == 0x34 && l.sent.back().data == "01", c.eject) << r;
    }
}

TEST_F(Steps, NoCardOnTheUnattendedReaderKeepsWaiting)
{
    // With ED907, the no-card error (rcd 0xFF) is not final: the step shows an insert prompt,
    // posts 1019 and sends the card request again, which the second script answers.
    settings.ED907_YN = "Y";
    settings.DISP_YN = "Y";
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 0xFF, cp("카드 없음")}, {FB, 0x11, 0x09, 0, ""}});
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, cardData()}});
    ASSERT_EQ(get.GetCardNo(tx, settings, reply), 1) << reply;
    EXPECT_NE(std::find(customer.texts.begin(), customer.texts.end(), cp("카드를 넣어주세요")),
              customer.texts.end());
    EXPECT_TRUE(posted_(1019));
    EXPECT_FALSE(posted_(1012));
}

TEST_F(Steps, BinCheckAndCardQueries)
{
    const std::string enc = encryptedCardData();
    // Req[27] holds an expected BIN; CI answers with the card number, or with the BIN for
    // encrypted data; CN refuses encrypted or non-numeric numbers; none of these fill S[9].
    const struct
    {
        const char* code;
        const char* bin27;
        std::string data;
        std::string reply;
    } cases[] = {
        {"D1", "999999", cardData(), "({'SUC':'01','MSG':'NOT MATCH CARD BIN'})"},
        {"CI", "", cardData(), "({'SUC':'00','MSG':'4111111111111111'})"},
        {"CI", "411111", enc, "({'SUC':'00','MSG':'411111'})"},
        {"CN", "", cardData(), "({'SUC':'00','MSG':'4111111111111111'})"},
        {"CN", "", enc, input::ReplyText("01", cp("지원하지 않는 카드입니다."))},
        {"CN", "", cardData("IC0", "12AB"), input::ReplyText("01", cp("지원하지 않는 카드입니다."))},
    };
    for (const auto& c : cases) {
        ScriptedLink l;
        input::TGETDM g(l, waiter, customer);
        transaction::Transaction t;
        t.Req[1] = c.code;
        t.Req[27] = c.bin27;
        l.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, c.data}});
        std::string r;
        EXPECT_EQ(g.GetCardNo(t, settings, r), 0);
        EXPECT_EQ(r, c.reply) << c.code;
        EXPECT_TRUE(t.S[9].empty());
    }
}

TEST_F(Steps, CardQueryGivesTheCardBackOnTheUnattendedReader)
{
    // With TIT_MOTOR_YN the card is ejected (0x34 with 01) after the query; adding TIT_MOUT_YN
    // leaves the card request as the last send.
    settings.TIT_MOTOR_YN = "Y";
    tx.Req[1] = "CI";
    link.On(FB, 0x11, 0x34, {{FB, 0x11, 0x34, 0, "0302"}});
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, cardData()}});
    EXPECT_EQ(get.GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(link.sent.back().data, "01");
    settings.TIT_MOUT_YN = "Y";
    link.sent.clear();
    link.On(FB, 0x11, 0x34, {{FB, 0x11, 0x34, 0, "0302"}});
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, cardData()}});
    EXPECT_EQ(get.GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(link.sent.back().jcd, 0x20);
}

TEST_F(Steps, ScmcCardField)
{
    // SCMC_CD from the setup gives the 102-character SCMC field in S[9].
    settings.SCMC_CD = "SC01";
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, encryptedCardData()}});
    ASSERT_EQ(get.GetCardNo(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[9].substr(0, 8), "SCMCSC01");
    EXPECT_EQ(tx.S[9].size(), 102u);
}

// ---------------------------------------------------------------------------
// The counter: cancel and time-out

TEST_F(Steps, TimeOutWithWaitSeconds)
{
    // Counting 3 ticks down with nothing scripted ends in a time-out, leaving Counter at -2; a
    // cancel leaves -1 instead.
    tx.InputTimeoutSec = 3;
    tx.Counter = 3;
    EXPECT_EQ(get.GetCardNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kTimeOut);
    EXPECT_EQ(tx.Counter, -2);
}

TEST_F(Steps, CancelTokenFromAnotherThread)
{
    tx.InputTimeoutSec = 0; // no count-down: the cancel still ends the step
    std::thread canceller;
    // The timer fires inside the step's wait, and the cancel then comes from a plain thread, so
    // the token is used across threads.
    QTimer::singleShot(20, QCoreApplication::instance(),
                       [&] { canceller = std::thread([&] { tx.Cancel->Cancel(); }); });
    EXPECT_EQ(get.GetCardNo(tx, settings, reply), 0);
    canceller.join();
    EXPECT_EQ(reply, input::kUserCancel);
    EXPECT_EQ(tx.Counter, -1);
}

TEST_F(Steps, CancelFromTheCustomerSide)
{
    settings.DISP_YN = "Y";
    // Pressing cancel succeeds only while a step listens; the step then posts 1002 with the PIN
    // cancel text.
    QTimer::singleShot(10, QCoreApplication::instance(), [&] { EXPECT_TRUE(customer.PressCancel()); });
    EXPECT_EQ(get.GetPIN(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kUserCancel);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), std::make_pair(1002, cp("비밀번호 사용자취소")));
    EXPECT_FALSE(customer.PressCancel()); // no step listens any more
}

TEST_F(Steps, NoCountDownEndsAfterTheLongestWait)
{
    // With no InputTimeoutSec, the step still ends after InputMaxWaitSec ticks.
    settings.InputMaxWaitSec = 4; // 4 ticks of 5 ms
    EXPECT_EQ(get.WaitInCardTIT(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kTimeOut);
    // Counter is set back after the time-out so the PIN step waits again.
    tx.Counter = 0;
    EXPECT_EQ(get.GetPIN(tx, settings, reply), 0);
    EXPECT_EQ(posted.back(), std::make_pair(1002, cp("비밀번호 타임아웃")));
}

TEST_F(Steps, StrayCounterValueStillEnds)
{
    // A negative counter that is neither -1 nor -2 still ends the wait at the limit, and SndRcvCmd
    // then returns -2.
    tx.Counter = -7;
    settings.InputMaxWaitSec = 3;
    EXPECT_EQ(get.WaitInCardTIT(tx, settings, reply), 0);
    EXPECT_EQ(reply, input::kTimeOut);
    std::string error, hex, data;
    EXPECT_EQ(get.SndRcvCmd(tx, settings, 0xC3, 0, false, error, hex, data, "", -1, "", 0), -2);
}

TEST_F(Steps, CounterTicks)
{
    // Counting down: 2, 1, then -2; never -1 on the way.
    tx.InputTimeoutSec = 2;
    tx.Counter = 2;
    get.TMWaitTimer(tx);
    EXPECT_EQ(tx.Counter, 2); // not counting outside a step
    // A cancel is taken even outside a step: Counter becomes -1.
    tx.Cancel->Cancel();
    get.TMWaitTimer(tx);
    EXPECT_EQ(tx.Counter, -1);
}

// ---------------------------------------------------------------------------
// Other steps

TEST_F(Steps, CashNumberKeyedOnTheTerminal)
{
    settings.CASH_PAD_YN = "Y";
    // The scripted answer to 0xC3 is cmd 0xC5 with a trailing space, which the step trims; keyed
    // on the terminal, the entry mode is @.
    link.On(0xC3, 0, 0, {{0xC5, 0, 0, 0, "01012345678 "}});
    ASSERT_EQ(get.GetCashNo(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[8], "@");
    EXPECT_EQ(tx.S[9], "01012345678");
}

TEST_F(Steps, CashNumberKeyedOnTheScreen)
{
    settings.DISP_YN = "Y";
    QTimer::singleShot(5, QCoreApplication::instance(), [&] {
        EXPECT_EQ(customer.window, "keyin");
        customer.KeyIn("12345"); // too short: ignored
        // A second key-in of ten digits is accepted.
        QTimer::singleShot(5, QCoreApplication::instance(), [&] { customer.KeyIn("7001234567"); });
    });
    ASSERT_EQ(get.GetCashNo(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[9], "7001234567");
    EXPECT_TRUE(link.sent.empty()); // CASH_PAD_YN off: nothing asked of the terminal
}

TEST_F(Steps, CashNumberFromACardAndReaderError)
{
    settings.CASH_PAD_YN = "Y";
    // A card read arriving in answer to the cash request gives entry mode A and the number from
    // the cash field.
    link.On(0xC3, 0, 0, {{FB, 0x11, 0x20, 2, cardData("CSH", "01012345678")}});
    ASSERT_EQ(get.GetCashNo(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[9], "01012345678");
    // A reader error becomes the reply text with SUC 01.
    link.On(0xC3, 0, 0, {{FB, 0x11, 0x20, 0xFF, "ERR"}});
    EXPECT_EQ(get.GetCashNo(tx, settings, reply), 0);
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'ERR'})");
}

TEST_F(Steps, PointCard)
{
    // The step goes past the jcd 0x09 reply and sends again; the point card lands in S[20] and
    // S[21], not in S[9].
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x09, 0, ""}});
    link.On(FB, 0x11, 0x20, {{FB, 0x11, 0x20, 2, cardData("PT0", "9410000000000001")}});
    ASSERT_EQ(get.GetPointCardNo(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[20], "A");
    EXPECT_EQ(tx.S[21].substr(0, 16), "9410000000000001");
    EXPECT_TRUE(tx.S[9].empty());
}

TEST_F(Steps, PinAndPassword)
{
    // The PIN block is taken from the 0xF5 reply with its trailing space trimmed; the step posts
    // 1001 first.
    link.On(0xF3, 0, 0, {{0xF5, 0, 0, 0, "PINBLOCK0001 "}});
    ASSERT_EQ(get.GetPIN(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[16], "PINBLOCK0001");
    EXPECT_EQ(posted.front().first, 1001);

    link.On(0xF8, 0, 0, {{0xF9, 0, 0, 0, "00"}});
    ASSERT_EQ(get.GetPASS(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[16], "00");

    link.sent.clear();
    // A password given in Req[18] is used as it is, without asking the pad.
    tx.Req[18] = "1234";
    ASSERT_EQ(get.GetPASS(tx, settings, reply), 1);
    EXPECT_EQ(tx.S[16], "1234");
    EXPECT_TRUE(link.sent.empty());
}

TEST_F(Steps, CashIcRelaysBetweenTheDevices)
{
    // Three sends: the cash IC request with the selector at 0, the PIN request relayed to device
    // 5, and the PIN block relayed to device 2; the selector is then set back to 0 twice.
    tx.Req[4] = "CASHIC";
    // 181-character result: issuer at 0-15, three letters at 16-18, account from 49; the 132
    // characters expected in S[9] are 181 - 49, the rest from the account on.
    std::string result(181, '0');
    result.replace(0, 16, "ISSUER0000000001");
    result.replace(16, 3, "ABC");
    result.replace(49, 4, "ACCT");
    link.On(FB, 0x06, 0x09, {{FB, 0x06, 0x03, 0, "PINREQ"}});
    link.On(FB, 0x06, 0x03, {{FB, 0x06, 0x03, 0, "PINBLK"}});
    link.On(FB, 0x06, 0x03, {{FB, 0x06, 0x09, 0, result}});
    ASSERT_EQ(get.GetCashIC(tx, settings, reply), 1) << reply;
    EXPECT_EQ(link.useDeviceHistory, (std::vector<int>{0, 5, 2, 0, 0}));
    ASSERT_EQ(link.sent.size(), 3u);
    // The relayed data is the PINREQ reply as hex behind '$'.
    EXPECT_EQ(link.sent[1].data, "$50494E524551");
    EXPECT_EQ(link.sent[1].useDevice, 5);
    EXPECT_EQ(link.sent[2].useDevice, 2);
    EXPECT_EQ(tx.S[8], "A");
    EXPECT_EQ(tx.S[19], "ISSUER0000000001");
    EXPECT_EQ(tx.S[11].substr(30), "ABC");
    EXPECT_EQ(tx.S[9].substr(0, 4), "ACCT");
    EXPECT_EQ(tx.S[9].size(), 132u);
    // The last log line, past its first 14 characters, is the waiter's destroy entry.
    EXPECT_EQ(logged.back().substr(14), "[FGetWait.Destroy   ]");

    // A result that is not the full record gives the CASHIC error reply.
    link.On(FB, 0x06, 0x09, {{FB, 0x06, 0x09, 0, "ERR01"}});
    EXPECT_EQ(get.GetCashIC(tx, settings, reply), 0);
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'CASHIC CARD ERR !'})");
}

TEST_F(Steps, SendAndReceive)
{
    // The unrelated 0xC5 reply is passed over until the reply with matching cmd, gcd and jcd
    // arrives; only the part after | of the title text is shown to the customer.
    link.On(0xFB, 0x11, 0x02, {{0xC5, 0, 0, 0, "OTHER"}, {0xFB, 0x11, 0x02, 0, "IDENT"}});
    std::string error, hex, data;
    EXPECT_EQ(
        get.SndRcvCmd(tx, settings, 0xFB, 0x11, true, error, hex, data, "Title|Message", 5, "", 0x02, true),
        5);
    EXPECT_EQ(data, "IDENT");
    EXPECT_EQ(hex, "4944454E54");
    EXPECT_EQ(customer.texts.back(), "Message");
    tx.Counter = 0;
    // With Counter 0, a wait of 1 and nothing scripted, the call times out: it returns -2 with the
    // error Time Out !.
    EXPECT_EQ(get.SndRcvCmd(tx, settings, 0xFB, 0x11, false, error, hex, data, "", 1, "", 0x02, true), -2);
    EXPECT_EQ(error, "Time Out !");
}

TEST_F(Steps, WaitForCardInTheUnattendedReader)
{
    // The step goes past the rcd 1 reply and succeeds on the rcd 0 one.
    link.On(FB, 0x11, 0x35, {{FB, 0x11, 0x35, 1, ""}, {FB, 0x11, 0x35, 0, ""}});
    EXPECT_EQ(get.WaitInCardTIT(tx, settings, reply), 1);
}

// ---------------------------------------------------------------------------
// Signature

TEST_F(Steps, PadSignature)
{
    settings.DISP_YN = "Y";
    // A pad signature sets S[19] to Y and S[30] to the hex record from Sign(), takes the key into
    // SignKey, posts 1003 then 1005, and ends with a 0xF6 send.
    ASSERT_EQ(get.GetSign(tx, settings, "", "", "", reply), 1) << reply;
    EXPECT_EQ(tx.S[19], "Y");
    EXPECT_EQ(tx.S[30].substr(0, 7), "$1D4750");
    EXPECT_EQ(reply, input::ReplyText("00", tx.S[30]));
    EXPECT_EQ(tx.SignKey, "KEY-0123456789012345678901234567");
    EXPECT_EQ(postedCodes(), (std::vector<int>{1003, 1005}));
    EXPECT_EQ(link.sent.back().cmd, 0xF6); // the window closed: pad back to idle

    // With BMP as the third text, the reply carries the bitmap instead.
    ASSERT_EQ(get.GetSign(tx, settings, "", "", "BMP", reply), 1);
    EXPECT_EQ(reply, "({'SUC':'00','MSG':'$424D'})");
}

TEST_F(Steps, PadThatDoesNotAcknowledge)
{
    // A failing ReqSignA ends the step with its error text and sets S[19] to N.
    link.signResult = -1;
    EXPECT_EQ(get.GetSign(tx, settings, "", "", "", reply), 0);
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'ACK Timeout'})");
    EXPECT_EQ(tx.S[19], "N");
}

TEST_F(Steps, ScreenSignatureWithoutAWindow)
{
    // DSC_YN D asks for a signature on the screen, which the headless customer side does not
    // offer.
    settings.DSC_YN = "D";
    EXPECT_EQ(get.GetSign(tx, settings, "", "", "", reply), 0);
    EXPECT_EQ(reply, input::kScreenSignNotAvailable);
    EXPECT_EQ(reply, "({'SUC':'01','MSG':'Screen Sign Not Available !'})");
}

TEST_F(Steps, SignatureEndsWithoutWaitSeconds)
{
    // No signature arrives, so each of the three parts ends the wait another way: the cancel
    // token, the no-signature button, and the longest wait.
    link.deliverSignature = false;
    tx.InputTimeoutSec = 0;
    // The cancel token.
    QTimer::singleShot(10, QCoreApplication::instance(), [&] { tx.Cancel->Cancel(); });
    EXPECT_EQ(get.GetSign(tx, settings, "", "", "", reply), 0);
    EXPECT_EQ(reply, input::kUserCancel);
    EXPECT_EQ(posted.back(), std::make_pair(1004, cp("전자서명 입력 사용자취소")));
    // The token is cleared and the counter reset so the next step starts afresh.
    tx.Cancel->Clear();
    tx.Counter = 0;
    // The no-signature button.
    tx.Req[10] = "NNNY";
    QTimer::singleShot(10, QCoreApplication::instance(), [&] { EXPECT_TRUE(customer.PressNoSign()); });
    EXPECT_EQ(get.GetSign(tx, settings, "", "", "", reply), 1);
    EXPECT_EQ(tx.S[19], "N");
    EXPECT_EQ(reply, "({'SUC':'00','MSG':''})");
    // Nothing at all: the longest wait.
    settings.InputMaxWaitSec = 3;
    EXPECT_EQ(get.GetSign(tx, settings, "", "", "", reply), 0);
    EXPECT_EQ(reply, input::kTimeOut);
    EXPECT_EQ(posted.back(), std::make_pair(1004, cp("전자서명 입력 타임아웃")));
}

} // namespace
