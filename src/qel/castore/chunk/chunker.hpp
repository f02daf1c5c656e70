#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

namespace qel::castore {

// Number of trailing bytes the rolling hash covers.
inline constexpr size_t ChunkerWindowSize = 48;

// The rolling hash's value of each byte. Binding: must never change, or stored chunks stop
// matching.
extern const std::array<uint32_t, 256> hashTable;

// The divisor of the cut test for an average chunk size. Binding: chunk boundaries already stored
// by the services were computed with exactly this formula. Returns 0 when the formula gives no
// usable divisor (averages of about 9.3 MB and more), which NewChunker refuses.
uint32_t discriminatorFromAvg(uint64_t avg);

// The cut test `h % d == d - 1`, answered without a division. The reciprocal is precomputed once
// per divisor; the answer is exact for every 32-bit `h` and every divisor d >= 1.
class CutTest {
 public:
  explicit CutTest(uint32_t d)
      : d_(d),
        reciprocal_(UINT64_MAX / d + 1),
        all_ones_cut_(UINT32_MAX % d == d - 1),
        shift_(static_cast<uint32_t>(std::countr_zero(d))),
        inverse_(InverseOfOdd(d >> shift_)),
        bound_(UINT32_MAX / d) {}

  bool IsCut(uint32_t h) const {
    // h % d == d - 1  <=>  d divides h + 1. For n < 2^32, d divides n exactly when
    // n * ceil(2^64 / d) mod 2^64 < ceil(2^64 / d). Only h = 2^32 - 1 wraps n to 0 and needs the
    // precomputed answer.
    const uint32_t n = h + 1u;
    if (static_cast<uint64_t>(n) * reciprocal_ <= reciprocal_ - 1) {
      return n != 0 || all_ones_cut_;
    }
    return false;
  }

  uint32_t divisor() const { return d_; }

  // The same test in 32-bit arithmetic, which vector registers do sixteen lanes at a time:
  // with d = 2^shift * odd, d divides n exactly when rotr(n * odd^-1 mod 2^32, shift) <= bound,
  // for every n, n = 0 included; so h = 2^32 - 1 (n = 0) is a cut only when all_ones_cut().
  uint32_t shift() const { return shift_; }
  uint32_t inverse() const { return inverse_; }
  uint32_t bound() const { return bound_; }
  bool all_ones_cut() const { return all_ones_cut_; }

 private:
  // The inverse of an odd a modulo 2^32 by Newton's iteration: a is its own inverse modulo 8,
  // and each step doubles the number of correct low bits.
  static constexpr uint32_t InverseOfOdd(uint32_t a) {
    uint32_t x = a;
    for (int i = 0; i < 4; ++i) {
      x *= 2u - a * x;
    }
    return x;
  }

  uint32_t d_;
  uint64_t reciprocal_;
  bool all_ones_cut_;
  uint32_t shift_;
  uint32_t inverse_;
  uint32_t bound_;
};

// Recycles the chunker's buffers (defined with the chunker).
class ChunkBufferPool;

// One result of Chunker::Next.
struct ChunkerOutput {
  // Offset in the stream of the first byte of `data`.
  uint64_t start = 0;
  // The chunk's bytes, sharing ownership of the buffer they lie in. Empty with no error: the
  // stream is exhausted.
  SharedBytes data;
  // A read failure of the source. `data` then holds everything that was buffered (possibly more
  // than the maximum size); callers treat the stream as failed.
  std::optional<Error> error;
};

// Cuts a byte stream into content-defined chunks: a cut is made where a rolling hash over the
// last ChunkerWindowSize bytes passes the cut test, so equal content is cut alike wherever it lies
// in the stream. The hash table, the window, the discriminator and the cut rule are binding to the
// bit: stored chunk identities depend on them.
//
// A plain value: copying it copies the position in the stream; the copy that calls Next is the
// one that advances. Driven by one thread at a time. The source is not owned and must outlive
// every copy that is still advanced.
class Chunker {
 public:
  // Returns the next chunk and its offset. With min < max every chunk is min + 1 to max bytes
  // long, except the last of the stream (which may be shorter) and one returned with a read
  // error (which may be longer). After the last chunk every call returns empty data, no error and
  // the stream's total length as `start`. Returned bytes stay valid and unchanged while any
  // holder keeps them, also across later calls, and may be read by other threads concurrently
  // with further calls. Blocks while the source blocks.
  ChunkerOutput Next();

  uint64_t Min() const { return min_; }
  uint64_t Avg() const { return avg_; }
  uint64_t Max() const { return max_; }

 private:
  friend Result<Chunker> NewChunker(ByteSource& r, uint64_t min, uint64_t avg, uint64_t max);
  Chunker(ByteSource& r, uint64_t min, uint64_t avg, uint64_t max, uint32_t discriminator);

  // Tops the buffer up from the source into a fresh allocation; returns the read error, if any.
  std::optional<Error> fillBuffer();
  // Hands out the first n buffered bytes and advances past them.
  ChunkerOutput split(size_t n, std::optional<Error> error);

  ByteSource* r_;
  uint64_t min_;
  uint64_t avg_;
  uint64_t max_;
  // Offset in the stream of the first byte of buf_.
  uint64_t start_ = 0;
  // Bytes read but not yet returned: a view into the newest buffer allocation.
  SharedBytes buf_;
  bool hitEOF_ = false;
  // Where refills take their buffers from; shared by copies and by the chunks handed out.
  std::shared_ptr<ChunkBufferPool> buffers_;
  CutTest hDiscriminator_;
  // The rolling hash and its window need no fields: a chunk is always cut within one Next call,
  // the hash restarts at every cut, and the window is the 48 bytes before the current position
  // in buf_.
};

// A chunker over r with the given sizes in bytes. Nothing is read yet. Fails, checked in this
// order, with "min chunk size too small, must be over 48", "min chunk size must not be greater
// than max", "min chunk size must not be greater than avg", "avg chunk size must not be greater
// than max", and, for averages whose cut test has no usable divisor, "avg chunk size too large".
// Equal sizes are accepted; with min == max most chunks are max + 1 bytes long.
Result<Chunker> NewChunker(ByteSource& r, uint64_t min, uint64_t avg, uint64_t max);

}  // namespace qel::castore
