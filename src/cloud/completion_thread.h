// One thread driving a gRPC completion queue for every standing stream of the process. Each
// operation a stream starts on the queue carries an Op as its tag; the thread runs the Op's
// done(ok) when the operation completes. Sharing one thread keeps a busy relay from paying a
// thread wake-up for every message on every stream: the thread that hears of a received message
// or a finished write is the one that acts on it, and writes from any thread are started here.
//
// What runs on the thread must not block: it is every stream's reader and writer.
//
// The thread lives while anyone holds it: streams take it with shared() when they open and let
// go when they are destroyed, after their call has ended. It is joined by whoever lets go last,
// which must not be the thread itself (no Op destroys the last stream).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <grpcpp/completion_queue.h>

#include "core/clock.h"

namespace talvane::cloud {

class CompletionThread {
  struct Private {};

 public:
  // An operation's continuation; the tag of an operation started on queue().
  struct Op {
    std::function<void(bool ok)> done;
  };

  // The process's thread, started by the first caller since the last one let go.
  static std::shared_ptr<CompletionThread> shared();

  explicit CompletionThread(Private);
  ~CompletionThread();  // shuts the queue down and joins; every operation must have completed
  CompletionThread(const CompletionThread&) = delete;
  CompletionThread& operator=(const CompletionThread&) = delete;

  [[nodiscard]] grpc::CompletionQueue* queue() { return &queue_; }
  // True on the thread itself, where waiting for an operation would wait for ever.
  [[nodiscard]] bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  grpc::CompletionQueue queue_;
  std::thread thread_;
};

// The steady clock with its timers run on the completion thread: for streams and managers
// built without a clock of the agent's (tools, tests), so that their keep-alives and time
// limits need no thread of their own. What a timer runs must not block. Timers still armed
// when the clock goes are cancelled then, so none outlives the thread it fires on.
std::shared_ptr<Clock> completionThreadClock();

}  // namespace talvane::cloud
