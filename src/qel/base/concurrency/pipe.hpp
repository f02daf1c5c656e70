#pragma once

#include <memory>
#include <utility>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

namespace qel {

struct PipeState;

// The reading end of an in-memory pipe.
class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  PipeReader(PipeReader&&) = default;
  PipeReader& operator=(PipeReader&&) = default;
  // Closes the reading end (with the "read on closed pipe" error) so a writer never waits for
  // ever.
  ~PipeReader() override;

  // Blocks until a writer offers bytes, the writing end closes (0 = end of stream, or the
  // writer's error), or the pipe's context is cancelled (Interrupted).
  Result<size_t> Read(MutableByteSpan buf) override;
  // Closes the reading end: the writer's pending and later writes fail with "write on closed
  // pipe".
  Result<void> Close() override;
  // As Close, but the writer's writes fail with `err`.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> state_;
};

// The writing end of an in-memory pipe.
class PipeWriter : public ByteSink {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> state) : state_(std::move(state)) {}
  PipeWriter(PipeWriter&&) = default;
  PipeWriter& operator=(PipeWriter&&) = default;
  // A writer dropped without Close ends the reader's stream with an error, never silently.
  ~PipeWriter() override;

  // Returns once the reader has taken every byte; fails with the reader's close error, or
  // Interrupted when the pipe's context is cancelled. Concurrent writes are serialised.
  Result<void> Write(ByteSpan data) override;
  // Normal end of stream: the reader sees 0 after the bytes already offered.
  void Close();
  // The reader's next read, after the bytes already taken, fails with `err`.
  void CloseWithError(Error err);

 private:
  std::shared_ptr<PipeState> state_;
};

// An in-memory pipe without buffer: a write hands its bytes directly to reads. Both ends may be
// used from different threads. Every blocking call also ends when `ctx` is cancelled.
std::pair<PipeReader, PipeWriter> Pipe(const Context& ctx = Context());

}  // namespace qel
