/*
 * Each cycle goes from a timer to tick(), on to runOnce() directly or through runOn, and ends in
 * finish(), which arms the next timer. Arming only after a run ends, together with the running
 * flag, keeps runs from overlapping. The mutex guards the schedule and is released while the body
 * executes, so the body may call back into the task.
 */
#include "core/periodic_task.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace talvane {

struct PeriodicTask::State : std::enable_shared_from_this<State> {
  State(PeriodicTaskOptions o, Body b) : options(std::move(o)), body(std::move(b)), ctx(options.parent.withCancel()) {}

  PeriodicTaskOptions options;
  Body body;
  Context ctx;

  mutable std::mutex mu;
  std::condition_variable idle;
  Clock::duration period = options.period;
  Clock::time_point due{};  // the tick armed (or running)
  std::unique_ptr<Clock::Timer> timer;
  bool started = false;
  bool stopped = false;
  bool running = false;
  bool again = false;  // runNow() while running
  std::uint64_t runs = 0;
  // A callback already on its way when its timer is replaced carries an older number, and tick()
  // drops it.
  std::uint64_t armed = 0;  // which arming the live timer belongs to
  std::thread::id runner;   // the thread of the run in progress

  // mu held.
  void armLocked(Clock::time_point at) {
    due = at;
    if (timer) timer->cancel();
    // The weak reference means an armed timer does not keep the State alive; a late tick then does
    // nothing.
    timer = options.clock->callAt(at, [weak = weak_from_this(), arming = ++armed] {
      if (auto self = weak.lock()) self->tick(arming);
    });
  }

  void tick(std::uint64_t arming) {
    {
      std::lock_guard lock(mu);
      if (stopped || running || arming != armed) return;
      running = true;
      ++runs;
    }
    // The run owns the State, so it can finish even after stop() gave up waiting and the
    // PeriodicTask was destroyed.
    auto run = [self = shared_from_this()] { self->runOnce(); };
    if (options.runOn) {
      try {
        options.runOn(run);
      } catch (const std::exception& e) {
        log::info("⚠️ {}: could not start a run: {}", options.name, e.what());
        // Clears running and arms the next tick; otherwise later ticks would be dropped and stop()
        // would wait out its limit.
        finish();
      }
    } else {
      run();
    }
  }

  void runOnce() {
    {
      std::lock_guard lock(mu);
      // Lets stop() recognise a call made from inside the body.
      runner = std::this_thread::get_id();
    }
    try {
      body(ctx);
    } catch (const std::exception& e) {
      log::info("⚠️ {}: run failed: {}", options.name, e.what());
    }
    finish();
  }

  void finish() {
    std::lock_guard lock(mu);
    running = false;
    runner = {};
    // Comes before the stopped check, because a waiting stop() has set that flag and needs this
    // wake-up.
    idle.notify_all();
    if (stopped) return;
    const auto now = options.clock->now();
    if (again) {
      again = false;
      armLocked(now);
      return;
    }
    // Keep the rhythm: the next tick after now on the grid that started at `due`.
    auto next = due + period;
    // With a period of 10 s, due at 0 and a run ending at 25, next is 10 and gains (15 / 10 + 1) *
    // 10 = 20, giving 30. A zero period skips the division and is due again at once.
    if (next <= now && period > Clock::duration::zero()) next += ((now - next) / period + 1) * period;
    armLocked(next);
  }
};

PeriodicTask::PeriodicTask(PeriodicTaskOptions options, Body body)
    : state_(std::make_shared<State>(std::move(options), std::move(body))) {}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::start() {
  std::lock_guard lock(state_->mu);
  if (state_->started || state_->stopped) return;
  state_->started = true;
  state_->armLocked(state_->options.clock->now() + state_->options.firstDelay);
}

bool PeriodicTask::stop() {
  auto& s = *state_;
  // Cancelling runs the registered stop callbacks on this thread, so it is done before taking mu.
  s.ctx.cancel();
  std::unique_lock lock(s.mu);
  s.stopped = true;
  if (s.timer) {
    s.timer->cancel();
    s.timer.reset();
  }
  // Waiting here would make the run wait for itself until the limit.
  if (s.runner == std::this_thread::get_id()) return true;  // stopped by its own run
  if (s.idle.wait_for(lock, s.options.stopLimit, [&] { return !s.running; })) return true;
  log::info("⚠️ {} did not stop within {} ms; it ends on its own", s.options.name, s.options.stopLimit.count());
  return false;
}

void PeriodicTask::setPeriod(Clock::duration period) {
  std::lock_guard lock(state_->mu);
  state_->period = period;
}

void PeriodicTask::runNow() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopped || !s.started) return;
  if (s.running) {
    // Several calls during one run merge into a single extra run.
    s.again = true;
    return;
  }
  // Replaces the pending tick and moves `due` to now, which restarts the grid.
  s.armLocked(s.options.clock->now());
}

// Needs no lock, as the name does not change after construction.
const std::string& PeriodicTask::name() const { return state_->options.name; }

std::uint64_t PeriodicTask::runs() const {
  std::lock_guard lock(state_->mu);
  return state_->runs;
}

}  // namespace talvane
