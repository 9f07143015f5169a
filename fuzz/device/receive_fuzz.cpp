// The receive state machine and everything a completed frame goes through
// before the per-reply handling: payload, CRC check, decomposition.
#include "device/CardRecords.h"
#include "device/FrameCodec.h"
#include "device/ReceiveMachine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the protocol and how the bytes are split into batches.
    const int protocol = data[0] & 1;
    const size_t chunk = 1 + (data[0] >> 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    device::ReceiveMachine rx(protocol);
    std::string captured;
    rx.setCapture([&](char b) {
        captured.push_back(b);
        if (captured.size() > 4094)
            captured.clear();
    });
    std::vector<device::RxEvent> events;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        events.clear();
        rx.feed(bytes.substr(at, chunk), events);
        for (const auto& e : events) {
            if (e.kind == device::RxEvent::Kind::PenPacket &&
                e.bytes.size() != device::ReceiveMachine::kPenPacketSize)
                __builtin_trap();
            if (e.kind != device::RxEvent::Kind::Frame)
                continue;
            const std::string payload = device::FramePayload(e.bytes, protocol);
            (void)device::FrameCrcOk(e.bytes, protocol);
            if (auto reply = device::Decompose(payload, protocol)) {
                if (reply->data.size() >= payload.size())
                    __builtin_trap();
                (void)device::MaskedHexForLog(reply->data);
            }
        }
        if (rx.state() == device::RxState::Idle && rx.buffered() > device::ReceiveMachine::kStrayLimit)
            __builtin_trap();
    }
    return 0;
}
