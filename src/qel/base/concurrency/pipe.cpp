#include "qel/base/concurrency/pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace qel {

struct PipeState {
  explicit PipeState(Context c) : ctx(std::move(c)) {}

  Context ctx;
  // Guards every field below. Held only while copying bytes, never across a caller's code.
  std::mutex mu;
  std::condition_variable_any cv;
  bool writer_busy = false;          // one Write offers bytes at a time
  const uint8_t* offered = nullptr;  // bytes of the current Write not yet read
  size_t offered_len = 0;
  bool write_closed = false;
  std::optional<Error> write_error;  // what the reader sees after a CloseWithError
  bool read_closed = false;
  std::optional<Error> read_error;  // what writers see once the reader closed
};

namespace {

Error WriteOnClosed() { return Error("write on closed pipe"); }
Error ReadOnClosed() { return Error("read on closed pipe"); }

}  // namespace

std::pair<PipeReader, PipeWriter> Pipe(const Context& ctx) {
  auto state = std::make_shared<PipeState>(ctx);
  return {PipeReader(state), PipeWriter(state)};
}

PipeReader::~PipeReader() {
  if (state_) {
    CloseWithError(ReadOnClosed());
  }
}

Result<size_t> PipeReader::Read(MutableByteSpan buf) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  // A cancelled wait is told apart below by none of the conditions holding.
  s.cv.wait(lock, s.ctx.token(),
            [&] { return s.offered_len > 0 || s.write_closed || s.read_closed; });
  if (s.read_closed) {
    return Fail(ReadOnClosed());
  }
  if (s.offered_len > 0) {
    size_t n = std::min(buf.size(), s.offered_len);
    std::memcpy(buf.data(), s.offered, n);
    s.offered += n;
    s.offered_len -= n;
    if (s.offered_len == 0) {
      s.cv.notify_all();
    }
    return n;
  }
  if (s.write_closed) {
    if (s.write_error) {
      return Fail(*s.write_error);
    }
    return size_t{0};
  }
  return Fail(Error::Interrupted());
}

Result<void> PipeReader::Close() {
  CloseWithError(WriteOnClosed());
  return {};
}

void PipeReader::CloseWithError(Error err) {
  PipeState& s = *state_;
  std::scoped_lock lock(s.mu);
  if (!s.read_closed) {
    s.read_closed = true;
    s.read_error = std::move(err);
  }
  s.cv.notify_all();
}

PipeWriter::~PipeWriter() {
  if (state_) {
    CloseWithError(Error("pipe writer closed without finishing"));
  }
}

Result<void> PipeWriter::Write(ByteSpan data) {
  PipeState& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait(lock, s.ctx.token(),
                 [&] { return !s.writer_busy || s.read_closed || s.write_closed; })) {
    return Fail(Error::Interrupted());
  }
  if (s.read_closed) {
    return Fail(*s.read_error);
  }
  if (s.write_closed) {
    return Fail(WriteOnClosed());
  }
  if (data.empty()) {
    return {};
  }
  s.writer_busy = true;
  s.offered = data.data();
  s.offered_len = data.size();
  s.cv.notify_all();
  s.cv.wait(lock, s.ctx.token(), [&] { return s.offered_len == 0 || s.read_closed; });
  bool all_taken = s.offered_len == 0;
  // Never leave the reader a pointer into the caller's buffer after returning.
  s.offered = nullptr;
  s.offered_len = 0;
  s.writer_busy = false;
  s.cv.notify_all();
  if (all_taken) {
    return {};
  }
  if (s.read_closed) {
    return Fail(*s.read_error);
  }
  return Fail(Error::Interrupted());
}

void PipeWriter::Close() {
  PipeState& s = *state_;
  std::scoped_lock lock(s.mu);
  s.write_closed = true;
  s.cv.notify_all();
}

void PipeWriter::CloseWithError(Error err) {
  PipeState& s = *state_;
  std::scoped_lock lock(s.mu);
  if (!s.write_closed) {
    s.write_closed = true;
    s.write_error = std::move(err);
  }
  s.cv.notify_all();
}

}  // namespace qel
