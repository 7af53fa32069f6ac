/*
 * Cancellation travels down a tree of shared states: deriving a context registers a callback on
 * the parent's stop source that requests a stop on the child's. The child owns its parent, while
 * the callback holds the child weakly, so neither direction forms an ownership cycle. Deadlines
 * are fixed at derivation and tested when a caller asks; passing one does not trigger the stop
 * token.
 */
#include "core/context.h"

#include <algorithm>

namespace talvane {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Keeps intermediate contexts alive, so a cancel from a grandparent still arrives once their
  // handles are gone.
  std::shared_ptr<State> parent;
  // Propagates the parent's cancellation to this context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  std::weak_ptr<State> weak = child;
  // If the parent is already cancelled, the callback runs inside this constructor and the child
  // starts out cancelled.
  child->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->source.request_stop();
      }));
  return Context(std::move(child));
}

Context Context::withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  // A child can only shorten the limit: with 5 s left on the parent, asking for 10 s still gives 5
  // s.
  child.state_->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
  return child;
}

void Context::cancel() const { state_->source.request_stop(); }

bool Context::cancelled() const { return state_->source.stop_requested(); }

bool Context::expired() const {
  return cancelled() || (state_->deadline && Clock::now() >= *state_->deadline);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *state_->deadline - Clock::now());
}

std::stop_token Context::token() const { return state_->source.get_token(); }

Context::Registration Context::onCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(state_->source.get_token(), std::move(fn));
}

}  // namespace talvane
