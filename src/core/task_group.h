// Owns short background tasks started with spawn() and joins them all on destruction, so no
// task outlives the objects it uses.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace talvane {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. Finished threads are reaped on the next spawn.
  void spawn(std::function<void()> fn);
  // Waits for every task started so far.
  void wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace talvane
