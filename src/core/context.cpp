/*
 * Derives contexts from one another and answers whether one is done. Cancellation lives in shared
 * nodes linked from child to parent, while the deadline and trace id are copied by value.
 */
#include "core/context.h"

namespace orvane {

Context Context::Background() { return Context(); }

Context Context::WithCancel() const {
  Context child = *this;
  // A fresh node linked upwards: cancelling the child leaves the parent's flag alone, while
  // Cancelled on the child still finds the parent's.
  child.node_ = std::make_shared<CancelNode>();
  child.node_->parent = node_;
  return child;
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context child = WithCancel();
  // Only an earlier deadline replaces the inherited one: with 10 s left, WithTimeout of 60 s still
  // leaves 10 s.
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::WithTrace(std::string trace_id) const {
  Context child = *this;
  child.trace_id_ = std::move(trace_id);
  return child;
}

Context Context::Detached() const {
  Context detached;
  detached.trace_id_ = trace_id_;
  return detached;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::Cancelled() const {
  for (auto* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled.load(std::memory_order_acquire)) return true;
  }
  return false;
}

bool Context::DeadlineExceeded() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

bool Context::Done() const { return Cancelled() || DeadlineExceeded(); }

std::string Context::Err() const {
  // Cancellation is reported first, even when the deadline has passed as well.
  if (Cancelled()) return "context canceled";
  if (DeadlineExceeded()) return "context deadline exceeded";
  return {};
}

void Context::Cancel() const {
  // A context without a node, as from Background or Detached, cannot be cancelled; the call does
  // nothing.
  if (node_) node_->cancelled.store(true, std::memory_order_release);
}

}  // namespace orvane
