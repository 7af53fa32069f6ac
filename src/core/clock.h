// Time as the agent's rules see it. Whatever decides by elapsed time (grace periods, idle
// removal, keep-alives, scan ticks, refresh periods) reads now() and arms timers through a
// Clock it was given, so that tests can run a ten-minute rule in simulated time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace talvane {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  // A pending call armed by callAt.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Once this returns, the call has either started already or never will.
    virtual void cancel() = 0;
  };

  virtual ~Clock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Calls fn once `at` has come, unless the timer is cancelled first. fn runs where the clock
  // keeps its timers (an I/O thread, or the thread that moves a manual clock): it must be short
  // and must not block. Destroying the handle does not cancel the call.
  virtual std::unique_ptr<Timer> callAt(time_point at, std::function<void()> fn) = 0;

  std::unique_ptr<Timer> callAfter(duration delay, std::function<void()> fn) {
    return callAt(now() + delay, std::move(fn));
  }
};

// The steady clock, with its timers run by whichever threads run `io`.
std::shared_ptr<Clock> steadyClockOn(boost::asio::io_context& io);

// A clock that moves only when told: for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(24));
  ~ManualClock() override;

  [[nodiscard]] time_point now() const override;
  std::unique_ptr<Timer> callAt(time_point at, std::function<void()> fn) override;

  // Moves time forward by `by`, running on this thread, in time order, every call that comes
  // due on the way (calls armed meanwhile included), each with now() at its due time.
  void advance(duration by);
  // Runs every call already due without moving time.
  void runDue() { advance(duration::zero()); }
  // Calls armed and neither run nor cancelled.
  [[nodiscard]] std::size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talvane
