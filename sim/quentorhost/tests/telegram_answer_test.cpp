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

// With the books kept: sales over the limit refused, cancellations judged by
// the approvals this run issued.
TEST(QuentorHostTelegram, AmountLimitAndCancellations)
{
    Ledger ledger;
    RefusalRules rules;
    rules.amountOver = 1000000;
    const auto answer = [&](const std::string& record, int seq) {
        std::string request, items;
        EXPECT_TRUE(pexa::telegram::RequestFromRecord(record, request));
        const auto a = answerTelegram(request, true, seq, &ledger, rules);
        EXPECT_TRUE(a);
        EXPECT_TRUE(pexa::telegram::AnswerToItems(a->answer, items));
        return items;
    };
    EXPECT_NE(answer("S01=EX;S02=D1;S05=1234567890;S12=1000001;", 1).find("R07=8000;"), std::string::npos);
    const std::string sale = answer("S01=EX;S02=D1;S05=1234567890;S12=1000000;", 2);
    ASSERT_NE(sale.find("R12=00000002;"), std::string::npos) << sale;
    // Another terminal, an unknown number: no original.
    EXPECT_NE(answer("S01=EX;S02=D2;S05=1234567899;S12=1000000;S14=00000002;", 3).find("R07=7001;"),
              std::string::npos);
    EXPECT_NE(answer("S01=EX;S02=D2;S05=1234567890;S12=1;S14=00000009;", 4).find("R07=7001;"),
              std::string::npos);
    // The sale's own cancellation (the limit does not apply), then once more.
    EXPECT_NE(answer("S01=EX;S02=I2;S05=1234567890;S12=9000000;S14=00000002;", 5).find("R07=0000;"),
              std::string::npos);
    EXPECT_NE(answer("S01=EX;S02=D2;S05=1234567890;S12=1000000;S14=00000002;", 6).find("R07=7002;"),
              std::string::npos);
    // A refused sale is no original.
    EXPECT_NE(answer("S01=EX;S02=D2;S05=1234567890;S14=00000001;", 7).find("R07=7001;"), std::string::npos);
}
