#include "platform/allocator.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace talvane::platform {

#if defined(__GLIBC__)

namespace {

bool variableSet(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): before any thread
  return value != nullptr && *value != '\0';
}

bool tunableSet(const char* name) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");  // NOLINT(concurrency-mt-unsafe)
  return tunables != nullptr && std::strstr(tunables, name) != nullptr;
}

}  // namespace

void tuneAllocator() {
  if (!variableSet("MALLOC_MMAP_THRESHOLD_") && !tunableSet("glibc.malloc.mmap_threshold")) {
    // A fixed threshold also ends glibc's raising of it after each large free.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  }
  if (!variableSet("MALLOC_ARENA_MAX") && !tunableSet("glibc.malloc.arena_max")) {
    mallopt(M_ARENA_MAX, kAllocatorArenas);
  }
}

void releaseFreeMemory() { malloc_trim(0); }

#else

void tuneAllocator() {}
void releaseFreeMemory() {}

#endif

}  // namespace talvane::platform
