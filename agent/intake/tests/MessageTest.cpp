// Request and reply texts, HTTP query unwrapping and the status frame.
#include <gtest/gtest.h>

#include "common/frames.h"
#include "intake/HttpQuery.h"
#include "intake/Message.h"
#include "intake/TMSGDM.h"

using namespace intake;

TEST(RequestText, FieldsAreCutAtCaretsAndTrimmed)
{
    // The code alone: field 1 is the code, every other field is empty.
    RequestFields f = CutRequestFields("D1");
    // Fields are read by number from 1, so f[1] is the code itself, and indexes up to 36 are valid
    // even when the text has fewer carets.
    EXPECT_EQ(f[1], "D1");
    for (int n = 2; n <= 36; ++n)
        EXPECT_EQ(f[n], "") << n;

    // Blanks around a field go, blanks inside stay; missing trailing fields read empty.
    f = CutRequestFields("D1^ 00 ^1000^^ A B \t^\x01x\x02");
    EXPECT_EQ(f[1], "D1");
    EXPECT_EQ(f[2], "00");
    EXPECT_EQ(f[3], "1000");
    EXPECT_EQ(f[4], "");
    EXPECT_EQ(f[5], "A B");
    // The control bytes 0x01 and 0x02 around "x" are trimmed like blanks, so field 6 reads "x" and
    // field 7, past the last caret, is empty.
    EXPECT_EQ(f[6], "x");
    EXPECT_EQ(f[7], "");

    // CP949 bytes (high bit set) are text, not blanks.
    f = CutRequestFields("D1^\xBD\xC2\xC0\xCE ");
    // The trailing blank goes, but the four bytes above 0x7F stay, so a trim that treated signed
    // chars below zero as blanks would break Korean text.
    EXPECT_EQ(f[2], "\xBD\xC2\xC0\xCE");

    // More than 36 fields: the 36th holds only its own token.
    std::string body = "D1";
    for (int n = 2; n <= 40; ++n)
        body += "^" + std::to_string(n);
    f = CutRequestFields(body);
    EXPECT_EQ(f[36], "36");
}

TEST(RequestText, PrefixCodeAndFamilies)
{
    EXPECT_TRUE(IsRequestText("REQ=GV"));
    EXPECT_FALSE(IsRequestText("req=GV"));
    EXPECT_FALSE(IsRequestText("REQ"));
    EXPECT_FALSE(IsRequestText(""));
    // The code is the text between "REQ=" and the first caret; the body keeps everything after the
    // first "REQ=", including a later '='.
    EXPECT_EQ(RequestCode("REQ=D1^1"), "D1");
    EXPECT_EQ(RequestCode("REQ=D"), "D");
    EXPECT_EQ(RequestBody("REQ=GV=1"), "GV=1");

    struct Case
    {
        const char* code;
        Family family;
        bool dispatcher;
    };
    // Only two-letter upper-case codes from the list have a family; "GV" and "RL" are real-time
    // but answered outside the dispatcher.
    const Case cases[] = {
        {"GV", Family::RealTime, false},   {"PR", Family::RealTime, true},
        {"KP", Family::RealTime, true},    {"KB", Family::RealTime, true},
        {"RL", Family::RealTime, false},   {"CK", Family::Device, true},
        {"CN", Family::Device, true},      {"D1", Family::Transaction, true},
        {"Z2", Family::Transaction, true}, {"DA", Family::Transaction, true},
        {"XX", Family::None, false},       {"d1", Family::None, false},
        {"D", Family::None, false},        {"D1X", Family::None, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodeFamily(c.code), c.family) << c.code;
        EXPECT_EQ(IsDispatcherCode(c.code), c.dispatcher) << c.code;
    }
    // The dispatcher takes exactly 55 codes.
    int accepted = 0;
// INTAKE_REQUEST_CODES expands the given macro once per code with its code, family and dispatcher
// flag; summing the flag counts the codes the dispatcher takes, so adding a dispatcher code to the
// list means changing 55 here.
#define COUNT_CODE(c, f, d) accepted += (d) ? 1 : 0;
    INTAKE_REQUEST_CODES(COUNT_CODE)
#undef COUNT_CODE
    EXPECT_EQ(accepted, 55);
}

TEST(ReplyText, SignatureRecordAndRecords)
{
    EXPECT_EQ(SeedKey("REQ=SD&SEED=0123456789ABCDEF0123456789ABCDEFXYZ"), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(SeedKey("REQ=SD"), "");
    EXPECT_EQ(SeedKey("REQ=SD&SEED=AB"), "AB");

    // The record is "$1D4750", the key's bytes in hex, 20 bytes of "20", a four-digit byte count
    // and the signature hex; with an empty key the prefix is 7 + 40 = 47 characters, so substr(47)
    // starts at the count, and "ABC" counts as 1 byte.
    EXPECT_EQ(SignatureRecord("AB", "0102A0"), "$1D4750"
                                               "4142"
                                               "2020202020202020202020202020202020202020"
                                               "0003"
                                               "0102A0");
    // An odd hexadecimal length counts whole bytes only.
    EXPECT_EQ(SignatureRecord("", "ABC").substr(47), "0001ABC");

    EXPECT_EQ(MsgReply("00", "x"), "({'SUC':'00','MSG':'x'})");
    EXPECT_EQ(VersionReply("1.2.3.4"), "({'SUC':'00','VER':'1.2.3.4'})");
    EXPECT_EQ(TidReply("1234567"), "({'SUC':'00','CNT':'1','TID':'1234567'})");
    EXPECT_EQ(RecvRecord("K1", "({'SUC':'00','MSG':'x'})"), "({'TRN':'K1','SUC':'00','MSG':'x'})");
    // With an empty reply only the record's own head is left: the TRN pair goes in front of
    // whatever follows the reply's opening "({".
    EXPECT_EQ(RecvRecord("K1", ""), "({'TRN':'K1','");
}

TEST(ReplyText, LoggedRepliesHideSignaturesAndCardNumbers)
{
    // For SD and SG the whole MSG value becomes asterisks of the same length: 7 for "$1D47AB", 8
    // for "KEY$0102".
    EXPECT_EQ(MaskReplyForLog("({'SUC':'00','MSG':'$1D47AB'})", "SD"), "({'SUC':'00','MSG':'*******'})");
    EXPECT_EQ(MaskReplyForLog("f({'SUC':'00','MSG':'KEY$0102'})", "SG"), "f({'SUC':'00','MSG':'********'})");
    // Other codes keep their message.
    EXPECT_EQ(MaskReplyForLog("({'SUC':'00','MSG':'Setup OK !'})", "ST"),
              "({'SUC':'00','MSG':'Setup OK !'})");
    // A 16-digit card number keeps its first six digits and the other ten become asterisks.
    EXPECT_EQ(MaskReplyForLog("({'SUC':'00','RQ01':'D1','RQ04':'9410991234567890'})", "D1"),
              "({'SUC':'00','RQ01':'D1','RQ04':'941099**********'})");
    // Runs of 13 to 19 digits anywhere; dates (12 digits) stay.
    EXPECT_EQ(MaskReplyForLog("x 4111111111111111 y 261213101010 z", "LA"),
              "x 411111********** y 261213101010 z");
    // A device answer: raw data (which may hold a quote) and its "$"-hex form.
    EXPECT_EQ(MaskReplyForLog(
                  "f({'SUC':'00','CMD':'FB','GCD':'06','JCD':'10','RCD':'00','RDATA':'94101234'12341234',"
                  "'RHEXDATA':'$3934313031323334273132333431323334'})",
                  "CR"),
              "f({'SUC':'00','CMD':'FB','GCD':'06','JCD':'10','RCD':'00','RDATA':'*****************',"
              "'RHEXDATA':'$**********************************'})");
}

TEST(HttpQuery, DecodingTwiceAndCharacterSets)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // Each input is decoded twice, so "%2541" becomes "%41" and then "A", and "%25%32%35" becomes
    // "%25" and then "%". Escapes with too few or non-hex digits pass through unchanged.
    const Case decode[] = {
        {"a%41b", "aAb"}, {"a+b", "a b"}, {"%2541", "A"}, // decoded twice
        {"%zz", "%zz"},   {"%4", "%4"},   {"%", "%"},     {"100%", "100%"}, {"%5e", "^"}, {"%25%32%35", "%"},
    };
    for (const auto& c : decode)
        EXPECT_EQ(UrlDecode(UrlDecode(c.in)), c.out) << c.in;

    // UTF-8 becomes CP949; bytes that are not UTF-8 are kept as they came.
    EXPECT_EQ(DecodeHttpQuery("callback=f&REQ=D1%5E%EC%8A%B9%EC%9D%B8"),
              "callback=f&REQ=D1^\xBD\xC2\xC0\xCE");
    // "%BD%C2" is not valid UTF-8, so it is taken as CP949 already and kept byte for byte.
    EXPECT_EQ(DecodeHttpQuery("x=%BD%C2"), "x=\xBD\xC2");
    // "%00" decodes to a real NUL byte, so the expected text is built with an explicit length of
    // 5.
    EXPECT_EQ(DecodeHttpQuery("x=%FF%FE%00"), std::string("x=\xFF\xFE\0", 5));

    EXPECT_TRUE(IsValidUtf8("abc"));
    EXPECT_TRUE(IsValidUtf8("\xEC\x8A\xB9"));
    EXPECT_FALSE(IsValidUtf8("\xEC\x8A"));
    EXPECT_FALSE(IsValidUtf8("\xC0\x80"));         // overlong
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80")); // past U+10FFFF
}

TEST(HttpQuery, CallbackRearrangedAndSplit)
{
    struct Case
    {
        const char* text;
        const char* q;
        const char* callback;
        const char* request;
    };
    // The callback pair is moved to the front. The callback is the text after its first '=' up to
    // the first '&', and the request is everything after that '&', so a cache-buster such as
    // "_=123" stays in the request.
    const Case cases[] = {
        {"callback=f&REQ=GV", "callback=f&REQ=GV", "f", "REQ=GV"},
        {"REQ=GV&callback=f", "callback=f&REQ=GV", "f", "REQ=GV"},
        {"REQ=D1^1^2&callback=cb_1&_=123", "callback=cb_1&_=123&REQ=D1^1^2", "cb_1", "_=123&REQ=D1^1^2"},
        {"callback&REQ=GV", "callback&REQ=GV", "", "REQ=GV"},
        {"REQ=GV", "REQ=GV", "GV", ""}, // refused later: no "callback" in front
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        const HttpQueryParts p = SplitHttpQuery(c.text);
        EXPECT_EQ(p.q, c.q) << c.text;
        EXPECT_EQ(p.callback, c.callback) << c.text;
        EXPECT_EQ(p.request, c.request) << c.text;
    }
    // The query is everything after the first '?', later '?' included; a target without '?' has an
    // empty query.
    EXPECT_EQ(QueryOfTarget("/?a=1?b"), "a=1?b");
    EXPECT_EQ(QueryOfTarget("/x"), "");
}

TEST(HttpQuery, HostHeaderMustNameThisComputer)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},      {"127.0.0.1:8090", true},  {"localhost", true},
        {"LocalHost:80", true},   {"[::1]:8090", true},      {"", true},
        {"evil.example", false},  {"127.0.0.1.evil", false}, {"localhost:80x", false},
        {"10.0.0.1:8090", false}, {"[::1]x", false},         {"localhost.:8090", false},
    };
    for (const auto& [host, ok] : cases)
        EXPECT_EQ(IsLocalHostHeader(host), ok) << host;
}

TEST(HttpQuery, CallbackNamesAndMissingRequests)
{
    // kMaxCallbackName is inclusive: a name of exactly that length passes and one more character
    // fails.
    const std::string longest(kMaxCallbackName, 'a');
    // Names are dot-separated identifiers of letters, digits, '_' and '$'. No part may start with
    // a digit or be empty, so leading, trailing or doubled dots fail, as do non-ASCII bytes.
    const std::pair<std::string, bool> names[] = {
        {"f", true},
        {"jQuery3600123_456", true},
        {"angular.callbacks._0", true},
        {"$", true},
        {"a1.$b._c", true},
        {"", true},
        {longest, true},
        {longest + "a", false},
        {"1a", false},
        {"a.1b", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"alert(1)//", false},
        {"a b", false},
        {"a-b", false},
        {"f\r\nX", false},
        {"\xbd\xc2", false},
        {"a;b", false},
        {"a[0]", false},
    };
    for (const auto& [name, ok] : names)
        EXPECT_EQ(IsCallbackName(name), ok) << name;
    // Blank text, or "REQ=" with nothing after it in either letter case, counts as no request. Any
    // other text, even without the prefix, counts as one.
    for (const char* r : {"", " ", "REQ=", "req= ", " REQ=\r\n"})
        EXPECT_FALSE(HasRequest(r)) << r;
    for (const char* r : {"REQ=GV", "gv", "REQ=^", "x"})
        EXPECT_TRUE(HasRequest(r)) << r;
}

TEST(HttpQuery, PrintRequestsAreLoggedWithoutTheirData)
{
    auto mask = [](const std::string& q) { return "masked:" + q; };
    // For the print codes EP and KP the mask function is not called and the print data never
    // reaches the log; other queries go to the mask whole.
    EXPECT_EQ(HttpRequestLogText("callback=f&REQ=EP^secret", mask), "callback=f&REQ=EP:Print Data .....'");
    EXPECT_EQ(HttpRequestLogText("callback=f&REQ=KP^secret", mask), "callba:Print Data .....'");
    EXPECT_EQ(HttpRequestLogText("callback=f&REQ=GV", mask), "masked:callback=f&REQ=GV");
}

TEST(StatusFrame, CodeAndTextInAFirstFormatFrame)
{
    const std::string text = "\xBD\xC2\xC0\xCE \xBD\xC3\xC0\xDB"; // "승인 시작" in CP949
    // The text is 9 CP949 bytes. The frame carries the four-byte header, the code "1000" and the
    // text.
    const std::string frame = TMSGDM::StatusFrame(1000, text);
    EXPECT_EQ(frame, common::BuildFrameP0(std::string("\xFB\x11\x33\x00", 4), "1000" + text));
    ASSERT_GE(frame.size(), 8u);
    EXPECT_EQ(frame[0], '\x02');
    // The length field counts the message (code + text) and 4.
    const int length = (static_cast<unsigned char>(frame[1]) << 8) | static_cast<unsigned char>(frame[2]);
    EXPECT_EQ(length, static_cast<int>(4 + text.size() + 4));
    EXPECT_EQ(frame.substr(4, 8), std::string("\xFB\x11\x33\x00", 4) + "1000");
}

TEST(HttpQuery, RequestHeadParsing)
{
    struct Case
    {
        std::string bytes;
        HeadState state;
        const char* method;
        const char* target;
        const char* host;
    };
    // Bare LF line ends are accepted, header names match in any case and values are trimmed, and
    // bytes after the blank line are ignored. A duplicate Host, a missing version, a doubled
    // space, a lower-case method or TLS bytes give Bad, and a head past kMaxHttpHead is TooLong
    // whether or not it has ended.
    const Case cases[] = {
        {"GET /?callback=f&REQ=GV HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nX: y\r\n\r\n", HeadState::Complete,
         "GET", "/?callback=f&REQ=GV", "127.0.0.1:8090"},
        {"GET / HTTP/1.0\n\n", HeadState::Complete, "GET", "/", ""},
        {"GET / HTTP/1.1\r\nhOsT:   localhost  \r\n\r\nbody", HeadState::Complete, "GET", "/", "localhost"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", HeadState::Bad, "", "", ""},
        {"GET / HTTP/1.1\r\nHost: a\r\n", HeadState::Incomplete, "", "", ""},
        {"", HeadState::Incomplete, "", "", ""},
        {"GET /\r\n\r\n", HeadState::Bad, "", "", ""},
        {"GET  / HTTP/1.1\r\n\r\n", HeadState::Bad, "", "", ""},
        {"get / HTTP/1.1\r\n\r\n", HeadState::Bad, "", "", ""},
        {std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), HeadState::Bad, "", "", ""},
        {"GET /" + std::string(kMaxHttpHead, 'x'), HeadState::TooLong, "", "", ""},
        {"GET /" + std::string(kMaxHttpHead, 'x') + " HTTP/1.1\r\n\r\n", HeadState::TooLong, "", "", ""},
    };
    for (const auto& c : cases) {
        HttpHead head;
        const HeadState state = ParseHttpHead(c.bytes, head);
        EXPECT_EQ(static_cast<int>(state), static_cast<int>(c.state)) << c.bytes.substr(0, 60);
        // Method, target and host are only compared for a complete head; the empty strings in the
        // other rows are not checked.
        if (state == HeadState::Complete) {
            EXPECT_EQ(head.method, c.method);
            EXPECT_EQ(head.target, c.target);
            EXPECT_EQ(head.host, c.host);
        }
    }
}
