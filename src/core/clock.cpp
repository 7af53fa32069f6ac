/*
 * Provides real and simulated time behind one interface: steady-clock calls run on the
 * io_context's threads, manual ones inside advance(). In both, the pending call is held apart from
 * its cancel handle, so dropping the handle leaves it armed. A mutex decides whether a call starts
 * or is cancelled, and is released before the callback runs, so the callback may arm or cancel
 * timers itself.
 */
#include "core/clock.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace talvane {

namespace asio = boost::asio;

namespace {

class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(asio::io_context& io) : io_(io) {}

  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> callAt(time_point at, std::function<void()> fn) override {
    auto armed = std::make_shared<Armed>(io_, at);
    // The handler's copy of armed keeps the timer alive until the wait completes, even if the
    // handle is gone.
    armed->timer.async_wait([armed, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (ec) return;
      std::unique_lock lock(armed->mu);
      // A cancel() may come after the timer expired but before this handler ran; ec is then clear
      // and only this flag stops the call.
      if (armed->cancelled) return;
      armed->running = true;
      lock.unlock();
      fn();
    });
    return std::make_unique<Handle>(armed);
  }

 private:
  struct Armed {
    Armed(asio::io_context& io, time_point at) : timer(io, at) {}
    asio::steady_timer timer;
    std::mutex mu;  // orders cancel() against the call's start
    bool cancelled = false;
    bool running = false;
  };
  struct Handle final : Timer {
    explicit Handle(std::shared_ptr<Armed> armed) : armed(std::move(armed)) {}
    void cancel() override {
      {
        std::lock_guard lock(armed->mu);
        // running is never reset, so a cancel() during or after fn returns here without waiting
        // for it.
        if (armed->cancelled || armed->running) return;
        armed->cancelled = true;
      }
      // The timer object belongs to the I/O threads; it is cancelled there, which frees its
      // wait at once instead of at the due time.
      asio::post(armed->timer.get_executor(), [a = armed] { a->timer.cancel(); });
    }
    std::shared_ptr<Armed> armed;
  };
  asio::io_context& io_;
};

}  // namespace

std::shared_ptr<Clock> steadyClockOn(asio::io_context& io) { return std::make_shared<SteadyClock>(io); }

struct ManualClock::State {
  mutable std::mutex mu;
  time_point now;
  std::uint64_t nextId = 0;
  // Due calls by time, then by the order they were armed.
  std::map<std::pair<time_point, std::uint64_t>, std::function<void()>> calls;
};

namespace {
struct ManualTimer final : Clock::Timer {
  ManualTimer(std::weak_ptr<void> state, std::function<void()> erase) : state(std::move(state)), erase(std::move(erase)) {}
  void cancel() override {
    if (state.lock()) erase();
  }
  std::weak_ptr<void> state;
  std::function<void()> erase;
};
}  // namespace

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Clock::Timer> ManualClock::callAt(time_point at, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  // The counter keeps keys unique, so calls armed for the same time each get an entry.
  const auto key = std::make_pair(at, state_->nextId++);
  state_->calls.emplace(key, std::move(fn));
  std::weak_ptr<State> weak = state_;
  return std::make_unique<ManualTimer>(state_, [weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->calls.erase(key);
    }
  });
}

void ManualClock::advance(duration by) {
  std::unique_lock lock(state_->mu);
  const time_point until = state_->now + by;
  while (!state_->calls.empty() && state_->calls.begin()->first.first <= until) {
    auto next = state_->calls.begin();
    // An overdue call runs without moving now backwards. From 0 with calls at 5 and 10, advance(7)
    // runs the first at 5 and ends at 7, the second still pending.
    if (next->first.first > state_->now) state_->now = next->first.first;
    auto fn = std::move(next->second);
    // Removed before unlocking, so a cancel() from inside fn finds no entry to erase.
    state_->calls.erase(next);
    lock.unlock();
    fn();
    lock.lock();
  }
  state_->now = until;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

}  // namespace talvane
