// Owns short background tasks started with spawn() and joins them all on destruction, so no
// task outlives the objects it uses.
//
// Tasks run on threads the group keeps for reuse: a thread that finishes a task waits a
// while for the next one before it ends, so a burst of short tasks (one per received
// request, say) does not pay for creating and tearing down a thread each time. There is no
// cap: every task starts at once, on an idle thread or a new one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace talvane {

class TaskGroup {
 public:
  explicit TaskGroup(std::chrono::milliseconds keepIdle = std::chrono::seconds(10)) : keepIdle_(keepIdle) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of the group, at once.
  void spawn(std::function<void()> fn);
  // Waits until every task started so far, and every task they started, has finished.
  void wait();

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void work(Worker& self);
  void reapLocked(std::list<Worker>& finished);

  const std::chrono::milliseconds keepIdle_;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable allDone_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;  // list nodes never move, so a worker may refer to its own entry
  int idle_ = 0;               // workers waiting for a task
  int starting_ = 0;           // workers created but not yet looking at the queue
  int busy_ = 0;               // tasks running
  bool stopping_ = false;
};

}  // namespace talvane
