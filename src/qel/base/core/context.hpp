#pragma once

#include <functional>
#include <optional>
#include <stop_token>

namespace qel {

// A cancellation signal that operations watch. Cheap to copy; copies observe the same source.
// A default-constructed Context is never cancelled. Safe to use from any thread.
class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  // True once the owning CancelSource (or one of its ancestors) was cancelled.
  bool Done() const { return token_.stop_requested(); }
  // For waits: std::condition_variable_any::wait(lock, token, pred) wakes on cancellation.
  const std::stop_token& token() const { return token_; }

 private:
  std::stop_token token_;
};

// Owns a cancellation signal. A source derived from a parent context is cancelled together with
// the parent; cancelling the child never cancels the parent. Cancel() may be called from any
// thread, any number of times. Not movable: the parent's callback points at this object.
class CancelSource {
 public:
  CancelSource() = default;
  explicit CancelSource(const Context& parent);
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  Context context() const { return Context(source_.get_token()); }
  void Cancel() { source_.request_stop(); }
  bool Done() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  // Declared after source_ so it is destroyed (unregistered) first.
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace qel
