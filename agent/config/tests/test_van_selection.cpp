// VAN selection over the VAN table: single VAN, rotation by shares, the cycle
// reset, cancellations that keep their terminal, a failing VAN.

#include "test_tgv_support.h"

using namespace tgvtest;
using config::TGV;

class VanSelection : public TgvTest
{
protected:
    TGV& Setup(const std::string& multi, const std::vector<std::array<std::string, 3>>& rows,
               const std::string& settidCan = "Y")
    {
        Write("SETUP/OPTION.ini", "[SETUP]\r\nMULTI_YN=" + multi +
                                      "\r\nSHOP_COUNT=" + std::to_string(rows.size()) +
                                      "\r\nSETTID_CAN_YN=" + settidCan + "\r\n");
        Write("SETUP/SHOP.ini", ShopIni(rows));
        return Create();
    }
    // One request as the dispatcher fills it: code, TID field, VAN code field.
    // Each request is a new transaction.
    bool Request(TGV& gv, const std::string& code, const std::string& tid = "", const std::string& van = "")
    {
        m_tx = std::make_unique<transaction::Transaction>();
        m_tx->Req[1] = code;
        m_tx->Req[11] = tid;
        m_tx->Req[26] = van;
        return gv.SEL_VAN(*m_tx);
    }
    transaction::Transaction& tx() { return *m_tx; }

    std::unique_ptr<transaction::Transaction> m_tx = std::make_unique<transaction::Transaction>();
};

TEST_F(VanSelection, SingleVanMode)
{
    TGV& gv = Setup("N", {{"KSNET", "1111111", "0"}, {"VEL", "2222222", "5"}});
    struct Case
    {
        std::string tid, van;
        bool ok;
        std::string tidAfter, vanAfter;
    } cases[] = {
        {"", "", true, "1111111", "KSNET"},          // empty TID: row 1
        {"", "VEL", true, "1111111", "KSNET"},       // VAN code of the POS does not matter
        {"#T9999999", "", true, "#T9999999", ""},    // the POS names the terminal
        {"2222222", "VEL", false, "2222222", "VEL"}, // a TID without "#T" is refused
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Request(gv, "D1", c.tid, c.van), c.ok) << c.tid;
        EXPECT_EQ(tx().Req[11], c.tidAfter) << c.tid;
        EXPECT_EQ(tx().Req[26], c.vanAfter) << c.tid;
        if (c.ok) {
            EXPECT_EQ(gv.GET_VAN_IDX(tx()), 1);
            EXPECT_EQ(tx().Req[11], c.tidAfter) << "GET_VAN_IDX keeps the fields";
        }
    }
    // GET_VAN_IDX fills the fields from row 1 when the TID has no "#T".
    Request(gv, "D1", "", "");
    tx().Req[11] = "5555555";
    EXPECT_EQ(gv.GET_VAN_IDX(tx()), 1);
    EXPECT_EQ(tx().Req[11], "1111111");
    EXPECT_EQ(gv.GET_TID(tx()), "1111111");
}

TEST_F(VanSelection, EmptyTableFailsInBothModes)
{
    for (const char* multi : {"N", "Y"}) {
        m_gv.reset();
        TGV& gv = Setup(multi, {});
        EXPECT_FALSE(Request(gv, "D1")) << multi;
    }
}

TEST_F(VanSelection, RotationGivesEachRowItsShareThenStartsAgain)
{
    TGV& gv = Setup("Y", {{"PEXA", "1111111", "3"}, {"VEL", "2222222", "1"}});
    const std::string expected[] = {"1111111", "1111111", "1111111", "2222222", "1111111", "1111111"};
    int resetLines = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_TRUE(Request(gv, "D1"));
        EXPECT_EQ(tx().Req[11], expected[i]) << "approval " << i + 1;
        EXPECT_EQ(gv.GET_VAN_IDX(tx()), expected[i] == "1111111" ? 1 : 2);
        if (i == 3) {
            // The cycle ends with the fourth approval.
            resetLines = LogCount("[SEL_VAN        ][SEL_VAN Reset  ]");
            EXPECT_EQ(resetLines, 1);
            EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 0);
        }
    }
    EXPECT_EQ(LogCount("[SEL_VAN        ][PEXA]"), 5);
    EXPECT_EQ(LogCount("[SEL_VAN        ][VEL]"), 1);
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 2);
}

TEST_F(VanSelection, EveryShareZeroSelectsNothing)
{
    TGV& gv = Setup("Y", {{"PEXA", "1111111", "0"}, {"VEL", "2222222", "x"}});
    ASSERT_TRUE(Request(gv, "D1"));
    EXPECT_EQ(tx().Req[11], "");
    EXPECT_EQ(tx().Req[26], "");
    EXPECT_EQ(gv.GET_VAN_IDX(tx()), 0);
    EXPECT_EQ(gv.GET_TID(tx()), "");
    EXPECT_EQ(LogCount("SEL_VAN"), 0);
}

TEST_F(VanSelection, CancellationsAndGivenTerminals)
{
    TGV& gv = Setup("Y", {{"PEXA", "1111111", "3"}, {"VEL", "2222222", "1"}});
    struct Case
    {
        std::string code, tid, van, settid;
        std::string vanAfter;
        int idx;
    } cases[] = {
        {"D4", "2222222", "", "Y", "PEXA", 0},   // cancellation keeps the TID, VAN defaults to PEXA
        {"D2", "2222222", "VEL", "Y", "VEL", 2}, // with its VAN code the row is found
        {"B6", "1111111", "", "Y", "PEXA", 1},   // code digit 6 is a cancellation too
        {"D1", "2222222", "", "Y", "PEXA", 0},   // approval with a TID: PEXA, no such row
        {"D1", "2222222", "VEL", "Y", "VEL", 2},
        {"D4", "", "", "Y", "", 0}, // no TID: nothing set, GET_VAN_IDX answers 0
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Request(gv, c.code, c.tid, c.van)) << c.code;
        if (c.tid.empty()) {
            EXPECT_EQ(tx().Req[26], "");
            EXPECT_EQ(gv.GET_VAN_IDX(tx()), 0);
            continue;
        }
        EXPECT_EQ(tx().Req[26], c.vanAfter) << c.code << " " << c.van;
        EXPECT_EQ(tx().Req[11], c.tid);
        EXPECT_EQ(gv.GET_VAN_IDX(tx()), c.idx) << c.code << " " << c.van;
    }
    // No counter moved.
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 0);
    EXPECT_EQ(gv.ShopRowCopy(2).UseCount, 0);

    // With SETTID_CAN_YN "N" a cancellation without TID rotates like an approval.
    m_gv.reset();
    TGV& gv2 = Setup("Y", {{"PEXA", "1111111", "3"}, {"VEL", "2222222", "1"}}, "N");
    ASSERT_TRUE(Request(gv2, "D4"));
    EXPECT_EQ(tx().Req[11], "1111111");
    EXPECT_EQ(gv2.ShopRowCopy(1).UseCount, 1);
}

TEST_F(VanSelection, FailingVanIsExhaustedAndTheNextRowServes)
{
    TGV& gv = Setup("Y", {{"PEXA", "1111111", "3"}, {"VEL", "2222222", "1"}});
    ASSERT_TRUE(Request(gv, "D1"));
    EXPECT_EQ(tx().Req[11], "1111111");
    gv.FULL_VANCNT(tx()); // the VAN library reported a failure
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 3);
    ASSERT_TRUE(Request(gv, "D1"));
    EXPECT_EQ(tx().Req[11], "2222222");
    // Row 2 took its whole share: that ended the cycle.
    EXPECT_EQ(LogCount("SEL_VAN Reset"), 1);
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 0);
    // Row 2 failing now marks it used up in the new cycle: row 1 serves.
    gv.FULL_VANCNT(tx());
    EXPECT_EQ(gv.ShopRowCopy(2).UseCount, 1);
    ASSERT_TRUE(Request(gv, "D1"));
    EXPECT_EQ(tx().Req[11], "1111111");
    // Slots that match no row mark nothing.
    tx().Req[11] = "9999999";
    gv.FULL_VANCNT(tx());
    EXPECT_EQ(gv.ShopRowCopy(1).UseCount, 1);
    EXPECT_EQ(gv.ShopRowCopy(2).UseCount, 1);
}

TEST_F(VanSelection, ReloadRestartsTheCycle)
{
    TGV& gv = Setup("Y", {{"PEXA", "1111111", "2"}, {"VEL", "2222222", "1"}});
    ASSERT_TRUE(Request(gv, "D1"));
    ASSERT_TRUE(Request(gv, "D1"));
    gv.ReloadSetup();
    ASSERT_TRUE(Request(gv, "D1"));
    EXPECT_EQ(tx().Req[11], "1111111");
}
