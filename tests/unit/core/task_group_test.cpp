// Background tasks: every task runs, wait() covers tasks started by tasks, many tasks run at
// once (none waits for another to finish), and threads are reused across bursts.
#include "core/task_group.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using talvane::TaskGroup;

TEST(TaskGroup, WaitCoversTasksStartedByTasks) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    group.spawn([&] {
      ++ran;
      group.spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    });
  }
  group.wait();
  EXPECT_EQ(ran.load(), 40);
}

TEST(TaskGroup, EveryTaskStartsAtOnceEvenWhenOthersBlock) {
  // 32 tasks that each wait for all the others: this completes only if all run concurrently.
  TaskGroup group;
  std::latch everyone(32);
  std::atomic<int> through{0};
  for (int i = 0; i < 32; ++i) {
    group.spawn([&] {
      everyone.arrive_and_wait();
      ++through;
    });
  }
  group.wait();
  EXPECT_EQ(through.load(), 32);
}

TEST(TaskGroup, BurstsReuseTheirThreads) {
  TaskGroup group;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 4; ++i) {
      group.spawn([&] {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      });
    }
    group.wait();
  }
  // Without reuse every one of the 80 tasks would have had a thread of its own.
  EXPECT_LE(threads.size(), 8u);
}

TEST(TaskGroup, ATrickleAfterABurstKeepsToOneThreadSoTheOthersCanEnd) {
  TaskGroup group;
  std::latch together(4);
  for (int i = 0; i < 4; ++i) group.spawn([&] { together.arrive_and_wait(); });
  group.wait();  // four threads are idle now
  std::set<std::thread::id> trickle;
  for (int i = 0; i < 20; ++i) {
    group.spawn([&] { trickle.insert(std::this_thread::get_id()); });
    group.wait();
  }
  // Handing each task to a different idle thread would keep all four from ever idling long
  // enough to end.
  EXPECT_EQ(trickle.size(), 1u);
}

TEST(TaskGroup, ACapMakesLaterTasksWaitInOrder) {
  TaskGroup group({.name = "capped", .maxThreads = 2});
  std::mutex mu;
  int running = 0, most = 0;
  std::vector<int> order;
  for (int i = 0; i < 12; ++i) {
    group.spawn([&, i] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
        order.push_back(i);
      }
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      --running;
    });
  }
  group.wait();
  EXPECT_EQ(most, 2);
  ASSERT_EQ(order.size(), 12u);
  // Two threads take the queue front to back: no task starts more than one place early.
  for (int i = 0; i < 12; ++i) EXPECT_LE(std::abs(order[i] - i), 1) << i;
}

TEST(TaskGroup, DestructionWaitsForRunningTasksAndIdleThreadsEnd) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group(1ms);
    group.spawn([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
