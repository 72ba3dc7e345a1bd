#include "platform/core/Memory.h"

#include <malloc.h>

namespace platform {

bool tuneAllocatorForLargeTransfers()
{
    constexpr int mebibyte = 1024 * 1024;
    // Setting the thresholds by hand also stops glibc from moving them on its own.
    bool applied = ::mallopt(M_MMAP_THRESHOLD, 32 * mebibyte) != 0;
    applied = ::mallopt(M_TRIM_THRESHOLD, 256 * mebibyte) != 0 && applied;
    applied = ::mallopt(M_TOP_PAD, 64 * mebibyte) != 0 && applied;
    return applied;
}

bool capAllocatorArenas(int most)
{
    return ::mallopt(M_ARENA_MAX, most) != 0;
}

} // namespace platform
