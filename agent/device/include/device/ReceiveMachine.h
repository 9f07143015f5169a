#pragma once
// The receive side of the terminal link: bytes in, events out. Frames of the
// chosen protocol, pen packets (SYN + 17 bytes), debug lines (bytes up to a
// line feed outside a frame) and ACK/NAK sequences. The machine owns no port
// and no timer; it says when the frame timer must start or stop.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

enum class RxState { Idle, Header0, Body0, Header1, Body1, PenPacket };

struct RxEvent
{
    enum class Kind { Frame, PenPacket, DebugLine, Ack, Nak, StartTimer, StopTimer, StrayDropped };
    Kind kind;
    std::string bytes; // Frame: the whole frame; PenPacket: SYN + 17 bytes; DebugLine: up to LF
};

class ReceiveMachine final
{
public:
    // Bytes that wait outside a frame for an STX or SYN are kept up to this
    // many; past it they are wiped and forgotten, so a chattering line cannot
    // grow the buffer without end.
    static constexpr size_t kStrayLimit = 4096;
    static constexpr size_t kPenPacketSize = 18;

    explicit ReceiveMachine(int protocol = 0) : m_protocol(protocol) {}
    ~ReceiveMachine();
    ReceiveMachine(const ReceiveMachine&) = delete;
    ReceiveMachine& operator=(const ReceiveMachine&) = delete;

    void setProtocol(int protocol) { m_protocol = protocol; }
    int protocol() const { return m_protocol; }

    // Called for every byte that should also go to the capture buffer (every
    // byte except a line feed while idle).
    void setCapture(std::function<void(char)> capture) { m_capture = std::move(capture); }

    // Processes `bytes` in order and appends what they completed to `out`.
    void feed(std::string_view bytes, std::vector<RxEvent>& out);
    // Back to Idle; the buffer is wiped.
    void reset();

    RxState state() const { return m_state; }
    size_t buffered() const { return m_buffer.size(); }
    size_t expected() const { return m_expected; }

private:
    void step(char byte, std::vector<RxEvent>& out);
    std::string take();

    int m_protocol = 0;
    RxState m_state = RxState::Idle;
    size_t m_expected = 0;
    std::string m_buffer;
    std::function<void(char)> m_capture;
};

} // namespace device
