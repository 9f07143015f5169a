/*
 * Sets the umask to 077 and raises the soft open-file limit to 8192, never above the hard limit
 * and never lowering a higher limit.
 */
#include "ProcessSetup.h"

#include <algorithm>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {
constexpr rlim_t kWantedFiles = 8192;
}

void RestrictNewFiles()
{
    ::umask(077);
}

void RaiseOpenFileLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedFiles)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWantedFiles : std::min(limit.rlim_max, kWantedFiles);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
