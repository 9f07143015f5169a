/*
 * Splits the terminal's byte stream into events, one byte per step: LF-ended debug lines,
 * fixed-size pen packets after SYN, three-byte ACK and NAK replies, and length-prefixed frames
 * after STX whose header layout follows m_protocol. Bytes collect in m_buffer while m_state says
 * how to read them, and take() hands them out and returns to Idle.
 */
#include "device/ReceiveMachine.h"

#include "common/wipe.h"
#include "device/FrameCodec.h"

namespace device {

ReceiveMachine::~ReceiveMachine()
{
    common::WipeString(m_buffer);
}

void ReceiveMachine::reset()
{
    common::WipeString(m_buffer);
    m_buffer.clear();
    m_state = RxState::Idle;
    m_expected = 0;
}

std::string ReceiveMachine::take()
{
    // Assigning a fresh string keeps m_buffer empty without relying on the moved-from state.
    std::string out = std::move(m_buffer);
    m_buffer = std::string();
    m_state = RxState::Idle;
    m_expected = 0;
    return out;
}

void ReceiveMachine::feed(std::string_view bytes, std::vector<RxEvent>& out)
{
    for (char b : bytes)
        step(b, out);
}

void ReceiveMachine::step(char b, std::vector<RxEvent>& out)
{
    m_buffer.push_back(b);
    // An LF that ends a debug line is not echoed to the capture hook; every other byte is.
    if (m_capture && !(b == kLf && m_state == RxState::Idle))
        m_capture(b);

    auto size = m_buffer.size();
    auto byteAt = [this](size_t i) { return static_cast<unsigned char>(m_buffer[i]); };
    switch (m_state) {
    case RxState::Idle:
        if (b == kLf) {
            out.push_back({RxEvent::Kind::DebugLine, take()});
        } else if (b == kSyn) {
            reset();
            m_buffer.push_back(b);
            m_state = RxState::PenPacket;
        } else if (size >= 3 && std::string_view(m_buffer).substr(0, 3) == kAck) {
            reset();
            out.push_back({RxEvent::Kind::Ack, std::string(kAck)});
            out.push_back({RxEvent::Kind::StopTimer, {}});
        } else if (size >= 3 && std::string_view(m_buffer).substr(0, 3) == kNak) {
            reset();
            out.push_back({RxEvent::Kind::Nak, std::string(kNak)});
            out.push_back({RxEvent::Kind::StopTimer, {}});
        } else if (b == kStx) {
            reset();
            m_buffer.push_back(b);
            m_state = m_protocol == 1 ? RxState::Header1 : RxState::Header0;
            out.push_back({RxEvent::Kind::StartTimer, {}});
        } else if (size > kStrayLimit) {
            reset();
            out.push_back({RxEvent::Kind::StrayDropped, {}});
        }
        break;
    case RxState::PenPacket:
        if (size >= kPenPacketSize)
            out.push_back({RxEvent::Kind::PenPacket, take()});
        break;
    case RxState::Header0:
        if (size == 3) {
            if (byteAt(0) == static_cast<unsigned char>(kStx)) {
                // Big-endian length: bytes 0x01 0x02 give 258, so the frame is complete at 262
                // bytes, header included.
                m_expected = byteAt(1) * 256u + byteAt(2);
                m_state = RxState::Body0;
            } else {
                reset();
            }
        }
        break;
    case RxState::Body0:
        if (size >= m_expected + 4) {
            out.push_back({RxEvent::Kind::StopTimer, {}});
            out.push_back({RxEvent::Kind::Frame, take()});
        }
        break;
    case RxState::Header1:
        if (size == 9) {
            if (byteAt(0) == static_cast<unsigned char>(kStx)) {
                // Here a length of 258 completes the frame at 270 bytes.
                m_expected = byteAt(7) * 256u + byteAt(8);
                m_state = RxState::Body1;
            } else {
                reset();
            }
        }
        break;
    case RxState::Body1:
        if (size >= m_expected + 12) {
            out.push_back({RxEvent::Kind::StopTimer, {}});
            out.push_back({RxEvent::Kind::Frame, take()});
        }
        break;
    }
}

} // namespace device
