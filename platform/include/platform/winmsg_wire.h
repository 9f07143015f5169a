#pragma once
// The message bus's wire format (see winmsg.h and docs/platform.md): the
// encoders senders use and the parser a window reads with. Exposed for tests
// and fuzzing; programs use the functions of winmsg.h.

#include "platform/winmsg.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::winmsg::wire {

constexpr uint32_t kMaxNameLength = 255; // of a registered message's name

// A copy-data message; cbData is used only when hasData is false (with a block
// it is the block's length).
std::string encodeCopyData(Hwnd sender, uint32_t dwData, std::string_view data, bool hasData,
                           uint32_t cbData);
std::string encodeRegistered(Hwnd sender, std::string_view name, int64_t wParam, int64_t lParam);

enum class Parse { NeedMore, Complete, Bad };

// Looks at the bytes of one connection received so far. NeedMore: *total is the
// length the message has at least (read no further than that). Complete: *out
// holds the message of exactly *total bytes. Bad: refuse the connection; a
// copy-data block over kMaxCopyData is refused before it is read.
Parse parseMessage(std::string_view in, Message* out, size_t* total);

} // namespace platform::winmsg::wire
