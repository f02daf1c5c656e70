#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/format.hpp"

namespace qel::castore {

// A byte source that reads another in pieces of up to `capacity` bytes and serves small reads
// from its buffer; reads at least as large as the buffer bypass it when it is empty. It may
// read ahead of what its caller has taken. Not safe for concurrent use.
class BufferedSource : public ByteSource {
 public:
  explicit BufferedSource(ByteSource& src, size_t capacity = 4096);
  Result<size_t> Read(MutableByteSpan buf) override;
  // Lends what is buffered; with nothing buffered, what the underlying source lends.
  std::optional<Result<ByteSpan>> Borrow(size_t max) override;
  size_t capacity() const { return buf_.size(); }

 private:
  ByteSource& src_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Reads the words, strings and identities of records from a source. Every read but
// ReadHeader is made inside a record, so an input that ends before the bytes asked for fails
// with "unexpected EOF"; other errors of the source are returned as they are.
class reader {
 public:
  explicit reader(ByteSource& src) : src_(src) {}
  ByteSource& source() { return src_; }

  // The two header words, or nothing when the input ends before the first byte.
  Result<std::optional<FormatHeader>> ReadHeader();
  Result<uint64_t> ReadUint64();
  // Exactly n bytes. Memory grows with the bytes actually read, so a huge n on a short input
  // fails at the input's end instead of allocating n bytes up front.
  Result<std::string> ReadN(uint64_t n);
  Result<ChunkID> ReadID();

 private:
  ByteSource& src_;
};

// Reads archive and index records one at a time from a byte source.
//
// Reads through a 4,096-byte buffer (unless the source already is a BufferedSource at least
// that large), so it may consume input beyond the record it returns. A decoder is used by one
// thread at a time and is not restartable; after an error it must not be used again. It keeps
// a reference to `src`, which must outlive it.
class FormatDecoder {
 public:
  explicit FormatDecoder(ByteSource& src);
  FormatDecoder(const FormatDecoder&) = delete;
  FormatDecoder& operator=(const FormatDecoder&) = delete;

  // The next record, or nothing when the input ends where a record would begin.
  //
  // A FormatPayload is not read: its `Data` is a view of the input limited to the payload's
  // length, valid until the next call, which skips whatever the caller left unread. Reading the
  // view past the input's end fails with "unexpected EOF".
  //
  // Errors: InvalidFormat with an empty message for an entry whose size is not 64 or a device
  // whose size is not 32; InvalidFormat "tail marker not found" for a goodbye table or chunk
  // table without its tail marker; InvalidFormat "expected size MAX_UINT64 in format table";
  // InvalidFormat "record size <n> out of range for type <hex>" for a record too small for
  // its fixed part or a metadata record larger than kMaxMetadataRecordSize; "unsupported
  // header type <hex>" for an unknown type; "unexpected EOF" when the input ends inside a
  // record; errors of the source as they are.
  Result<std::optional<FormatRecord>> Next();

  // Makes Next hand each item of a chunk table to `take` as it is read, in order, instead of
  // collecting them in the FormatTable it returns (whose Items then stay empty), so that the
  // items of an index are never held twice. An error of `take` ends Next with that error.
  using TableItemSink = std::function<Result<void>(const FormatTableItem&)>;
  void StreamTableItems(TableItemSink take) { take_item_ = std::move(take); }

  // The largest record other than a payload, goodbye table or chunk table that is accepted.
  // Names, link targets and attributes are far smaller; the limit keeps a corrupt size from
  // exhausting memory.
  static constexpr uint64_t kMaxMetadataRecordSize = 16 << 20;

  // Where the record last returned by Next starts and ends in the input, counted from the
  // decoder's first byte by the records' sizes.
  uint64_t RecordStart() const { return record_start_; }
  uint64_t RecordEnd() const { return pos_; }

 private:
  // The unread rest of the last payload handed out.
  class PayloadView : public ByteSource {
   public:
    Result<size_t> Read(MutableByteSpan buf) override;
    std::optional<Result<ByteSpan>> Borrow(size_t max) override;
    void Reset(ByteSource* src, uint64_t size) {
      src_ = src;
      left_ = size;
    }
    Result<void> Discard();
    bool active() const { return src_ != nullptr; }

   private:
    ByteSource* src_ = nullptr;
    uint64_t left_ = 0;
  };

  std::optional<BufferedSource> buffered_;
  reader reader_;
  PayloadView advance_;
  TableItemSink take_item_;
  uint64_t record_start_ = 0;
  uint64_t pos_ = 0;
};

}  // namespace qel::castore
