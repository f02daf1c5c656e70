#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "qel/base/core/context.hpp"

namespace qel {

// A queue between threads.
//
// Capacity 0 is the unbuffered hand-over: Send returns only once a receiver has taken the item.
// Capacity n > 0 buffers up to n items; Send returns as soon as the item is queued.
// Every wait also ends when the given context is cancelled. Safe for any number of concurrent
// senders and receivers. Items are received in the order they were sent.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands `item` over. Returns true when it was taken (unbuffered) or queued (buffered); false,
  // with the item dropped, when `ctx` was cancelled first or the channel is closed.
  bool Send(T item, const Context& ctx) {
    std::unique_lock lock(mu_);
    // At most `capacity` items wait in the queue; unbuffered channels hold one in-flight item.
    size_t limit = capacity_ == 0 ? 1 : capacity_;
    if (!room_.wait(lock, ctx.token(), [&] { return closed_ || items_.size() < limit; })) {
      return false;
    }
    if (closed_) {
      return false;
    }
    uint64_t seq = ++sent_;
    items_.push_back(std::move(item));
    // One item needs one receiver: waking them all would have every other worker of a pool run
    // only to find nothing and sleep again, a storm of context switches per hand-over. A woken
    // receiver whose wait is cancelled at that moment still takes the item (the wait reports
    // the condition, not the cancellation, when both hold), so the wake-up is never lost.
    ready_.notify_one();
    if (capacity_ > 0) {
      return true;
    }
    if (taken_cv_.wait(lock, ctx.token(), [&] { return taken_ >= seq; })) {
      return true;
    }
    // Cancelled while waiting: if no receiver took it yet, take the item back.
    if (taken_ < seq) {
      items_.pop_back();
      --sent_;
      room_.notify_one();
      return false;
    }
    return true;
  }

  // Takes the next item. Returns nothing once the channel is closed and drained, or when `ctx`
  // was cancelled first.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ready_.wait(lock, ctx.token(), [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    if (items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    room_.notify_one();
    if (capacity_ == 0) {
      taken_cv_.notify_all();
    }
    return item;
  }

  // No more items will be sent: receivers drain what is queued, then see the end. Senders waiting
  // for room fail; an unbuffered item already offered can still be taken. Idempotent.
  void Close() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  const size_t capacity_;
  // Guards everything below; never held while a caller's code runs.
  std::mutex mu_;
  std::condition_variable_any ready_;     // receivers: an item is queued, or closed
  std::condition_variable_any room_;      // senders: the queue has room, or closed
  std::condition_variable_any taken_cv_;  // unbuffered senders: their item was taken
  std::deque<T> items_;
  uint64_t sent_ = 0;   // sequence number of the last item queued
  uint64_t taken_ = 0;  // number of items taken by receivers
  bool closed_ = false;
};

}  // namespace qel
