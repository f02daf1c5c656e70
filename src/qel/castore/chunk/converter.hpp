#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/chunk/compress.hpp"

namespace qel::castore {

// One step between a chunk's plain bytes and its storage form. Implementations are immutable
// and safe to call from any number of threads at once.
class Converter {
 public:
  virtual ~Converter() = default;
  // The storage form of plain (or partly converted) bytes b.
  virtual Result<SharedBytes> toStorage(const SharedBytes& b) const = 0;
  // The inverse of toStorage; fails on bytes it cannot decode.
  virtual Result<SharedBytes> fromStorage(const SharedBytes& b) const = 0;
};

// Zstandard compression: toStorage is Compress, fromStorage is Decompress bounded by
// max_plain_size.
class Compressor final : public Converter {
 public:
  explicit Compressor(size_t max_plain_size = kMaxDecompressedSize)
      : max_plain_size_(max_plain_size) {}
  Result<SharedBytes> toStorage(const SharedBytes& b) const override;
  Result<SharedBytes> fromStorage(const SharedBytes& b) const override;

 private:
  size_t max_plain_size_;
};

// An ordered list of converters. toStorage applies them first to last, fromStorage last to
// first, each feeding the next; the first failure ends the conversion and is returned. An empty
// list returns its input unchanged (sharing it, not copying it). A plain value, cheap to copy;
// the converters themselves are shared.
class Converters {
 public:
  Converters() = default;
  Converters(std::initializer_list<std::shared_ptr<const Converter>> list) : list_(list) {}
  explicit Converters(std::vector<std::shared_ptr<const Converter>> list)
      : list_(std::move(list)) {}

  Result<SharedBytes> toStorage(const SharedBytes& b) const;
  Result<SharedBytes> fromStorage(const SharedBytes& b) const;

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::shared_ptr<const Converter>> list_;
};

// The list of a compressed store: Compressor alone, with the default bound. Shares one
// Compressor between all callers.
Converters CompressedConverters();

}  // namespace qel::castore
