// The host's answers to the agent's VAN telegrams.

#include <gtest/gtest.h>

#include "pexa/telegram.h"
#include "telegram_answer.h"

using namespace quentorhost;

TEST(QuentorHostTelegram, ApprovalAndRefusal)
{
    std::string request;
    ASSERT_TRUE(pexa::telegram::RequestFromRecord("S01=EX;S02=D1;S05=1234567890;S12=1004;", request));

    const auto approved = answerTelegram(request, true, 42);
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->transactionCode, "D1");
    EXPECT_FALSE(approved->reversal);
    std::string items;
    ASSERT_TRUE(pexa::telegram::AnswerToItems(approved->answer, items));
    EXPECT_NE(items.find("R07=0000;"), std::string::npos) << items;
    EXPECT_NE(items.find("R12=00000042;"), std::string::npos) << items;

    const auto refused = answerTelegram(request, false, 43);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(pexa::telegram::AnswerToItems(refused->answer, items));
    EXPECT_NE(items.find("R07=8000;"), std::string::npos) << items;
    EXPECT_EQ(items.find("R12="), std::string::npos) << items;

    pexa::telegram::Telegram cancel;
    ASSERT_TRUE(pexa::telegram::Decode(request, cancel));
    cancel.reversal = true;
    std::string cancelText;
    ASSERT_TRUE(pexa::telegram::Encode(cancel, cancelText));
    const auto reversal = answerTelegram(cancelText, true, 44);
    ASSERT_TRUE(reversal);
    EXPECT_TRUE(reversal->reversal);

    // Not a telegram, or already an answer: no telegram answer.
    EXPECT_FALSE(answerTelegram("SALE 1004 TEST16", true, 1));
    EXPECT_FALSE(answerTelegram(approved->answer, true, 1));
}
