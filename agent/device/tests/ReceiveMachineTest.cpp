/*
 * Drives ReceiveMachine by feeding it chunks of a byte stream and checking the RxEvent list it
 * appends to. The events are ACK, NAK, debug lines, frames, pen packets, dropped stray bytes and
 * frame-timer start and stop. The machine keeps partial input between feed calls, and state() and
 * buffered() show what it holds after each chunk. The protocol passed to the constructor selects
 * the frame format.
 */
#include "device/ReceiveMachine.h"
#include "device/FrameCodec.h"

#include <gtest/gtest.h>

using namespace device;
using Kind = RxEvent::Kind;

namespace {
std::vector<Kind> kinds(const std::vector<RxEvent>& events)
{
    // Timer events are left out so tests compare only the kinds that carry data.
    std::vector<Kind> out;
    for (const auto& e : events)
        if (e.kind != Kind::StartTimer && e.kind != Kind::StopTimer)
            out.push_back(e.kind);
    return out;
}
} // namespace

TEST(ReceiveMachine, SplitsAMixedStreamIntoItsParts)
{
    ReceiveMachine rx(0);
    const std::string frame = BuildRequestFrame(0, 0xF5, 0, 0, "0000");
    const std::string empty = BuildRequestFrame(0, 0xF6, 0, 0, "");
    // A pen packet is the SYN byte followed by 16 characters.
    const std::string pen = std::string(1, kSyn) + "P0010002000300040";
    std::string stream = std::string(kAck) + "boot ok\n" + frame + empty + pen + std::string(kNak);
    std::vector<RxEvent> events;
    // Byte by byte and in one batch give the same result.
    for (char b : stream)
        rx.feed(std::string_view(&b, 1), events);
    std::vector<RxEvent> batch;
    ReceiveMachine rx2(0);
    rx2.feed(stream, batch);
    const std::vector<Kind> want = {Kind::Ack,   Kind::DebugLine, Kind::Frame,
                                    Kind::Frame, Kind::PenPacket, Kind::Nak};
    EXPECT_EQ(kinds(events), want);
    EXPECT_EQ(kinds(batch), want);
    // This indexes the unfiltered list, so any timer events ahead of the debug line count toward
    // its position.
    EXPECT_EQ(events[2].bytes, "boot ok\n");
    std::vector<std::string> frames;
    for (const auto& e : events)
        if (e.kind == Kind::Frame)
            frames.push_back(e.bytes);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frame);
    EXPECT_EQ(frames[1], empty);
    // A frame with an empty payload is still complete at 8 bytes.
    EXPECT_EQ(frames[1].size(), 8u);
    EXPECT_EQ(rx.state(), RxState::Idle);
    EXPECT_EQ(rx.buffered(), 0u);
}

TEST(ReceiveMachine, ProtocolOneFramesAndTimerEvents)
{
    ReceiveMachine rx(1);
    const std::string frame = BuildRequestFrame(1, 0xFB, 0x11, 0x20, "data");
    std::vector<RxEvent> events;
    // A partial protocol-1 frame starts the frame timer and leaves the machine in Header1.
    rx.feed(frame.substr(0, 5), events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::StartTimer);
    EXPECT_EQ(rx.state(), RxState::Header1);
    // The rest of the frame stops the timer and emits the whole frame as a single event.
    rx.feed(frame.substr(5), events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, Kind::StopTimer);
    EXPECT_EQ(events[2].bytes, frame);
}

TEST(ReceiveMachine, DebugLineInsideAFrameIsFrameContent)
{
    ReceiveMachine rx(0);
    const std::string frame = BuildRequestFrame(0, 0xD2, 0, 0, "a\nb");
    std::vector<RxEvent> events;
    rx.feed(frame, events);
    EXPECT_EQ(kinds(events), std::vector<Kind>{Kind::Frame});
}

TEST(ReceiveMachine, StrayBytesWaitForTheNextStartAndAreCapped)
{
    ReceiveMachine rx(0);
    std::vector<RxEvent> events;
    // Bytes outside any frame are kept until a frame start appears.
    rx.feed("noise", events);
    EXPECT_EQ(rx.buffered(), 5u);
    // ACK behind stray bytes is not the start of the buffer: not recognised.
    rx.feed(kAck, events);
    EXPECT_TRUE(kinds(events).empty());
    rx.feed(BuildRequestFrame(0, 0xF5, 0, 0, "1"), events);
    EXPECT_EQ(kinds(events), std::vector<Kind>{Kind::Frame});
    // Past kStrayLimit the stray buffer is trimmed and a StrayDropped event reports it.
    rx.feed(std::string(ReceiveMachine::kStrayLimit + 10, 'z'), events);
    EXPECT_LE(rx.buffered(), ReceiveMachine::kStrayLimit);
    EXPECT_EQ(kinds(events).back(), Kind::StrayDropped);
}

TEST(ReceiveMachine, CaptureSkipsOnlyIdleLineFeeds)
{
    ReceiveMachine rx(0);
    std::string captured;
    rx.setCapture([&](char b) { captured.push_back(b); });
    std::vector<RxEvent> events;
    const std::string frame = BuildRequestFrame(0, 0xD2, 0, 0, "\n");
    // The line feed after x arrives while the machine is idle and is not captured. The one inside
    // the frame payload is captured.
    rx.feed("x\n" + std::string(kAck) + frame, events);
    EXPECT_EQ(captured, "x" + std::string(kAck) + frame);
}
