#pragma once
#include <mutex>

namespace common::detail {
// The unit's one file lock: every text-file read and write takes it, so log
// lines of several threads never interleave.
std::recursive_mutex& unitLock();
} // namespace common::detail
