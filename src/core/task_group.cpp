#include "core/task_group.h"

#include <algorithm>

#include "core/thread_name.h"

namespace talvane {

TaskGroup::~TaskGroup() {
  wait();
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) {
      w->handed = true;
      ++promised_;
      w->wake.notify_one();
    }
    idle_.clear();
    all.splice(all.end(), workers_);
  }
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
    if (promised_ >= static_cast<int>(queue_.size())) {
      // A worker already on its way to the queue takes it.
    } else if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->handed = true;
      ++promised_;
      w->wake.notify_one();
    } else if (options_.maxThreads <= 0 || live_ < options_.maxThreads) {
      ++promised_;
      ++live_;
      Worker& worker = workers_.emplace_back();
      worker.thread = std::thread([this, &worker] { work(worker); });
    }
    // Otherwise the cap is reached: the next worker to finish a task takes this one.
  }
  for (auto& w : finished) w.thread.join();  // they only have their last instructions left
}

void TaskGroup::work(Worker& self) {
  if (!options_.name.empty()) nameThisThread(options_.name);
  std::unique_lock lock(mutex_);
  --promised_;  // counted when the worker was made
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      self.handed = false;
      idle_.push_back(&self);
      self.wake.wait_for(lock, options_.keepIdle, [&] { return self.handed; });
      if (self.handed) {
        --promised_;  // spawn took the worker off the idle list
      } else {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        break;  // idle for too long
      }
      continue;  // the handed task may have gone to a worker that finished first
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
