// A reader/writer lock that notices when a thread takes it while already holding it. Taking a
// shared lock a second time is undefined behaviour: it happens to work with glibc, whose
// reader/writer locks let readers pass a waiting writer, but it deadlocks where a waiting
// writer holds back new readers (Windows' slim reader/writer locks) as soon as a writer
// arrives between the two acquisitions. The lock still does what it is asked; each re-entry
// is logged and counted, so a test on any platform catches a code path that does it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <shared_mutex>
#include <vector>

#include "core/log.h"

namespace talvane::cloud {

class CheckedSharedMutex {
 public:
  CheckedSharedMutex() = default;
  CheckedSharedMutex(const CheckedSharedMutex&) = delete;
  CheckedSharedMutex& operator=(const CheckedSharedMutex&) = delete;

  void lock() {
    enter();
    mu_.lock();
  }
  void unlock() {
    mu_.unlock();
    leave();
  }
  void lock_shared() {
    enter();
    mu_.lock_shared();
  }
  void unlock_shared() {
    mu_.unlock_shared();
    leave();
  }

  // Re-entries seen by every lock of this kind in the process so far.
  static std::uint64_t reentries() { return counter().load(); }

 private:
  // The checked locks the calling thread holds, one entry per acquisition.
  static std::vector<const CheckedSharedMutex*>& held() {
    thread_local std::vector<const CheckedSharedMutex*> locks;
    return locks;
  }
  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> count{0};
    return count;
  }

  void enter() {
    auto& locks = held();
    if (std::find(locks.begin(), locks.end(), this) != locks.end()) {
      counter().fetch_add(1);
      log::info("❌ Internal error: a lock of the stream manager was taken again by the thread holding it");
    }
    locks.push_back(this);
  }
  void leave() {
    auto& locks = held();
    if (auto it = std::find(locks.rbegin(), locks.rend(), this); it != locks.rend()) locks.erase(std::next(it).base());
  }

  std::shared_mutex mu_;
};

}  // namespace talvane::cloud
