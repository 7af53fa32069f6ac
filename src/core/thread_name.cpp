/*
 * Keeps the installed naming function in an atomic, so it may be set and used on different
 * threads.
 */
#include "core/thread_name.h"

#include <atomic>

namespace talvane {

namespace {
std::atomic<ThreadNamer> installed{nullptr};
}

void installThreadNamer(ThreadNamer namer) { installed.store(namer); }

void nameThisThread(std::string_view name) {
  if (auto namer = installed.load()) namer(name.substr(0, 15));
}

}  // namespace talvane
