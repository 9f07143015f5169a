// The telegram codec and the record items.
#include "pexa/items.h"
#include "pexa/telegram.h"

#include <gtest/gtest.h>

using namespace pexa;

namespace {

const std::string kRecord =
    "S01=EX;S02=D1;S04=40;S05=1000000001;S09=9410123412341234=2512;S12=1000;S30=$1D47;";

TEST(Items, ReadLikeTheAgent)
{
    // The letter is not checked; 00 and 51 are ignored; values kept as they are;
    // an unterminated last item still counts.
    const Fields f = ParseFields("X07=0000;R00=zero;R51=big;R22= keep ;Q1=short;R08=last");
    EXPECT_EQ(f[7], "0000");
    EXPECT_EQ(f[22], " keep ");
    EXPECT_EQ(f[8], "last");
    EXPECT_EQ(ParseItems("R00=zero;R51=big").size(), 2u);
    EXPECT_EQ(SerializeFields('S', ParseFields("S12=1000;S01=EX;S02=D1;")), "S01=EX;S02=D1;S12=1000;");
    EXPECT_TRUE(IsWellFormedRecord("S01=EX;S02=D1;S12=;"));
    EXPECT_TRUE(IsWellFormedRecord("S01=EX;S02=D1"));
    EXPECT_FALSE(IsWellFormedRecord("S01=EX;;S02=D1;"));
    EXPECT_FALSE(IsWellFormedRecord("S1=EX;"));
    EXPECT_FALSE(IsWellFormedRecord("S01:EX;"));
}

TEST(Telegram, RecordBecomesATelegramTheBridgeCanRead)
{
    std::string tg, error;
    ASSERT_TRUE(telegram::RequestFromRecord(kRecord, tg, &error)) << error;
    EXPECT_EQ(tg.substr(0, 5), "PXT1Q");
    EXPECT_EQ(tg.substr(11, 2), "D1"); // the transaction code where the bridge looks
    EXPECT_EQ(tg[13], ' ');            // free for the reversal mark
    EXPECT_EQ(tg.find('\0'), std::string::npos);
    // The bridge logs the first 22 bytes: no card data there.
    EXPECT_EQ(tg.substr(0, 22).find("9410"), std::string::npos);

    telegram::Telegram t;
    ASSERT_TRUE(telegram::Decode(tg, t, &error)) << error;
    EXPECT_FALSE(t.answer);
    EXPECT_EQ(t.terminalId, "1000000001");
    EXPECT_EQ(t.fields[9], "9410123412341234=2512");
    EXPECT_EQ(SerializeFields('S', t.fields), kRecord);

    tg[13] = 'R'; // what the bridge writes for a network cancellation
    ASSERT_TRUE(telegram::Decode(tg, t));
    EXPECT_TRUE(t.reversal);
}

TEST(Telegram, AnswerBecomesItems)
{
    std::string tg;
    ASSERT_TRUE(telegram::RequestFromRecord(kRecord, tg));
    telegram::Telegram request;
    ASSERT_TRUE(telegram::Decode(tg, request));
    Fields answer;
    answer[7] = "0000";
    answer[12] = "12345678";
    answer[22] = "APPROVED";
    std::string out, items, error;
    ASSERT_TRUE(telegram::MakeAnswer(request, answer, out, &error)) << error;
    EXPECT_EQ(out.substr(7, 6), "0000D1");
    ASSERT_TRUE(telegram::AnswerToItems(out, items, &error)) << error;
    EXPECT_EQ(items, "R07=0000;R12=12345678;R22=APPROVED;");

    // A request is not an answer.
    EXPECT_FALSE(telegram::AnswerToItems(tg, items));
    // Values that would break the answer items are refused when encoding.
    answer[20] = "A;B";
    EXPECT_FALSE(telegram::MakeAnswer(request, answer, out));
}

TEST(Telegram, MalformedTelegramsAreRefused)
{
    std::string good;
    ASSERT_TRUE(telegram::RequestFromRecord("S01=EX;S02=D1;S05=1;S12=1000;", good));
    const std::string fs = "\x1C";
    const std::string cases[] = {
        "",
        good.substr(0, 23),
        "PXT2" + good.substr(4),
        good.substr(0, 4) + "X" + good.substr(5),
        good.substr(0, 13) + "Z" + good.substr(14),
        good + fs + "05x",                             // out of order
        good + fs + "99abc",                           // number out of range
        good + fs + "4",                               // cut item
        good.substr(0, 24) + "junk" + good.substr(24), // text outside an item
        good + fs + "40a" + std::string(1, '\0') + "b",
        good.substr(0, 14) + fs + good.substr(15), // separator inside the header
        good + fs + "50" + std::string(telegram::kMaxTelegram, 'x'),
    };
    for (const std::string& c : cases) {
        telegram::Telegram t;
        std::string error;
        EXPECT_FALSE(telegram::Decode(c, t, &error)) << c;
        EXPECT_FALSE(error.empty());
    }
    std::string answerTg = good;
    answerTg[4] = 'A';
    telegram::Telegram t;
    EXPECT_FALSE(telegram::Decode(answerTg + fs + "22a;b", t));
    // The answer code stands in for a missing R07: it may not smuggle in items.
    std::string items;
    EXPECT_FALSE(telegram::AnswerToItems(answerTg.substr(0, 7) + "0;R1" + answerTg.substr(11), items));

    std::string out;
    EXPECT_FALSE(telegram::RequestFromRecord("S01=EX;S12=1000;", out)); // no transaction code
    EXPECT_FALSE(telegram::RequestFromRecord("S02=D1;S09=a" + fs + "b;", out));
    EXPECT_FALSE(telegram::RequestFromRecord("S02=D1;S30=" + std::string(10000, 'A') + ";", out));
}

} // namespace
