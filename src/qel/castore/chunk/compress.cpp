#include "qel/castore/chunk/compress.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace qel::castore {
namespace {

// Contexts are reused: creating one costs more than compressing a small chunk. They are kept in
// a pool shared by all threads and handed out last-in first-out rather than one per thread: a
// push runs many more workers than cores, each waiting on the network between chunks, and the
// context used most recently still has its tables in the processor's caches, while a worker's
// own one was usually pushed out by the others meanwhile. On two cores with ten workers this cut
// the client's CPU time for a push by about a sixth.
template <class Ctx, Ctx* (*Create)(), size_t (*Free)(Ctx*)>
class ContextPool {
 public:
  ContextPool() = default;
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;
  ~ContextPool() {
    for (Ctx* c : idle_) {
      Free(c);
    }
  }

  // A context for the caller's sole use until it is given back; null when none can be made.
  Ctx* Take() {
    {
      std::scoped_lock lock(mu_);
      if (!idle_.empty()) {
        Ctx* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return Create();
  }

  void Give(Ctx* c) {
    std::scoped_lock lock(mu_);
    idle_.push_back(c);
  }

 private:
  std::mutex mu_;
  std::vector<Ctx*> idle_;  // at most as many as were ever in use at once
};

// A context taken from `pool` for one call, given back when it goes out of scope.
template <class Pool>
class Borrowed {
 public:
  explicit Borrowed(Pool& pool) : pool_(pool), ctx_(pool.Take()) {}
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() {
    if (ctx_ != nullptr) {
      pool_.Give(ctx_);
    }
  }
  auto* get() const { return ctx_; }

 private:
  Pool& pool_;
  decltype(std::declval<Pool&>().Take()) ctx_;
};

using CCtxPool = ContextPool<ZSTD_CCtx, &ZSTD_createCCtx, &ZSTD_freeCCtx>;
using DCtxPool = ContextPool<ZSTD_DCtx, &ZSTD_createDCtx, &ZSTD_freeDCtx>;

CCtxPool& CompressionContexts() {
  static CCtxPool pool;
  return pool;
}

DCtxPool& DecompressionContexts() {
  static DCtxPool pool;
  return pool;
}

// An uninitialised buffer of n bytes (every byte handed out is written first), or null.
std::shared_ptr<uint8_t[]> Allocate(size_t n) {
  return std::shared_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
}

SharedBytes View(std::shared_ptr<uint8_t[]> memory, size_t n) {
  const uint8_t* base = memory.get();
  return SharedBytes(std::shared_ptr<const void>(std::move(memory), base), ByteSpan(base, n));
}

std::unexpected<Error> TooLarge(size_t max_size) {
  return Errorf("decompressed data exceeds the limit of {} bytes", max_size);
}

// The frames of some Zstandard data and the plain size they declare.
struct FrameScan {
  bool all_declared = true;  // every frame declares its content size
  uint64_t declared = 0;     // the sum of the declared sizes, saturated at UINT64_MAX
};

// Walks the frames of b without decoding them; fails with the decoder's message for the first
// frame that does not parse.
Result<FrameScan> ScanFrames(ByteSpan b) {
  FrameScan scan;
  while (!b.empty()) {
    const size_t n = ZSTD_findFrameCompressedSize(b.data(), b.size());
    if (ZSTD_isError(n)) {
      return Errorf("zstd: {}", ZSTD_getErrorName(n));
    }
    // A skippable frame declares 0.
    const unsigned long long size = ZSTD_getFrameContentSize(b.data(), n);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
      return Fail("zstd: invalid frame header");
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      scan.all_declared = false;
    } else if (size > UINT64_MAX - scan.declared) {
      scan.declared = UINT64_MAX;
    } else {
      scan.declared += size;
    }
    b = b.subspan(n);
  }
  return scan;
}

}  // namespace

Result<SharedBytes> Compress(ByteSpan b) {
  Borrowed borrowed(CompressionContexts());
  ZSTD_CCtx* ctx = borrowed.get();
  if (ctx == nullptr) {
    return Fail("zstd: cannot allocate a compression context");
  }
  // The bound, not the input size, is reserved: incompressible input grows a little, and a
  // too-small buffer would cost a second compression.
  const size_t capacity = ZSTD_compressBound(b.size());
  auto out = Allocate(capacity);
  if (!out) {
    return Errorf("zstd: cannot allocate {} bytes", capacity);
  }
  const size_t n =
      ZSTD_compressCCtx(ctx, out.get(), capacity, b.data(), b.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) {
    return Errorf("zstd: {}", ZSTD_getErrorName(n));
  }
  return View(std::move(out), n);
}

Result<SharedBytes> Decompress(ByteSpan b, size_t max_size) {
  if (b.empty()) {
    return Fail("zstd: no frame in data");
  }
  QEL_TRY_ASSIGN(const FrameScan scan, ScanFrames(b));
  if (scan.declared > max_size) {
    return TooLarge(max_size);
  }
  Borrowed borrowed(DecompressionContexts());
  ZSTD_DCtx* ctx = borrowed.get();
  if (ctx == nullptr) {
    return Fail("zstd: cannot allocate a decompression context");
  }
  // With every frame's size declared, exactly that is allocated and the decoder checks that each
  // frame delivers what it declared. Otherwise the output is decoded into a buffer of
  // max_size + 1 bytes, which the decoder never overruns, and only the decoded part is kept.
  // One-shot decoding writes straight into the output, so the decoder allocates no window of its
  // own whatever window size a frame asks for.
  const bool known = scan.all_declared;
  const size_t capacity =
      known ? static_cast<size_t>(scan.declared) : (max_size == SIZE_MAX ? max_size : max_size + 1);
  auto out = Allocate(capacity);
  if (!out) {
    return Errorf("zstd: cannot allocate {} bytes", capacity);
  }
  const size_t n = ZSTD_decompressDCtx(ctx, out.get(), capacity, b.data(), b.size());
  if (ZSTD_isError(n)) {
    if (!known && ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) {
      return TooLarge(max_size);
    }
    return Errorf("zstd: {}", ZSTD_getErrorName(n));
  }
  if (n > max_size) {
    return TooLarge(max_size);
  }
  if (known) {
    return View(std::move(out), n);
  }
  // Keep only what was decoded rather than pinning a buffer of the full limit.
  auto exact = Allocate(n);
  if (!exact) {
    return Errorf("zstd: cannot allocate {} bytes", n);
  }
  if (n > 0) {
    std::memcpy(exact.get(), out.get(), n);
  }
  return View(std::move(exact), n);
}

}  // namespace qel::castore
