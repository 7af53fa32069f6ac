#include "core/task_group.h"

#include "core/thread_name.h"

namespace talvane {

TaskGroup::~TaskGroup() {
  wait();
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.splice(all.end(), workers_);
  }
  workReady_.notify_all();
  for (auto& w : all) w.thread.join();
}

void TaskGroup::reapLocked(std::list<Worker>& finished) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), workers_, it);
    it = next;
  }
}

void TaskGroup::spawn(std::function<void()> fn) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    reapLocked(finished);
    queue_.push_back(std::move(fn));
    // A worker still starting looks at the queue before it ever waits, so it counts as idle.
    const bool capped = options_.maxThreads > 0 && live_ >= options_.maxThreads;
    if (capped || idle_ + starting_ >= static_cast<int>(queue_.size())) {
      workReady_.notify_one();
    } else {
      ++starting_;
      ++live_;
      Worker& worker = workers_.emplace_back();
      worker.thread = std::thread([this, &worker] { work(worker); });
    }
  }
  for (auto& w : finished) w.thread.join();  // they only have their last instructions left
}

void TaskGroup::work(Worker& self) {
  if (!options_.name.empty()) nameThisThread(options_.name);
  std::unique_lock lock(mutex_);
  --starting_;
  while (true) {
    if (queue_.empty()) {
      ++idle_;
      const bool woken = workReady_.wait_for(lock, options_.keepIdle, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken || queue_.empty()) break;  // idle for too long, or the group is going away
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    fn();
    fn = nullptr;  // whatever the task captured is released before it counts as finished
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) allDone_.notify_all();
  }
  --live_;
  self.done = true;
}

bool TaskGroup::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return allDone_.wait_for(lock, limit, [&] { return busy_ == 0 && queue_.empty(); });
}

void TaskGroup::wait() {
  std::unique_lock lock(mutex_);
  allDone_.wait(lock, [&] { return busy_ == 0 && queue_.empty(); });
}

}  // namespace talvane
