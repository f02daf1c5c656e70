#pragma once

#include <algorithm>
#include <cstdint>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/format/index.hpp"

namespace qel::testing {

// Deterministic bytes that do not compress and cut into distinct chunks.
inline Bytes PseudoRandomBytes(size_t size, uint64_t seed) {
  Bytes out(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The index a chunk stream must produce for data: cut with the same chunker, hashed directly.
inline castore::Index ExpectedIndex(const Bytes& data, uint64_t min, uint64_t avg, uint64_t max) {
  castore::Index idx;
  SpanSource src(data);
  auto chunker = castore::NewChunker(src, min, avg, max);
  if (!chunker) {
    return idx;
  }
  for (;;) {
    auto out = chunker->Next();
    if (out.error || out.data.empty()) {
      break;
    }
    castore::IndexChunk c;
    c.ID = castore::Digest.Sum(out.data.span());
    c.Start = out.start;
    c.Size = out.data.size();
    idx.Chunks.push_back(c);
  }
  return idx;
}

// Reads `data` in pieces of at most 4 KiB, then fails with `err` instead of ending; counts reads.
class FailingSource : public ByteSource {
 public:
  FailingSource(const Bytes& data, Error err) : data_(data), err_(std::move(err)) {}
  Result<size_t> Read(MutableByteSpan buf) override {
    ++reads_;
    if (pos_ == data_.size()) {
      return Fail(err_);
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{4096}});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t reads() const { return reads_; }

 private:
  const Bytes& data_;
  Error err_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace qel::testing
