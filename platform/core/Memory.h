#pragma once

namespace platform {

/// Keeps the allocator from handing large transfer buffers (blocks and ranges of several MiB)
/// back to the kernel after each use and taking them again, page fault by page fault:
/// buffers up to 32 MiB come from the heap, which is trimmed only above 256 MiB of free top
/// and grows 64 MiB at a time. Call it first thing in main, before any thread starts.
/// The application and the drive host call it as the benchmark tool does.
/// False when the allocator refused one of the settings (that one keeps its default).
bool tuneAllocatorForLargeTransfers();

/// Lets the allocator keep at most `most` arenas. glibc gives a thread that allocates while the
/// arenas are busy one of its own, up to eight per core, and with the thresholds above each keeps
/// what it once held: a process of many threads coming and going (the drive host's senders,
/// read-ahead and network threads) holds the sum of their arenas' peaks. Call it first thing in main.
bool capAllocatorArenas(int most);

} // namespace platform
