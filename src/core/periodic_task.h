// A named piece of work that runs again and again: first after `firstDelay`, then every
// `period`, keeping its rhythm (a run that overruns skips the ticks it missed rather than
// running twice in a row). Runs never overlap. The owner starts it and stops it; stopping
// cancels the context the current run sees, drops the next tick, and waits a bounded time for
// a run in progress.
//
// Timers come from the injected Clock, so a test moves a ManualClock and the task runs at
// once, on the test's thread. Runs happen where `runOn` puts them: by default on the clock's
// own thread, which suits short work that does not block; blocking work (a sweep, a network
// round trip) goes to a pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"

namespace talvane {

struct PeriodicTaskOptions {
  std::string name;  // for log lines
  Clock::duration period{std::chrono::seconds(60)};
  Clock::duration firstDelay{};
  std::shared_ptr<Clock> clock;
  // Starts one run somewhere else (a pool's spawn); empty: runs it on the clock's thread.
  std::function<void(std::function<void()>)> runOn;
  // How long stop() waits for a run in progress.
  std::chrono::milliseconds stopLimit{std::chrono::seconds(10)};
  // Runs see a child of this context: cancelling it also ends the task.
  Context parent = Context::background();
};

class PeriodicTask {
 public:
  using Body = std::function<void(const Context&)>;

  PeriodicTask(PeriodicTaskOptions options, Body body);
  // Stops the task (see stop()).
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Arms the first run, `firstDelay` from now. Once only; a stopped task stays stopped.
  void start();
  // Cancels the running body's context and the next tick, then waits up to stopLimit for a run
  // in progress. True when no run is left; false (and a log line) when one overran the limit:
  // it will finish on its own, so its owner must outlive it or not be touched by it.
  bool stop();

  // The period from the next tick on (the tick already armed keeps its time).
  void setPeriod(Clock::duration period);
  // Runs as soon as possible: now if idle, right after the current run otherwise. The rhythm
  // starts again from that run.
  void runNow();

  [[nodiscard]] const std::string& name() const;
  // Runs started so far.
  [[nodiscard]] std::uint64_t runs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talvane
