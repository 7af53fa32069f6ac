// The allocator as the agent sets it up: blocks the size of telemetry documents are mapped on
// their own and handed back when freed, even after a large block (an upload batch) has been
// freed, which makes glibc's own setting carve such blocks from its arenas from then on.
#include "platform/allocator.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/sanitizers.h"

namespace talvane::platform {
namespace {

#if defined(__GLIBC__) && !AGENT_ADDRESS_SANITIZER && !AGENT_THREAD_SANITIZER

// Bytes of the blocks the allocator has mapped on their own.
std::size_t mappedBytes() { return mallinfo2().hblkhd; }

void* touched(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p != nullptr) std::memset(p, 0x5a, bytes);
  return p;
}

TEST(Allocator, DocumentSizedBlocksAreMappedAndGivenBackAfterALargeBlockWasFreed) {
  for (const char* own : {"MALLOC_MMAP_THRESHOLD_", "GLIBC_TUNABLES"}) {
    if (std::getenv(own) != nullptr) GTEST_SKIP() << own << " is set: the user's allocator settings win";
  }
  tuneAllocator();
  // An upload batch: freeing it would raise glibc's own threshold to its size, and every block
  // below that would be carved from an arena from then on.
  void* batch = touched(8u << 20);
  ASSERT_NE(batch, nullptr);
  std::free(batch);

  struct Case {
    const char* what;
    std::size_t bytes;
    std::size_t count;
    bool mapped;
  };
  for (const Case c : {Case{"a cycle's days of metrics", 110u * 1024, 64, true},
                       Case{"blocks of the smallest mapped size", kMappedBlockBytes, 64, true},
                       Case{"listings of a few thousand miners", 3u << 20, 4, true},
                       Case{"small blocks, cheap in an arena", kMappedBlockBytes / 4, 64, false}}) {
    SCOPED_TRACE(c.what);
    const std::size_t before = mappedBytes();
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < c.count; ++i) {
      blocks.push_back(touched(c.bytes));
      ASSERT_NE(blocks.back(), nullptr);
    }
    const std::size_t grew = mappedBytes() - before;
    if (c.mapped) {
      // A block or two may still fit in the free end of an arena; the rest must be mapped.
      EXPECT_GE(grew, (c.count - 2) * c.bytes) << "the blocks were carved from an arena, whose pages stay resident";
    } else {
      EXPECT_EQ(grew, 0u);
    }
    for (void* block : blocks) std::free(block);
    EXPECT_EQ(mappedBytes(), before) << "freed blocks go back to the system";
  }
  releaseFreeMemory();
}

#else

TEST(Allocator, DocumentSizedBlocksAreMappedAndGivenBackAfterALargeBlockWasFreed) {
  GTEST_SKIP() << "glibc's allocator only; a sanitizer's or another C library's is left alone";
}

#endif

}  // namespace
}  // namespace talvane::platform
