#pragma once

#include <cstdint>
#include <initializer_list>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/format.hpp"

namespace qel::castore {

// A byte sink that collects small writes into a buffer of `capacity` bytes and passes them on
// when it fills, on large writes and on Flush. Bytes still buffered when it is destroyed are
// dropped: callers Flush. Not safe for concurrent use.
class BufferedSink : public ByteSink {
 public:
  explicit BufferedSink(ByteSink& dst, size_t capacity = 4096);
  Result<void> Write(ByteSpan data) override;
  // Passes every buffered byte on to the underlying sink.
  Result<void> Flush();
  size_t capacity() const { return capacity_; }

 private:
  ByteSink& dst_;
  size_t capacity_;
  Bytes buf_;
};

// Writes the words and identities of records to a sink. Each call hands its bytes to the sink
// in one write and returns their count, or the sink's error.
class writer {
 public:
  explicit writer(ByteSink& sink) : sink_(sink) {}
  // Each word as 8 little-endian bytes.
  Result<int64_t> WriteUint64(std::initializer_list<uint64_t> words);
  // The 32 bytes of `id`.
  Result<int64_t> WriteID(const ChunkID& id);
  Result<int64_t> Write(ByteSpan data);

 private:
  ByteSink& sink_;
};

// Writes archive and index records, one complete record per Encode call, straight to a sink:
// it keeps no position and no buffer, so back-pressure comes from the sink.
//
// The header is written exactly as the record carries it; callers set `Header.Size` by the
// record's layout (a wrong size produces a stream no decoder can follow). On a sink error the
// sink holds a partial record and the stream must be abandoned. Not safe for concurrent use.
class FormatEncoder {
 public:
  explicit FormatEncoder(ByteSink& sink) : writer_(sink) {}

  // Writes `record` and returns the number of bytes written.
  //
  // A FormatPayload copies exactly `Header.Size` − 16 bytes from its `Data` and fails if the
  // source ends sooner (bytes beyond that length are not read), so the record always matches
  // its header; a payload `Size` below 16 or a missing source is rejected before anything is
  // written. Source errors are returned as they are.
  //
  // Kinds without a layout (FormatACLDefaultUser, FormatACLDefaultGroup) fail with
  // "unsupported format element '<kind name>'" and write nothing.
  Result<int64_t> Encode(const FormatRecord& record);

 private:
  writer writer_;
};

}  // namespace qel::castore
