// Frames of the PEXA host protocol.
#include "pexa/host_frame.h"

#include <gtest/gtest.h>

using namespace pexa::proto;

namespace {

Frame Sample()
{
    Frame f;
    f.service = "AP";
    f.mode = 3;
    f.line = 1;
    f.terminalId = "1000000001";
    f.serial = "00000042";
    f.body = "S02=D1;S12=1000;";
    return f;
}

TEST(HostFrame, RoundTripAndEveryIncompletePrefix)
{
    std::string wire;
    ASSERT_TRUE(BuildFrame(Sample(), wire));
    // Header offsets: 0-3 magic, 4 direction, 5-6 service, 7 mode, 8 line, 9-18 terminal id, 19-26
    // serial, 27-36 body length (16 for the sample body), so kHeaderSize is 37.
    EXPECT_EQ(wire.substr(0, kHeaderSize), "PXH1QAP311000000001000000420000000016");
    Frame out;
    // The trailing bytes show parsing stops at the frame's end and reports its exact size.
    const ParseResult r = ParseFrame(wire + "next", out);
    ASSERT_EQ(r.state, ParseState::Complete);
    EXPECT_EQ(r.size, wire.size());
    EXPECT_EQ(out.body, "S02=D1;S12=1000;");
    EXPECT_EQ(out.terminalId, "1000000001");
    EXPECT_EQ(out.mode, 3);
    // Every strict prefix, the empty one too, is Incomplete rather than Bad.
    for (size_t n = 0; n < wire.size(); ++n)
        EXPECT_EQ(ParseFrame(wire.substr(0, n), out).state, ParseState::Incomplete) << n;
}

TEST(HostFrame, BadHeadersAreRefusedEarly)
{
    std::string wire;
    ASSERT_TRUE(BuildFrame(Sample(), wire));
    auto with = [&](size_t at, std::string_view text) {
        std::string w = wire;
        w.replace(at, text.size(), text);
        return w;
    };
    // Each case breaks one header field; the HTTP line and "PXH2" are Bad though shorter than a
    // header, and offset 31 makes the length field 0000065537.
    const std::string cases[] = {
        "GET / HTTP/1.1\r\n", "PXH2",          with(4, "X"),         with(5, "ZZ"),    with(7, "A"),
        with(8, "2"),         with(9, "\x01"), with(19, "0000004x"), with(27, "00-0"), with(31, "065537"),
    };
    Frame out;
    for (const std::string& c : cases)
        EXPECT_EQ(ParseFrame(c, out).state, ParseState::Bad) << c;

    Frame f = Sample();
    // Eleven digits where the header holds ten.
    f.terminalId = "12345678901";
    EXPECT_FALSE(BuildFrame(f, wire));
    f = Sample();
    f.serial = "42";
    EXPECT_FALSE(BuildFrame(f, wire));
    f = Sample();
    f.body.assign(kMaxBody + 1, 'x');
    EXPECT_FALSE(BuildFrame(f, wire));
}

} // namespace
