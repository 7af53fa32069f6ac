// The C library's allocator, set up for a program that runs for months.
#pragma once

#include <cstddef>

namespace talvane::platform {

// Blocks of this size and more are mapped on their own and go back to the system when freed.
inline constexpr std::size_t kMappedBlockBytes = 64 * 1024;
// Arenas the allocator may keep for the agent's threads.
inline constexpr int kAllocatorArenas = 2;

// glibc gives each thread that allocates an arena of its own (up to eight per core), and once a
// large block has been freed it raises, up to 32 MB, the size from which blocks are mapped
// instead of carved from an arena. A telemetry cycle's documents (a day of metrics is about
// 110 KB a miner, read on the HTTP engine threads) and upload batches then land in arenas whose
// freed pages stay resident and are touched anew cycle after cycle: the agent's memory creeps up
// for hours while what it holds stays flat. This fixes the mapping size at kMappedBlockBytes and
// caps the arenas at kAllocatorArenas. A setting the user gave the C library itself
// (MALLOC_MMAP_THRESHOLD_, MALLOC_ARENA_MAX, or any glibc.malloc tunable) is left as it is.
// Does nothing with another C library. Call first thing in main, before any thread starts.
void tuneAllocator();

// Hands the pages the allocator holds free back to the system: after a burst of work (a
// telemetry cycle) the agent returns to what it holds instead of the burst's peak. Does nothing
// with another C library.
void releaseFreeMemory();

}  // namespace talvane::platform
