#include "core/bounded_pump.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace talvane {
namespace {

// Shared between the waiting caller and the completions: the caller returns only once nothing
// is out and nobody is starting, so no completion touches it afterwards.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::size_t count, std::size_t limit, std::function<void(std::size_t, std::function<void()>)> start,
       std::function<bool()> stop)
      : count_(count), limit_(std::max<std::size_t>(1, limit)), start_(std::move(start)), stop_(std::move(stop)) {}

  BoundedPumpResult run() {
    pump();
    std::unique_lock lock(mutex_);
    over_.wait(lock, [&] { return inFlight_ == 0 && !pumping_ && (next_ >= count_ || stopped_); });
    return {next_, stopped_};
  }

 private:
  void pump() {
    {
      std::lock_guard lock(mutex_);
      if (pumping_) return;
      pumping_ = true;
    }
    for (;;) {
      // Asked without the lock: the caller's test may take locks of its own.
      const bool stopNow = stop_ && stop_();
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        if (stopNow && next_ < count_) stopped_ = true;
        if (stopped_ || next_ >= count_ || inFlight_ >= limit_) {
          pumping_ = false;
          over_.notify_all();
          return;
        }
        index = next_++;
        ++inFlight_;
      }
      start_(index, [self = shared_from_this()] { self->finished(); });
    }
  }

  void finished() {
    {
      std::lock_guard lock(mutex_);
      --inFlight_;
      if (stopped_ || next_ >= count_) {
        over_.notify_all();
        return;
      }
    }
    pump();
  }

  const std::size_t count_;
  const std::size_t limit_;
  const std::function<void(std::size_t, std::function<void()>)> start_;
  const std::function<bool()> stop_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable over_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
  bool pumping_ = false;
  bool stopped_ = false;
};

}  // namespace

BoundedPumpResult runBounded(std::size_t count, std::size_t limit,
                             std::function<void(std::size_t index, std::function<void()> done)> start,
                             std::function<bool()> stop) {
  if (count == 0) return {};
  return std::make_shared<Pump>(count, limit, std::move(start), std::move(stop))->run();
}

}  // namespace talvane
