/*
 * Drives a gRPC completion queue from one shared thread, and builds a clock on top whose timers
 * are alarms on that queue. callAt() arms an alarm with an Op as its tag; when it completes, the
 * thread calls fire(), which takes it off the registry and runs the callback unless it was
 * cancelled. Where both locks are held, the registry's is taken before the alarm's own.
 */
#include "cloud/completion_thread.h"

#include <mutex>
#include <set>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>

#include "core/thread_name.h"

namespace talvane::cloud {

std::shared_ptr<CompletionThread> CompletionThread::shared() {
  static std::mutex mu;
  // Weak, so that this static does not keep the thread alive: once the last holder has let go,
  // lock() gives null and the next caller starts a new thread.
  static std::weak_ptr<CompletionThread> current;
  std::lock_guard lock(mu);
  auto thread = current.lock();
  if (!thread) {
    thread = std::make_shared<CompletionThread>(Private{});
    current = thread;
  }
  return thread;
}

CompletionThread::CompletionThread(Private) {
  thread_ = std::thread([this] {
    nameThisThread("grpc-cq");
    void* tag = nullptr;
    // Next() returns false only when the queue has been shut down and drained, which ends the
    // loop. ok belongs to the single operation (false for a cancelled alarm) and is left to its Op
    // to judge.
    bool ok = false;
    while (queue_.Next(&tag, &ok)) static_cast<Op*>(tag)->done(ok);
  });
}

CompletionThread::~CompletionThread() {
  // Has to come before the join: without it the thread would stay blocked in Next() and join()
  // would not return.
  queue_.Shutdown();
  thread_.join();
}

namespace {

class AlarmClock final : public Clock {
 public:
  AlarmClock() : thread_(CompletionThread::shared()), registry_(std::make_shared<Registry>()) {}
  ~AlarmClock() override {
    // An alarm the queue still holds completes, cancelled, before the thread can end: the queue
    // drains every operation first.
    std::lock_guard lock(registry_->mu);
    // The raw pointers hold while the registry is locked, because fire() must take this lock to
    // remove its entry before the alarm's last reference can go.
    for (Armed* armed : registry_->pending) cancelArmed(*armed);
  }

  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> callAt(time_point at, std::function<void()> fn) override {
    auto armed = std::make_shared<Armed>();
    armed->fn = std::move(fn);
    armed->registry = registry_;
    armed->op.done = [raw = armed.get()](bool ok) { raw->fire(ok); };
    armed->self = armed;  // until the alarm has completed
    // A time already past becomes a zero wait, so its callback still runs on the completion thread
    // and not inside callAt().
    const auto wait = std::max(at - now(), duration::zero());
    const gpr_timespec deadline = gpr_time_add(
        gpr_now(GPR_CLOCK_MONOTONIC),
        gpr_time_from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count(), GPR_TIMESPAN));
    {
      // The alarm may complete on the other thread as soon as it is set. Holding the registry lock
      // across both steps makes fire() wait, so its erase cannot run before the insert and leave a
      // stale pointer behind.
      std::lock_guard lock(registry_->mu);
      registry_->pending.insert(armed.get());
      std::lock_guard armedLock(armed->mu);
      armed->alarm.Set(thread_->queue(), deadline, &armed->op);
    }
    return std::make_unique<Handle>(armed);
  }

 private:
  struct Armed;
  // The alarms not yet completed; shared with them so that a completing alarm never needs the
  // clock itself (whose last owner might then let go on the completion thread).
  struct Registry {
    std::mutex mu;
    std::set<Armed*> pending;
  };

  struct Armed {
    std::mutex mu;  // orders cancel() against the call's start
    grpc::Alarm alarm;
    CompletionThread::Op op;
    std::function<void()> fn;
    std::shared_ptr<Registry> registry;
    std::shared_ptr<Armed> self;
    bool cancelled = false;
    bool running = false;

    void fire(bool ok) {
      // Ends the alarm's ownership of itself; the local reference keeps it alive until fn has
      // returned.
      auto keep = std::move(self);
      {
        std::lock_guard lock(registry->mu);
        registry->pending.erase(this);
      }
      {
        std::lock_guard lock(mu);
        // Both are tested because cancel() can arrive after the alarm has expired, when ok is
        // already true. The lock is released before fn runs, so fn may cancel its own timer
        // without deadlock.
        if (!ok || cancelled) return;
        running = true;
      }
      fn();
    }
  };

  // Does not wait for a callback: once running is set it returns at once and the call goes on to
  // its end.
  static void cancelArmed(Armed& armed) {
    std::lock_guard lock(armed.mu);
    if (armed.cancelled || armed.running) return;
    armed.cancelled = true;
    armed.alarm.Cancel();
  }

  // Dropping the handle without cancel() leaves the alarm armed, since the alarm holds itself
  // through self.
  struct Handle final : Timer {
    explicit Handle(std::shared_ptr<Armed> armed) : armed(std::move(armed)) {}
    void cancel() override { cancelArmed(*armed); }
    std::shared_ptr<Armed> armed;
  };

  const std::shared_ptr<CompletionThread> thread_;
  const std::shared_ptr<Registry> registry_;
};

}  // namespace

std::shared_ptr<Clock> completionThreadClock() { return std::make_shared<AlarmClock>(); }

}  // namespace talvane::cloud
