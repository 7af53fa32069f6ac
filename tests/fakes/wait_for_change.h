// The fakes record events under a mutex, count them in a version number and signal a
// condition variable; tests wait for a state through this one loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace talvane::fakes {

// Evaluates pred now and again after every change of version until it holds or the timeout
// passes. pred is called without mu held, so it may use the fake's accessors.
inline bool waitForChange(std::mutex& mu, std::condition_variable& changed, const std::uint64_t& version,
                          const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = version;
    }
    if (pred()) return true;
    std::unique_lock lock(mu);
    if (!changed.wait_until(lock, deadline, [&] { return version != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace talvane::fakes
