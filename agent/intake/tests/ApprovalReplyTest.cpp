// The approval reply: key order, field sources, online variants and the card-number masks.
#include <gtest/gtest.h>

#include "intake/ApprovalReply.h"
#include "intake/Message.h"

using namespace intake;

namespace {

// Every request, send and receive slot gets its own label (f4, s8, r23…), so each value in a reply
// shows which slot it was read from; slot 0 stays empty because filling starts at index 1.
struct Fixture
{
    transaction::Transaction tx;
    std::array<std::string, 37>& req = tx.Req;
    std::array<std::string, 51>& S = tx.S;
    std::array<std::string, 51>& R = tx.R;
    std::string& cardData = tx.CardData;

    Fixture()
    {
        for (int n = 1; n <= 36; ++n)
            req[n] = "f" + std::to_string(n);
        for (int n = 1; n <= 50; ++n) {
            S[n] = "s" + std::to_string(n);
            R[n] = "r" + std::to_string(n);
        }
        // The request code in slot 1 is echoed as RQ01 and, with the receive type, picks which
        // card-number mask applies.
        req[1] = "D1";
        tx.CardTag = "TAG";
    }
    // The first settings value comes back verbatim as RS19.
    std::string Reply(const std::string& receiveType = "OrvantisR")
    {
        return BuildApprovalReply(tx, ReplySettings{"1234567890", receiveType});
    }
};

} // namespace

TEST(ApprovalReply, EveryKeyInOrderFromItsSource)
{
    Fixture f;
    f.R[26] = "9410-9912-3456-7890";
    // Ninety characters: 40 a, two spaces, 38 b, 10 c; the expected reply carries them as RS22,
    // RS23 and RS24 without the two spaces.
    f.R[28] = std::string(40, 'a') + "  " + std::string(38, 'b') + std::string(10, 'c');
    f.R[29] = "short";
    // Only the first character of S[7] reaches RS32.
    f.S[7] = "XY";
    // RQ09 and RS26 to RS28 are expected empty even though every slot holds a label, and RQ05 is
    // always four stars here.
    EXPECT_EQ(f.Reply(),
              "({'SUC':'00','RQ01':'D1','RQ02':'s5','RQ03':'s8','RQ04':'941099**********','RQ05':'****',"
              "'RQ06':'f4','RQ07':'s12','RQ08':'s13','RQ09':'','RQ10':'s14','RQ11':'s15','RQ12':'s17',"
              "'RQ13':'s18','RQ14':'f8','RQ15':'f9','RQ16':'s4','RQ17':'f26','RS01':'r2','RS02':'r3',"
              "'RS03':'r4','RS04':'r7','RS05':'r8','RS06':'r9','RS07':'r10','RS08':'r23','RS09':'r12',"
              "'RS10':'r14','RS11':'r15','RS12':'r16','RS13':'r17','RS14':'r18','RS15':'r19','RS16':'r20',"
              "'RS17':'r22','RS18':'r25','RS19':'1234567890','RS20':'TAG','RS21':'r13','RS22':'" +
                  std::string(40, 'a') + "','RS23':'" + std::string(38, 'b') + "','RS24':'" +
                  std::string(10, 'c') +
                  "','RS25':'short','RS26':'','RS27':'','RS28':'','RS29':'r21','RS30':'r11','RS31':'s6',"
                  "'RS32':'X','RS33':'r30','RS34':'r24'})");
    // Building the reply rewrites the transaction itself, so callers see R[26] without dashes
    // afterwards.
    EXPECT_EQ(f.R[26], "9410991234567890"); // dashes removed before the reply
}

TEST(ApprovalReply, OnlineRequests)
{
    Fixture f;
    // Send type OL together with code M2 switches the sources: RQ03 from S[20], RQ04 from R[35],
    // RS08 from R[33], RS18 from R[34], RS34 from R[29].
    f.S[1] = "OL";
    f.req[1] = "M2";
    f.R[35] = "1234-5678-9012";
    const std::string reply = f.Reply();
    EXPECT_NE(reply.find("'RQ03':'s20'"), std::string::npos);
    EXPECT_NE(reply.find("'RQ04':'123456******'"), std::string::npos);
    EXPECT_NE(reply.find("'RS08':'r33'"), std::string::npos);
    EXPECT_NE(reply.find("'RS18':'r34'"), std::string::npos);
    // RS33 joins R[23] to R[32], skipping R[29], with a '#' after each value.
    EXPECT_NE(reply.find("'RS33':'r23#r24#r25#r26#r27#r28#r30#r31#r32#'"), std::string::npos);
    EXPECT_NE(reply.find("'RS34':'r29'})"), std::string::npos);
    // With S[1] still OL, code D1 restores the S[8] source for RQ03, so both conditions are
    // needed.
    f.req[1] = "D1";
    EXPECT_NE(f.Reply().find("'RQ03':'s8'"), std::string::npos);
}

TEST(ApprovalReply, CardNumberMasks)
{
    struct Case
    {
        const char* receiveType;
        const char* code;
        const char* r26;
        const char* cardData;
        const char* rq04;
        const char* keptCard;
    };
    // OrvantisR keeps the first six digits of R[26] and stars the rest. Orvantis2 leaves a B1
    // number whole and, for D1, masks the trimmed CardData with zeros while keeping any '='.
    const Case cases[] = {
        {"OrvantisR", "D1", "9410991234567890", "", "941099**********", ""},
        {"OrvantisR", "D1", "941099", "", "941099", ""},
        {"OrvantisR", "B1", "01012345678", "", "010123*****", ""},
        {"Orvantis2", "B1", "01012345678", "", "01012345678", ""},
        {"Orvantis2", "D1", "", "9410991234567890=2512101", "9410990000000000=0000101",
         "9410990000000000=0000101"},
        {"Orvantis2", "D1", "", "9410991234567890", "9410990000000000", "9410990000000000"},
        {"Orvantis2", "D1", "", " 94109912345678901234 ", "94109900000000000000", "94109900000000000000"},
        {"Orvantis2", "D1", "", "12345=7890123456789", "12345=0000000000000", "12345=0000000000000"},
        {"Orvantis2", "D1", "", "12345", "12345", "12345"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.req[1] = c.code;
        f.R[26] = c.r26;
        f.cardData = c.cardData;
        EXPECT_EQ(MaskedCardNumber(f.tx, c.receiveType), c.rq04) << c.receiveType << " " << c.cardData;
        // MaskedCardNumber also stores the masked card data back into CardData.
        EXPECT_EQ(f.cardData, c.keptCard) << c.cardData;
    }
}

TEST(ApprovalReply, ValuesFromTheVanAndThePosStayOneValue)
{
    // A quote, a backslash or a line break from outside must neither end the
    // value nor run as script on the JSONP path.
    Fixture f;
    f.R[22] = "IT'S OK\r\n";
    // The backslash is doubled before the quote is escaped, so the input cannot cancel the quote's
    // escape.
    f.req[8] = "KEY\\'});alert(1);//";
    const std::string reply = f.Reply();
    EXPECT_NE(reply.find("'RS17':'IT\\'S OK\\x0D\\x0A'"), std::string::npos) << reply;
    EXPECT_NE(reply.find("'RQ14':'KEY\\\\\\'});alert(1);//'"), std::string::npos) << reply;
}

TEST(ReplyText, MessageValuesAreEscaped)
{
    // MsgReply escapes its message the same way.
    EXPECT_EQ(MsgReply("01", "READER 'A'\n"), "({'SUC':'01','MSG':'READER \\'A\\'\\x0A'})");
    EXPECT_EQ(MsgReply("00", "Print OK !"), "({'SUC':'00','MSG':'Print OK !'})");
}
