// Items of an approval record: "key=value;" one after the other.
#pragma once

#include "vb_state.h"

#include <string_view>

namespace vb {

// The text after the first "key=" up to the next ";", trimmed; empty when absent.
std::string_view readItem(std::string_view record, std::string_view key);

// When the bare key occurs, the text from it to the next ";" is replaced by
// key=value wherever that text occurs; otherwise key=value; is appended.
void setItem(SecureString& record, std::string_view key, std::string_view value);

} // namespace vb
