#pragma once

#include <cstddef>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"

namespace qel::castore {

// Default bound on the plain size that Decompress produces: 16 MiB. Far above any chunk this
// program cuts (256 KiB at most) or other casync-style clients cut with their usual settings,
// and small enough that a hostile body cannot exhaust memory.
inline constexpr size_t kMaxDecompressedSize = size_t{16} << 20;

// The Zstandard compression of b: one frame at the default level, no dictionary, with the
// content size in its header. Fails only when zstd cannot allocate its working memory. Safe to
// call from any number of threads at once (one compression context per thread).
[[nodiscard]] Result<SharedBytes> Compress(ByteSpan b);

// The plain bytes of Zstandard data b: any valid data is accepted, with or without declared
// content sizes, as one frame or several concatenated ones (skippable frames included). Fails
// with "zstd: " and the decoder's message on invalid or truncated data, with "zstd: no frame in
// data" on empty input, and with "decompressed data exceeds the limit of <max_size> bytes" when
// the plain bytes would be longer than max_size; at most about max_size bytes are allocated
// whatever b claims. Safe to call from any number of threads at once
// (one decompression context per thread).
[[nodiscard]] Result<SharedBytes> Decompress(ByteSpan b, size_t max_size = kMaxDecompressedSize);

}  // namespace qel::castore
