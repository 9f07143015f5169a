/*
 * Splits the reader's byte stream into acknowledgements, STX frames and dropped bytes with a
 * three-state machine. State 0 collects stray bytes and watches for an acknowledgement, state 1
 * waits for the two length bytes after STX, and state 2 collects the rest of the frame. feed runs
 * step once per byte and appends events in arrival order; expire drops any partial frame still
 * held. The free functions unpack a whole frame, decide its routing by cmd and gcd, and build a
 * request.
 */
#include "readergate/Receiver.h"

#include "common/frames.h"
#include "common/wipe.h"

namespace readergate {

namespace {
constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
} // namespace

Receiver::~Receiver()
{
    common::WipeString(m_buffer);
}

void Receiver::reset()
{
    // The buffer is wiped before it is cleared so that its old contents do not linger in memory.
    common::WipeString(m_buffer);
    m_buffer.clear();
    m_state = 0;
    m_expected = 0;
}

std::string Receiver::take()
{
    // The buffer is cleared after the move, because a moved-from string is not guaranteed to be
    // empty.
    std::string out = std::move(m_buffer);
    m_buffer.clear();
    m_state = 0;
    m_expected = 0;
    return out;
}

void Receiver::feed(std::string_view bytes, std::vector<RxEvent>& out)
{
    for (char b : bytes)
        step(b, out);
}

void Receiver::expire(std::vector<RxEvent>& out)
{
    if (m_state != 0)
        out.push_back({RxEvent::Kind::Dropped, take()});
}

void Receiver::step(char byte, std::vector<RxEvent>& out)
{
    if (m_state == 0) {
        if (byte == kStx) {
            // A new STX ends the stray bytes collected so far as a Dropped event.
            if (!m_buffer.empty())
                out.push_back({RxEvent::Kind::Dropped, take()});
            m_buffer.assign(1, kStx);
            m_state = 1;
            return;
        }
        m_buffer.push_back(byte);
        // An acknowledgement counts even after stray bytes: look at the tail.
        const std::string_view tail =
            std::string_view(m_buffer).substr(m_buffer.size() >= 3 ? m_buffer.size() - 3 : 0);
        if (tail == kAck || tail == kNak) {
            const bool ack = tail == kAck;
            // Bytes before the acknowledgement go out first as Dropped, so events keep their
            // arrival order.
            if (m_buffer.size() > 3)
                out.push_back({RxEvent::Kind::Dropped, m_buffer.substr(0, m_buffer.size() - 3)});
            reset();
            out.push_back({ack ? RxEvent::Kind::Ack : RxEvent::Kind::Nak, std::string(ack ? kAck : kNak)});
            return;
        }
        if (m_buffer.size() > kStrayLimit) {
            // Keep the last two bytes: they may begin an acknowledgement.
            std::string keep = m_buffer.substr(m_buffer.size() - 2);
            out.push_back({RxEvent::Kind::Dropped, m_buffer.substr(0, m_buffer.size() - 2)});
            reset();
            m_buffer = std::move(keep);
        }
        return;
    }
    m_buffer.push_back(byte);
    if (m_state == 1) {
        if (m_buffer.size() < 3)
            return;
        // LEN is big-endian: bytes 0x00 0x06 give len 6, so the whole frame is expected to be 10
        // bytes.
        const size_t len =
            static_cast<unsigned char>(m_buffer[1]) * 256u + static_cast<unsigned char>(m_buffer[2]);
        // LEN counts 0x04, CMD, ETX and one more at least; the whole frame is LEN + 4.
        if (len < 4 || len + 4 > kMaxFrame) {
            // A length out of range drops the three bytes read so far and returns to state 0.
            out.push_back({RxEvent::Kind::Dropped, take()});
            return;
        }
        m_expected = len + 4;
        m_state = 2;
        return;
    }
    // In state 2 the frame is emitted once the buffer reaches the expected size, and the next byte
    // is handled in state 0.
    if (m_buffer.size() >= m_expected)
        out.push_back({RxEvent::Kind::Frame, take()});
}

ReaderFrame InspectReaderFrame(std::string_view frame)
{
    ReaderFrame r;
    // Seven bytes cover STX, LEN, 0x04, ETX and the two CRC bytes, with no payload.
    if (frame.size() < 7 || frame[0] != kStx) {
        r.tooShort = true;
        return r;
    }
    // CMD sits after STX, LEN and 0x04; the payload runs up to ETX.
    const std::string_view payload = frame.substr(4, frame.size() - 7);
    // The CRC covers LEN through ETX and is compared as two bytes against the frame's tail: for an
    // 11-byte frame, bytes 1 to 8 against bytes 9 and 10. crcOk is set even when the payload then
    // proves too short.
    r.crcOk = frame[frame.size() - 3] == kEtx &&
              common::Crc16Device(frame.substr(1, frame.size() - 3)) == frame.substr(frame.size() - 2);
    // cmd, gcd, jcd and rcd need four payload bytes; data holds whatever follows them.
    if (payload.size() <= 3) {
        r.tooShort = true;
        return r;
    }
    r.cmd = static_cast<unsigned char>(payload[0]);
    r.gcd = static_cast<unsigned char>(payload[1]);
    r.jcd = static_cast<unsigned char>(payload[2]);
    r.rcd = static_cast<unsigned char>(payload[3]);
    r.data = std::string(payload.substr(4));
    return r;
}

bool PassesToPos(int cmd, int gcd)
{
    return cmd == 0xF5 || cmd == 0xF6 || (cmd == 0xFB && (gcd == 0x06 || gcd == 0x0E || gcd == 0x11));
}

bool ForwardsToReader(std::string_view frame)
{
    // In a raw frame, bytes 4 and 5 are CMD and gcd, so the frame can be routed without
    // InspectReaderFrame.
    if (frame.size() < 8)
        return false;
    const int cmd = static_cast<unsigned char>(frame[4]);
    const int gcd = static_cast<unsigned char>(frame[5]);
    if (cmd == 0xFB)
        return gcd == 0x11 || gcd == 0x06 || gcd == 0x0E;
    return cmd == 0xF6 || cmd == 0xF3;
}

std::string ReaderRequest(int cmd, int gcd, int jcd, std::string_view data)
{
    std::string body;
    // Only command 0xFB puts the gcd and jcd bytes ahead of the data.
    if (cmd == 0xFB) {
        body.push_back(static_cast<char>(gcd));
        body.push_back(static_cast<char>(jcd));
    }
    body.append(data);
    return common::BuildFrameP0(std::string(1, static_cast<char>(cmd)), body);
}

} // namespace readergate
