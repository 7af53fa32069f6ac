// One cancellation concept for threads and coroutines: a Context combines a stop source, an
// optional deadline and a parent. Cancelling a parent cancels every child; a child never
// cancels its parent. Contexts are cheap shared handles and safe to copy across threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace talvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();

  // A cancellable child of this context.
  [[nodiscard]] Context withCancel() const;
  // A child that is also cancelled when the deadline passes (checked by callers through
  // deadline()/expired(), and enforced by the I/O layers that take a Context).
  [[nodiscard]] Context withTimeout(Clock::duration timeout) const;
  [[nodiscard]] Context withDeadline(Clock::time_point deadline) const;

  void cancel() const;
  [[nodiscard]] bool cancelled() const;  // cancelled explicitly or through a parent
  [[nodiscard]] bool expired() const;    // cancelled, or past its deadline
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one; zero once it passed).
  [[nodiscard]] std::optional<Clock::duration> remaining() const;
  [[nodiscard]] std::stop_token token() const;

  // Runs fn once when the context is cancelled (at once if it already is). The callback is
  // dropped when the returned handle is destroyed.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace talvane
