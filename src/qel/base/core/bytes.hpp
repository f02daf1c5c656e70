#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qel {

using ByteSpan = std::span<const uint8_t>;
using MutableByteSpan = std::span<uint8_t>;
using Bytes = std::vector<uint8_t>;

// A read-only view into a shared allocation. Copies share the owner, so a view can travel to
// other threads without copying the bytes; the allocation lives until the last view goes.
class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of `bytes` and views all of it.
  explicit SharedBytes(Bytes bytes) {
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    view_ = ByteSpan(*owned);
    owner_ = std::move(owned);
  }
  // A view of `view`, which must lie inside the allocation that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, ByteSpan view)
      : owner_(std::move(owner)), view_(view) {}

  ByteSpan span() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  // The bytes [offset, offset + count) of this view, sharing the same owner.
  SharedBytes Sub(size_t offset, size_t count) const {
    return SharedBytes(owner_, view_.subspan(offset, count));
  }

 private:
  std::shared_ptr<const void> owner_;
  ByteSpan view_;
};

}  // namespace qel
