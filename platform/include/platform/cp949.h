#pragma once
// The system's texts are CP949 byte strings; source literals and windows are
// UTF-8. Every conversion between them goes through these two helpers.

#include <string>
#include <string_view>

namespace platform {

// Characters that have no CP949 form become '?'; invalid UTF-8 bytes too.
std::string utf8ToCp949(std::string_view utf8);
// Invalid CP949 sequences become U+FFFD.
std::string cp949ToUtf8(std::string_view cp949);

} // namespace platform
