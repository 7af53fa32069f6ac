// Waiting in tests: for a state that something else brings about, never for a fixed time.
//
//   EXPECT_TRUE(eventually([&] { return server.requestCount() == 2; }));
//
// eventually() checks its predicate at once and then again after short pauses, until it holds
// or the wait limit passes. Where the thing being watched can say that it changed (the fakes
// do, through a ChangeSignal), the check runs on each change instead of after a pause. Every
// wait of the suite has the same limit, kWaitLimit: generous, since a loaded machine or a
// sanitizer slows everything down, and reached only by a test that fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace talvane::testsupport {

inline constexpr std::chrono::milliseconds kWaitLimit{30'000};

// Something that changes and says so. notify() after each change of the watched state (once the
// change is visible to readers); waiters re-check their predicate on it.
class ChangeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++version_;
    }
    changed_.notify_all();
  }

  // Checks pred now and after every notify() until it holds or limit passes. pred runs without
  // the signal's lock, so it may take the watched object's own locks.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(mu_);
        seen = version_;
      }
      if (pred()) return true;
      std::unique_lock lock(mu_);
      if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
};

// Checks pred until it holds or limit passes; the pauses between checks start at a
// millisecond and grow to 20 ms. Returns whether it held.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace talvane::testsupport
