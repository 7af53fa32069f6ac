// Periodic tasks in simulated time: first run after the delay, the rhythm kept across slow
// runs, runNow, period changes, and a stop that cancels the running body and drops the next
// tick. Also the manual clock's ordering, which every simulated-time test relies on.
#include "core/periodic_task.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/task_group.h"

namespace {

using namespace std::chrono_literals;
using talvane::Clock;
using talvane::Context;
using talvane::ManualClock;
using talvane::PeriodicTask;

TEST(ManualClock, RunsDueCallsInTimeOrderWithNowAtTheirTime) {
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->now();
  std::vector<std::pair<int, Clock::duration>> seen;
  auto note = [&](int id) { return [&, id] { seen.emplace_back(id, clock->now() - t0); }; };
  auto late = clock->callAfter(30s, note(3));
  auto early = clock->callAfter(10s, [&] {
    seen.emplace_back(1, clock->now() - t0);
    clock->callAfter(5s, note(2));  // armed while running, still due within this advance
  });
  auto cancelled = clock->callAfter(20s, note(99));
  cancelled->cancel();
  clock->advance(25s);
  EXPECT_EQ(seen, (std::vector<std::pair<int, Clock::duration>>{{1, 10s}, {2, 15s}}));
  EXPECT_EQ(clock->now() - t0, 25s);
  clock->advance(5s);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].first, 3);
  EXPECT_EQ(clock->pending(), 0u);
}

struct Recorder {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Clock::time_point t0 = clock->now();
  std::vector<Clock::duration> runs;
  PeriodicTask::Body body(Clock::duration takes = {}) {
    return [this, takes](const Context&) {
      runs.push_back(clock->now() - t0);
      // A run that takes time: simulated by moving the clock from inside it.
      if (takes > Clock::duration::zero()) clock->advance(takes);
    };
  }
};

TEST(PeriodicTask, FirstRunAfterItsDelayThenEveryPeriodSkippingMissedTicks) {
  struct Case {
    const char* name;
    Clock::duration firstDelay, period, runTakes, watch;
    std::vector<Clock::duration> expected;
  };
  const Case cases[] = {
      {"quick runs keep the period", 120s, 60s, 0s, 300s, {120s, 180s, 240s, 300s}},
      {"no delay runs at start", 0s, 100s, 0s, 250s, {0s, 100s, 200s}},
      // A run of 150 s misses one tick of 60 s: the next run is on the grid, not at once.
      {"overrunning runs skip ticks", 0s, 60s, 150s, 400s, {0s, 180s, 360s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    PeriodicTask task({.name = "test", .period = c.period, .firstDelay = c.firstDelay, .clock = r.clock},
                      r.body(c.runTakes));
    task.start();
    r.clock->advance(c.watch - (r.clock->now() - r.t0));
    EXPECT_EQ(r.runs, c.expected);
  }
}

TEST(PeriodicTask, RunNowAndNewPeriodsRestartTheRhythm) {
  Recorder r;
  PeriodicTask task({.name = "test", .period = 60s, .firstDelay = 60s, .clock = r.clock}, r.body());
  task.runNow();  // before start: ignored
  task.start();
  r.clock->advance(10s);
  task.runNow();
  r.clock->runDue();
  task.setPeriod(30s);  // the tick armed after the run above keeps its time (70 s)
  r.clock->advance(100s);
  EXPECT_EQ(r.runs, (std::vector<Clock::duration>{10s, 70s, 100s}));
  EXPECT_EQ(task.runs(), 3u);
}

TEST(PeriodicTask, StopCancelsTheRunningBodyAndDropsTheNextTick) {
  auto clock = std::make_shared<ManualClock>();
  talvane::TaskGroup pool;
  std::atomic<bool> entered{false}, sawCancel{false};
  std::atomic<int> runs{0};
  PeriodicTask task({.name = "blocking", .period = 10s, .clock = clock,
                     .runOn = [&](std::function<void()> run) { pool.spawn(std::move(run)); }},
                    [&](const Context& ctx) {
                      ++runs;
                      entered = true;
                      while (!ctx.cancelled()) std::this_thread::sleep_for(1ms);
                      sawCancel = true;
                    });
  task.start();
  clock->runDue();
  while (!entered) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(task.stop());
  EXPECT_TRUE(sawCancel);
  clock->advance(100s);
  pool.wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(PeriodicTask, StopGivesUpOnABodyThatIgnoresCancellation) {
  auto clock = std::make_shared<ManualClock>();
  talvane::TaskGroup pool;
  std::atomic<bool> entered{false}, release{false};
  {
    PeriodicTask task({.name = "stubborn", .period = 10s, .clock = clock,
                       .runOn = [&](std::function<void()> run) { pool.spawn(std::move(run)); },
                       .stopLimit = 20ms},
                      [&](const Context&) {
                        entered = true;
                        while (!release) std::this_thread::sleep_for(1ms);
                      });
    task.start();
    clock->runDue();
    while (!entered) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(task.stop());
  }
  release = true;  // the run outlives its task and ends without touching it
  pool.wait();
}

TEST(PeriodicTask, RunsOnTheSteadyClockOfAnIoContext) {
  boost::asio::io_context io;
  auto clock = talvane::steadyClockOn(io);
  std::atomic<int> runs{0};
  PeriodicTask task({.name = "real", .period = 1ms, .clock = clock}, [&](const Context&) {
    if (++runs == 3) io.stop();
  });
  task.start();
  io.run_for(10s);  // bounded: ends as soon as the third run stops the loop
  EXPECT_EQ(runs.load(), 3);
  task.stop();
}

}  // namespace
