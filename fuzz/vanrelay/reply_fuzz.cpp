// The QUENTOR reply path as the library runs it: the count digits are checked
// against the receive area, then a whole frame goes to the reply parser.
// The first input byte picks the approval call or the encrypted relay variant.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qnt_message.h"

namespace {
const vanrelay::SeedKey kKey = {'D', 'E', 'V', 'O', 'N', 'L', 'Y', '-',
                                'Q', 'N', 'T', 'K', 'E', 'Y', '-', '5'};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const bool relay = (data[0] & 1) != 0;
    const std::span<const unsigned char> stream(data + 1, size - 1);
    const std::size_t area = relay ? vanrelay::kRelayReceiveArea : vanrelay::kApprovalReceiveArea;
    const vanrelay::FrameCheck frame = vanrelay::checkFrame(stream, area);
    if (frame.status != vanrelay::FrameStatus::Complete)
        return 0;
    if (frame.frameSize > area)
        __builtin_trap();
    const auto whole = stream.first(frame.frameSize);
    if (relay) {
        const vanrelay::RelayReply r = vanrelay::parseRelayReply(kKey, whole);
        // The caller's reply buffer holds 29 + 4,079 + 1 bytes.
        if (r.error == vanrelay::ReplyError::None && (r.out.size() < 30 || r.out.size() > 4109))
            __builtin_trap();
    } else {
        const vanrelay::ApprovalReply r = vanrelay::parseApprovalReply(kKey, whole);
        if (r.error == vanrelay::ReplyError::None && r.plain.size() > vanrelay::kApprovalReplyArea)
            __builtin_trap();
    }
    return 0;
}
