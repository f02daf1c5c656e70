#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"

namespace qel {

// A stream of bytes read in order.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes into buf. Returns the count read, which is 0 only at the end of
  // the stream (or when buf is empty). May block. Not safe for concurrent calls.
  virtual Result<size_t> Read(MutableByteSpan buf) = 0;
  // Lends the next bytes of the stream instead of copying them: a view of 1 to `max` bytes
  // (max > 0) of memory the source holds, consumed as by a Read and valid until the next call on
  // the source; an empty view only at the end of the stream. Nothing, without consuming
  // anything, when the source cannot lend them (the default): the caller then reads into a
  // buffer of its own. Copy uses it, so that bytes already in memory are written from there.
  virtual std::optional<Result<ByteSpan>> Borrow(size_t max) {
    (void)max;
    return std::nullopt;
  }
};

// A destination of bytes written in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of data or fails. May block. Not safe for concurrent calls.
  virtual Result<void> Write(ByteSpan data) = 0;
};

// A source that holds a resource until closed.
class ReadCloser : public ByteSource {
 public:
  // Releases the resource. Reading after Close is an error.
  virtual Result<void> Close() = 0;
};

// Fills buf completely. Fails with "unexpected EOF" when the stream ends first.
Result<void> ReadFull(ByteSource& src, MutableByteSpan buf);

// Reads until buf is full or the stream ends; returns the count read (< buf.size() only at the
// end of the stream).
Result<size_t> ReadUpTo(ByteSource& src, MutableByteSpan buf);

// Copies src to dst until src ends; returns the byte count.
Result<uint64_t> Copy(ByteSink& dst, ByteSource& src);

// Reads src to its end into memory. For tests and small objects only.
Result<Bytes> ReadAll(ByteSource& src);

// The whole content of the (small) file at `path`. Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFileText(const std::string& path);

// Reads from a span it does not own.
class SpanSource : public ByteSource {
 public:
  explicit SpanSource(ByteSpan data) : data_(data) {}
  Result<size_t> Read(MutableByteSpan buf) override;
  // Lends pieces of the span itself.
  std::optional<Result<ByteSpan>> Borrow(size_t max) override;

 private:
  ByteSpan data_;
};

// Appends everything written to a vector.
class VectorSink : public ByteSink {
 public:
  Result<void> Write(ByteSpan data) override;
  const Bytes& bytes() const { return bytes_; }
  Bytes Take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Reads at most `limit` bytes of another source, then reports end of stream.
class LimitedSource : public ByteSource {
 public:
  LimitedSource(ByteSource& src, uint64_t limit) : src_(src), left_(limit) {}
  Result<size_t> Read(MutableByteSpan buf) override;
  uint64_t left() const { return left_; }

 private:
  ByteSource& src_;
  uint64_t left_;
};

// An owned POSIX file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports a close failure (e.g. a delayed write error).
  Result<void> Close();

 private:
  int fd_ = -1;
};

// Reads a file descriptor it does not own; `name` is used in error messages.
class FdSource : public ByteSource {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(MutableByteSpan buf) override;

 private:
  int fd_;
  std::string name_;
};

// Writes a file descriptor it does not own; `name` is used in error messages.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<void> Write(ByteSpan data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace qel
