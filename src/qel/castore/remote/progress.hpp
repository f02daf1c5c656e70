#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"

namespace qel::castore {

// Progress reporting of the extraction engine. Implemented by the command front end; a caller
// that has no bar holds a null pointer and makes no calls. Every operation may be called from any
// thread at any time.
class ProgressBar {
 public:
  virtual ~ProgressBar() = default;
  // Adds n to the current count; returns the new count.
  virtual int64_t Add(int64_t n) = 0;
  // Draws a last time and ends the line; only the first call has an effect.
  virtual void Finish() = 0;
  // Adds 1 to the current count; returns the new count.
  virtual int64_t Increment() = 0;
  virtual void Set(int64_t n) = 0;
  virtual void SetTotal(int64_t n) = 0;
  // Remembers the start time and count, draws once and then redraws periodically until Finish.
  virtual void Start() = 0;
  // Counts b.size() as progress; the bytes go nowhere. Never fails.
  virtual Result<size_t> Write(ByteSpan b) = 0;
};

// Running totals of one upload, for a progress line and a summary. The upload's threads add to
// them once per chunk with relaxed atomic adds; any thread may read them at any time, each counter
// on its own (the four are not a consistent set until the upload has returned).
struct UploadCounters {
  std::atomic<uint64_t> bytes_read{0};      // archive bytes cut into chunks
  std::atomic<uint64_t> chunks_new{0};      // chunks uploaded
  std::atomic<uint64_t> chunks_reused{0};   // chunks the store held already, or met earlier
  std::atomic<uint64_t> bytes_uploaded{0};  // plain bytes of the chunks uploaded
};

}  // namespace qel::castore
