/*
 * Carries chunk bytes to their storage form and back, passing each converter's result to the next,
 * with zstd as the converter implemented here.
 */
#include "qel/castore/chunk/converter.hpp"

namespace qel::castore {

Result<SharedBytes> Compressor::toStorage(const SharedBytes& b) const { return Compress(b.span()); }

Result<SharedBytes> Compressor::fromStorage(const SharedBytes& b) const {
  return Decompress(b.span(), max_plain_size_);
}

Result<SharedBytes> Converters::toStorage(const SharedBytes& b) const {
  SharedBytes out = b;
  for (const auto& converter : list_) {
    QEL_TRY_ASSIGN(out, converter->toStorage(out));
  }
  return out;
}

// Stored bytes B(A(x)) must lose B before A can read them, hence the reverse walk.
Result<SharedBytes> Converters::fromStorage(const SharedBytes& b) const {
  SharedBytes out = b;
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    QEL_TRY_ASSIGN(out, (*it)->fromStorage(out));
  }
  return out;
}

Converters CompressedConverters() {
  static const auto compressor = std::make_shared<const Compressor>();
  return Converters{compressor};
}

}  // namespace qel::castore
