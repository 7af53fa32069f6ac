// Owns short background tasks started with spawn() and joins them all on destruction, so no
// task outlives the objects it uses.
//
// Tasks run on threads the group keeps for reuse: a thread that finishes a task waits a
// while for the next one before it ends, so a burst of short tasks (one per received
// request, say) does not pay for creating and tearing down a thread each time. There is no
// cap unless one is given: then tasks beyond it wait in order for a thread to come free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvane {

struct TaskGroupOptions {
  std::string name;  // given to the group's threads
  int maxThreads = 0;  // 0: no cap
  std::chrono::milliseconds keepIdle{std::chrono::seconds(10)};
};

class TaskGroup {
 public:
  explicit TaskGroup(std::chrono::milliseconds keepIdle = std::chrono::seconds(10)) : options_{.keepIdle = keepIdle} {}
  explicit TaskGroup(TaskGroupOptions options) : options_(std::move(options)) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of the group: at once, or (with a cap) once a thread is free.
  void spawn(std::function<void()> fn);
  // Waits until every task started so far, and every task they started, has finished.
  void wait();
  // The same with a limit: false when tasks were still running when it passed.
  bool waitFor(std::chrono::milliseconds limit);

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;  // told when spawn hands this idle worker a task
    bool handed = false;           // a task was handed over (or the group is going away)
    bool done = false;
  };
  void work(Worker& self);
  void reapLocked(std::list<Worker>& finished);

  const TaskGroupOptions options_;
  std::mutex mutex_;
  std::condition_variable allDone_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;  // list nodes never move, so a worker may refer to its own entry
  // Idle workers, the most recently idle last. A task goes to the last one, so under a steady
  // trickle of tasks the same few threads serve it and the others reach their idle limit.
  std::vector<Worker*> idle_;
  int live_ = 0;      // workers not yet ended
  int promised_ = 0;  // workers that will look at the queue before they wait again
  int busy_ = 0;      // tasks running
  bool stopping_ = false;
};

}  // namespace talvane
