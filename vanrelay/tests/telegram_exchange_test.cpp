// The agent's relay path end to end: a record becomes a telegram, travels
// through the approval call to the simulated host and comes back as answer items.

#include <gtest/gtest.h>

#include "pexa/telegram.h"
#include "quentor_host.h"
#include "relay.h"
#include "test_support.h"

using namespace vanrelay;

TEST(RelayTelegramExchange, ApprovalAndRefusalReachTheAgentAsItems)
{
    test::QuentorFolder folder;
    folder.installDevKeys();
    initialise();
    quentorhost::HostOptions options;
    options.keys = *loadKeyTable(folder.path()).table;
    options.scenario = {quentorhost::Behaviour::Approve, quentorhost::Behaviour::Refuse};
    quentorhost::QuentorHost host(options);
    ASSERT_TRUE(host.start());

    std::string telegram;
    ASSERT_TRUE(pexa::telegram::RequestFromRecord(
        "S01=EX;S02=D1;S05=1234567890;S09=4111111111111111;S12=5000;", telegram));
    for (const char* code : {"R07=0000;", "R07=8000;"}) {
        std::vector<char> reply(4096);
        char status[32] = {};
        const int n = approvalBerolt(telegram.data(), static_cast<int>(telegram.size()), reply.data(), status,
                                     "127.0.0.1", host.port());
        ASSERT_GT(n, 0) << status;
        EXPECT_STREQ(status, "Good");
        std::string items;
        ASSERT_TRUE(pexa::telegram::AnswerToItems(std::string_view(reply.data(), static_cast<std::size_t>(n)),
                                                  items));
        EXPECT_NE(items.find(code), std::string::npos) << items;
    }
    EXPECT_TRUE(host.waitFinished(2, 1000));
    const auto records = host.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].telegram);
    EXPECT_EQ(records[0].transactionCode, "D1");
    EXPECT_EQ(records[0].plain, telegram);
    // The card number travelled encrypted and stays out of the log.
    EXPECT_EQ(folder.allLogs().find("4111111111"), std::string::npos);
}
