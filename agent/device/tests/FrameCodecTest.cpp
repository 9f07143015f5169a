/*
 * Checks how BuildRequestFrame lays out request frames for protocols 0 and 1, and how the reading
 * side takes them apart. ParseFrameP0/ParseFrameP1 find where a frame ends, FrameCrcOk and
 * FramePayload check a frame and extract its payload, and Decompose splits a payload into cmd,
 * gcd, jcd, rcd and data. Protocol-1 frames carry a sequence number in their second byte, taken
 * from a counter that tests reset with common::SetFrameSequence.
 */
#include "device/FrameCodec.h"
#include "common/frames.h"

#include <gtest/gtest.h>

using namespace device;

namespace {
// Each value is narrowed to char, so values from 0x80 to 0xFF become the matching raw bytes.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}
} // namespace

TEST(FrameCodec, CancelFramesOfBothProtocolsMatchTheTerminalBytes)
{
    // Protocol 0 frame: start byte, two-byte length, the byte 0x04, payload, end byte, two CRC
    // bytes. The length is the payload size plus three: the one-byte payload F6 gives 00 04 and an
    // 8-byte frame. F6 sends no group or job code.
    EXPECT_EQ(BuildRequestFrame(0, 0xF6, 0x11, 0x20, ""),
              bytes({0x02, 0x00, 0x04, 0x04, 0xF6, 0x03, 0xE2, 0x7B}));
    // After a reset to zero, the next protocol-1 frame carries sequence 0x01 in byte 1.
    common::SetFrameSequence(0);
    EXPECT_EQ(BuildRequestFrame(1, 0x31, 0, 0, ""),
              bytes({0x02, 0x01, 0x0B, 0x01, 0x0E, 0x01, 0x31, 0x00, 0x00, 0xF6, 0xB1, 0x03}));
}

TEST(FrameCodec, SequenceCounterRunsOneTo255ThenStartsAgainAtOne)
{
    common::SetFrameSequence(0);
    int last = 0;
    for (int i = 0; i < 255; ++i)
        last = static_cast<unsigned char>(BuildRequestFrame(1, 0x31, 0, 0, "")[1]);
    EXPECT_EQ(last, 255);
    // Zero is skipped when the counter wraps: 255 is followed by 1, then 2.
    EXPECT_EQ(static_cast<unsigned char>(BuildRequestFrame(1, 0x31, 0, 0, "")[1]), 1);
    EXPECT_EQ(static_cast<unsigned char>(BuildRequestFrame(1, 0x31, 0, 0, "")[1]), 2);
}

TEST(FrameCodec, GroupAndJobCodesAreSentOnlyForFB)
{
    const std::string fb = BuildRequestFrame(0, 0xFB, 0x11, 0x20, "AB");
    // For FB the group and job codes follow the command, so the payload FB 11 20 'A' 'B' gives a
    // length of 5 + 3 = 0x0008.
    EXPECT_EQ(fb.substr(1, 6), bytes({0x00, 0x08, 0x04, 0xFB, 0x11, 0x20}));
    const std::string c3 = BuildRequestFrame(0, 0xC3, 0x11, 0x20, "AB");
    // For C3 the codes are dropped, so the payload C3 'A' 'B' gives a length of 0x0006 and a frame
    // of 1 + 2 + 1 + 3 + 1 + 2 = 10 bytes.
    EXPECT_EQ(c3.substr(1, 6), bytes({0x00, 0x06, 0x04, 0xC3, 'A', 'B'}));
    EXPECT_EQ(c3.size(), 10u);
}

TEST(FrameCodec, ParserFindsFrameBoundaries)
{
    const std::string p0 = BuildRequestFrame(0, 0xF5, 0, 0, "1234");
    EXPECT_EQ(ParseFrameP0(p0.substr(0, 5)).status, ParseStatus::Incomplete);
    // Trailing bytes are not counted in size, so a caller can take exactly one frame and keep the
    // rest of the buffer.
    const ParseResult r = ParseFrameP0(p0 + "junk");
    EXPECT_EQ(r.status, ParseStatus::Complete);
    EXPECT_EQ(r.size, p0.size());
    EXPECT_EQ(ParseFrameP0("x").status, ParseStatus::Bad);
    const std::string p1 = BuildRequestFrame(1, 0xF5, 0, 0, "1234");
    // The same payload takes 16 bytes in protocol 1, and the frame cut one byte short is still
    // Incomplete.
    EXPECT_EQ(ParseFrameP1(p1).size, 16u);
    EXPECT_EQ(ParseFrameP1(p1.substr(0, 15)).status, ParseStatus::Incomplete);
}

TEST(FrameCodec, CrcCheckCatchesEveryFlippedByte)
{
    for (int protocol : {0, 1}) {
        const std::string frame = BuildRequestFrame(protocol, 0xFB, 0x11, 0x20, "card data");
        EXPECT_TRUE(FrameCrcOk(frame, protocol));
        EXPECT_EQ(FramePayload(frame, protocol), std::string("\xFB\x11\x20") + "card data");
        // Every byte the CRC covers.
        const size_t first = 1, last = protocol == 1 ? frame.size() - 4 : frame.size() - 3;
        for (size_t i = first; i <= last; ++i) {
            std::string bad = frame;
            bad[i] = static_cast<char>(bad[i] ^ 0x01);
            EXPECT_FALSE(FrameCrcOk(bad, protocol)) << "protocol " << protocol << " byte " << i;
        }
    }
}

TEST(FrameCodec, PayloadOfTruncatedOrLyingFramesStaysInsideTheFrame)
{
    // A header claiming zero length yields an empty payload and nothing is read past the 4 bytes.
    EXPECT_EQ(FramePayload(bytes({0x02, 0x00, 0x00, 0x04}), 0), "");
    // Protocol 1 whose LEN claims more than the frame holds.
    std::string p1 = bytes({0x02, 0x01, 0x0B, 0x01, 0x0E, 0x01, 0xA0, 0x00, 0x50, 'a', 'b', 'c', 0, 0});
    // The LEN bytes 00 50 are not part of the payload. The payload stops where the trailer begins,
    // so only 'a' and 'b' follow the command.
    EXPECT_EQ(FramePayload(p1, 1), std::string("\xA0") + "ab");
}

struct DecomposeCase
{
    const char* name;
    int protocol;
    std::string payload;
    bool event;
    int cmd, gcd, jcd, rcd;
    std::string data;
};

TEST(FrameCodec, DecomposeFollowsTheReplyLayouts)
{
    // FB is read as gcd, jcd, rcd, data, except for GCD 4 and 11/31, which have no rcd. For 08/06
    // the rcd follows one data byte. For 08/2E the rcd is last in protocol 0 only. For 08/35 the
    // rcd is 0 when the payload ends early. Other protocol-1 replies drop the byte after the
    // command. Protocol-0 EC has its rcd right after the command.
    const DecomposeCase cases[] = {
        {"FB plain", 0, bytes({0xFB, 0x11, 0x20, 0x02, 'x', 'y'}), true, 0xFB, 0x11, 0x20, 2, "xy"},
        {"FB GCD 4 has no RCD", 0, bytes({0xFB, 0x04, 0x02, 'a', 'b'}), true, 0xFB, 4, 2, 0, "ab"},
        {"FB 11 31 has no RCD", 1, bytes({0xFB, 0x11, 0x31, 'a'}), true, 0xFB, 0x11, 0x31, 0, "a"},
        {"FB 08 06 RCD after one byte", 0, bytes({0xFB, 0x08, 0x06, 'a', 0x05, 'b'}), true, 0xFB, 8, 6, 5,
         "ab"},
        {"FB 08 03 plain", 0, bytes({0xFB, 0x08, 0x03, 0x05, 'b'}), true, 0xFB, 8, 3, 5, "b"},
        {"FB 08 2E protocol 0", 0, bytes({0xFB, 0x08, 0x2E, 'a', 0x05}), true, 0xFB, 8, 0x2E, 5, "a"},
        {"FB 08 2E protocol 1", 1, bytes({0xFB, 0x08, 0x2E, 'a', 0x05}), true, 0xFB, 8, 0x2E, 'a',
         std::string(1, 5)},
        {"FB 08 35 ends before RCD", 0, bytes({0xFB, 0x08, 0x35, 'a'}), true, 0xFB, 8, 0x35, 0, "a"},
        {"FB too short", 0, bytes({0xFB, 0x11, 0x20}), false, 0, 0, 0, 0, ""},
        {"P1 other", 1, bytes({0xF5, 0x00, '1', '2'}), true, 0xF5, 0, 0, 0, "12"},
        {"P1 single byte raises nothing", 1, bytes({0xF5}), false, 0, 0, 0, 0, ""},
        {"P0 EC", 0, bytes({0xEC, 0x01, 'z'}), true, 0xEC, 0, 0, 1, "z"},
        {"P0 other", 0, bytes({0xF5, '1', '2'}), true, 0xF5, 0, 0, 0, "12"},
        {"P0 bare", 0, bytes({0xC5}), true, 0xC5, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto r = Decompose(c.payload, c.protocol);
        // ASSERT stops at the first row whose presence differs, so an empty result is never
        // dereferenced.
        ASSERT_EQ(r.has_value(), c.event) << c.name;
        if (!r)
            continue;
        EXPECT_EQ(r->cmd, c.cmd) << c.name;
        EXPECT_EQ(r->gcd, c.gcd) << c.name;
        EXPECT_EQ(r->jcd, c.jcd) << c.name;
        EXPECT_EQ(r->rcd, c.rcd) << c.name;
        EXPECT_EQ(r->data, c.data) << c.name;
    }
}

TEST(FrameCodec, UnexpectedReplyCodesPackIntoOneNumber)
{
    // Worked number: 0xFB << 16 = 16449536, plus 0x11 << 8 = 4352, plus 0x20 = 32, gives 16453920.
    EXPECT_EQ(PackCodes(0xFB, 0x11, 0x20), 16453920);
}
