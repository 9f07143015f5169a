#pragma once
// The reader's side of the serial line as a pure machine: bytes in, events
// out. Protocol-0 frames (STX, LEN big-endian, ..., ETX, CRC; LEN + 4 bytes
// in all), ACK 06 06 06 and NAK 15 15 15. The buffer is bounded: a length that
// cannot be a frame is dropped at once, bytes outside frames are kept only up
// to kStrayLimit, and the owner's frame timer calls expire() for a frame that
// never completes (a bad length byte cannot stall the link).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace readergate {

// The longest frame either side may send (a POS frame of more is refused).
constexpr size_t kMaxFrame = 9216;

inline constexpr std::string_view kAck{"\x06\x06\x06", 3};
inline constexpr std::string_view kNak{"\x15\x15\x15", 3};

struct RxEvent
{
    enum class Kind { Frame, Ack, Nak, Dropped };
    Kind kind;
    std::string bytes; // Frame: the whole frame; Dropped: what was thrown away
};

class Receiver final
{
public:
    static constexpr size_t kStrayLimit = 256;

    ~Receiver();
    void feed(std::string_view bytes, std::vector<RxEvent>& out);
    // A frame that did not complete in time: dropped and reported.
    void expire(std::vector<RxEvent>& out);
    void reset();
    // True while a frame is being assembled (the frame timer runs).
    bool inFrame() const { return m_state != 0; }
    size_t buffered() const { return m_buffer.size(); }

private:
    void step(char byte, std::vector<RxEvent>& out);
    std::string take();

    int m_state = 0; // 0 idle, 1 STX seen, 2 length known
    size_t m_expected = 0;
    std::string m_buffer;
};

// What a complete frame from the reader means to the gateway.
struct ReaderFrame
{
    bool crcOk = false;
    bool tooShort = false; // payload of 3 bytes or fewer: ignored
    int cmd = 0, gcd = 0, jcd = 0, rcd = 0;
    std::string data; // the payload from its fifth byte
};
ReaderFrame InspectReaderFrame(std::string_view frame);

// Frames the reader sends that go on to the POS side (F5, F6, FB 06/0E/11).
bool PassesToPos(int cmd, int gcd);
// Frames from the POS side that the gateway writes to the reader (at least
// 8 bytes; F6, F3, FB with GCD 11, 06 or 0E).
bool ForwardsToReader(std::string_view frame);

// Builds a protocol-0 request: for CMD 0xFB the body is GCD, JCD, data.
std::string ReaderRequest(int cmd, int gcd, int jcd, std::string_view data = {});

} // namespace readergate
