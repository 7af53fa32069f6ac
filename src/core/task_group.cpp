#include "core/task_group.h"

namespace talvane {

void TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    // List nodes never move in memory, so the task may refer to its own entry.
    Task& task = tasks_.emplace_back();
    task.thread = std::thread([this, &task, fn = std::move(fn)] {
      fn();
      std::lock_guard inner(mutex_);
      task.done = true;
    });
  }
  for (auto& t : finished) t.thread.join();  // they only have their last instructions left
}

void TaskGroup::wait() {
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      all.splice(all.end(), tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

}  // namespace talvane
