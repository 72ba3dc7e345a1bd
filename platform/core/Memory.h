#pragma once

namespace platform {

/// Keeps the allocator from handing large transfer buffers (blocks and ranges of several MiB)
/// back to the kernel after each use and taking them again, page fault by page fault:
/// buffers up to 32 MiB come from the heap, which is trimmed only above 256 MiB of free top
/// and grows 64 MiB at a time. Call it first thing in main, before any thread starts.
/// The application and the drive host call it as the benchmark tool does.
/// False when the allocator refused one of the settings (that one keeps its default).
bool tuneAllocatorForLargeTransfers();

} // namespace platform
