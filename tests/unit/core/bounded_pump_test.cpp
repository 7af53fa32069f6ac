// The bounded pump: never more than N jobs out, every job finished before it returns, whether
// the jobs finish inline, later on other threads, or are cut short by a stop.
#include "core/bounded_pump.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvane {
namespace {

// Finishes the jobs it is given on a few threads of its own, in the order they arrive.
class Finisher {
 public:
  explicit Finisher(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  // Jobs still queued are run, not dropped: closing_ only wakes the workers, and each leaves its
  // loop once it finds the queue empty, so the joins wait for all posted work.
  ~Finisher() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        // An empty queue here means closing_ is set, since the wait ends for no other reason. With
        // closing_ set and jobs left, the worker carries on.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
      }
      std::this_thread::yield();
      // Runs with mu_ released, so the workers can overlap and a job that leads to another post()
      // on this thread does not deadlock.
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

TEST(BoundedPump, KeepsAtMostNOutAndWaitsForEveryJob) {
  struct Case {
    const char* name;
    std::size_t count, limit;
    bool inline_;
  } cases[] = {
      {"inline completions", 1000, 4, true},
      {"completions on other threads", 1000, 4, false},
      {"limit above the count", 5, 64, false},
      {"limit of one", 50, 1, false},
  };
  for (const auto& c : cases) {
    Finisher finisher(3);
    std::atomic<int> out{0};
    std::atomic<int> most{0};
    std::atomic<std::size_t> finished{0};
    std::vector<std::atomic<int>> seen(c.count);
    const auto result = runBounded(c.count, c.limit, [&](std::size_t i, std::function<void()> done) {
      const int now = ++out;
      // Raises most to now without losing a larger value. A failed exchange reloads m: with now 3
      // and m 2, if another thread stores 4 first, m becomes 4 and the loop ends.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      ++seen[i];
      auto finish = [&, done = std::move(done)] {
        // Both counters must change before done(), which may let the pump start another job or
        // return. With a limit of 4, calling done() first could let the next start count 5 out,
        // and finished could be read one short.
        --out;
        ++finished;
        done();
      };
      if (c.inline_) {
        finish();
      } else {
        finisher.post(std::move(finish));
      }
    });
    EXPECT_EQ(result.started, c.count) << c.name;
    EXPECT_FALSE(result.stopped) << c.name;
    EXPECT_EQ(finished.load(), c.count) << c.name;  // nothing still out when it returns
    EXPECT_LE(static_cast<std::size_t>(most.load()), c.limit) << c.name;
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << c.name << " job " << i;
  }
}

TEST(BoundedPump, StopEndsStartingButWaitsForJobsOut) {
  Finisher finisher(2);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> finished{0};
  const auto result = runBounded(
      10'000, 8,
      [&](std::size_t, std::function<void()> done) {
        // Each increment yields a different value, so exactly one start sees 100 and sets stop.
        // That start itself counts, hence the lower bound of 100 below.
        if (++started == 100) stop = true;
        finisher.post([&, done = std::move(done)] {
          ++finished;
          done();
        });
      },
      [&] { return stop.load(); });
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.started, started.load());
  EXPECT_GE(started.load(), 100u);
  EXPECT_LT(started.load(), 10'000u);
  // Jobs already handed out when stop was set must still have completed by the time runBounded
  // returns.
  EXPECT_EQ(finished.load(), started.load());
}

TEST(BoundedPump, NothingToRun) {
  bool called = false;
  // With a count of zero the start callback must not run even once, and the call must return
  // without waiting for a completion.
  const auto result = runBounded(0, 4, [&](std::size_t, std::function<void()>) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(result.started, 0u);
}

}  // namespace
}  // namespace talvane
