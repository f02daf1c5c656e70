/*
 * Turns archive and index records into little-endian bytes and hands them to a sink. Encode picks
 * the layout from the record's type: kinds made of numbers alone go through WriteUint64, those
 * with text or raw data through WriteWithString, and payloads, goodbye lists and tables through
 * helpers of their own. All these paths end in writer::Write, which passes the bytes on and counts
 * them. BufferedSink is a separate sink that can take those many small writes; it needs a Flush
 * after the last record.
 */
#include "qel/castore/format/writer.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include "qel/base/core/endian.hpp"

namespace qel::castore {

BufferedSink::BufferedSink(ByteSink& dst, size_t capacity) : dst_(dst), capacity_(capacity) {
  buf_.reserve(capacity_);
}

// Keeps the bytes in order: whatever is buffered goes out before data that does not fit beside it.
// With a capacity of 4096 and 4000 bytes held, a write of 100 would make 4100, so the 4000 are
// flushed and the 100 start a new buffer. If that flush fails, nothing of `data` is taken.
Result<void> BufferedSink::Write(ByteSpan data) {
  if (buf_.size() + data.size() <= capacity_) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  QEL_TRY(Flush());
  // Data as large as the whole buffer gains nothing from a copy, and buffering it could exceed the
  // capacity. The buffer is empty here, so writing directly cannot overtake older bytes.
  if (data.size() >= capacity_) {
    return dst_.Write(data);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return {};
}

Result<void> BufferedSink::Flush() {
  if (buf_.empty()) {
    return {};
  }
  auto result = dst_.Write(buf_);
  // Cleared whether or not the write succeeded, so a second Flush never sends the same bytes
  // twice; after an error they are gone.
  buf_.clear();
  return result;
}

// Up to eight words are laid out on the stack and a longer list on the heap; either way the sink
// sees a single write of 8 bytes per word.
Result<int64_t> writer::WriteUint64(std::initializer_list<uint64_t> words) {
  // The largest fixed part of any record is eight words (an entry); longer lists are rare.
  std::array<uint8_t, 8 * 8> small;
  Bytes large;
  uint8_t* buf = small.data();
  if (words.size() > 8) {
    large.resize(8 * words.size());
    buf = large.data();
  }
  size_t n = 0;
  for (uint64_t w : words) {
    PutU64LE(buf + n, w);
    n += 8;
  }
  return Write(ByteSpan(buf, n));
}

Result<int64_t> writer::WriteID(const ChunkID& id) { return Write(id.bytes); }

Result<int64_t> writer::Write(ByteSpan data) {
  QEL_TRY(sink_.Write(data));
  return static_cast<int64_t>(data.size());
}

namespace {

// Header, `words`, then `text` with its terminating zero, as one write.
Result<int64_t> WriteWithString(writer& w, const FormatHeader& h,
                                std::initializer_list<uint64_t> words, std::string_view text,
                                bool terminate = true) {
  // The 16 is the header's two words. A name "a" with no extra words takes 16 + 0 + 1 + 1 = 18
  // bytes; the same text without a terminator takes 17.
  Bytes buf(16 + 8 * words.size() + text.size() + (terminate ? 1 : 0));
  PutU64LE(buf.data(), h.Size);
  PutU64LE(buf.data() + 8, h.Type);
  size_t at = 16;
  for (uint64_t word : words) {
    PutU64LE(buf.data() + at, word);
    at += 8;
  }
  std::copy(text.begin(), text.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  // A terminating zero, when asked for, is already there: the buffer starts zeroed.
  return w.Write(buf);
}

Result<int64_t> WritePayload(writer& w, const FormatPayload& p) {
  // Checked before the subtraction below, which is unsigned: a size of 10 would wrap to a huge
  // length instead of going negative.
  if (p.Header.Size < kFormatHeaderSize) {
    return Errorf("invalid payload size {}", p.Header.Size);
  }
  if (p.Data == nullptr) {
    return Fail("payload without data source");
  }
  // The header goes out before the source is read, so a later read failure leaves a partial record
  // in the sink.
  QEL_TRY_ASSIGN(int64_t n, w.WriteUint64({p.Header.Size, p.Header.Type}));
  uint64_t left = p.Header.Size - kFormatHeaderSize;
  // Left uninitialised: only bytes the source wrote are passed on, and clearing it first cost as
  // much as copying the payload once more, since most files fit in one piece.
  const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, 64 * 1024));
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[std::max<size_t>(piece, 1)]);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, piece));
    // A read may return less than `want`; only `got` bytes are written and taken off `left`. With
    // full reads, a payload of 100000 bytes goes out as 65536 and then 34464.
    QEL_TRY_ASSIGN(size_t got, p.Data->Read(MutableByteSpan(buf.get(), want)));
    if (got == 0) {
      // Writing fewer bytes than the header announced would leave a stream that decodes as
      // garbage from here on.
      return Errorf("payload data ended after {} of {} bytes",
                    p.Header.Size - kFormatHeaderSize - left, p.Header.Size - kFormatHeaderSize);
    }
    QEL_TRY_ASSIGN(int64_t wrote, w.Write(ByteSpan(buf.get(), got)));
    n += wrote;
    left -= got;
  }
  return n;
}

// Item fields go out as offset, size, hash. The buffer is sized for the whole list up front, so
// the record reaches the sink in one write.
Result<int64_t> WriteGoodbye(writer& w, const FormatGoodbye& g) {
  Bytes buf(16 + kFormatGoodbyeItemSize * g.Items.size());
  PutU64LE(buf.data(), g.Header.Size);
  PutU64LE(buf.data() + 8, g.Header.Type);
  uint8_t* at = buf.data() + 16;
  for (const FormatGoodbyeItem& item : g.Items) {
    PutU64LE(at, item.Offset);
    PutU64LE(at + 8, item.Size);
    PutU64LE(at + 16, item.Hash);
    at += kFormatGoodbyeItemSize;
  }
  return w.Write(buf);
}

// Each item is a write of its own: an 8-byte offset and the 32-byte chunk identity. `n` counts the
// header and the items, and the tail adds five words, hence the + 40 in it: two items give 16 + 80
// = 96, and a recorded length of 136.
Result<int64_t> WriteTable(writer& w, const FormatTable& t) {
  QEL_TRY_ASSIGN(int64_t n, w.WriteUint64({t.Header.Size, t.Header.Type}));
  std::array<uint8_t, kFormatTableItemSize> item;
  for (const FormatTableItem& it : t.Items) {
    PutU64LE(item.data(), it.Offset);
    std::copy(it.Chunk.bytes.begin(), it.Chunk.bytes.end(), item.begin() + 8);
    QEL_TRY_ASSIGN(int64_t wrote, w.Write(item));
    n += wrote;
  }
  // The tail stands where the next item's offset would and ends the list with a 0; it records
  // the table's position in an index file (always right after the 48-byte header) and the
  // table's total length, this tail included.
  QEL_TRY_ASSIGN(int64_t tail, w.WriteUint64({0, 0, kFormatIndexSize, static_cast<uint64_t>(n) + 40,
                                              CaFormatTableTailMarker}));
  return n + tail;
}

}  // namespace

Result<int64_t> FormatEncoder::Encode(const FormatRecord& record) {
  writer& w = writer_;
  return std::visit(
      [&w](const auto& r) -> Result<int64_t> {
        using T = std::remove_cvref_t<decltype(r)>;
        const FormatHeader& h = r.Header;
        if constexpr (std::is_same_v<T, FormatEntry>) {
          return w.WriteUint64({h.Size, h.Type, r.FeatureFlags, FilemodeToStatMode(r.Mode), r.Flags,
                                static_cast<uint64_t>(r.UID), static_cast<uint64_t>(r.GID),
                                TimeToWord(r.MTime)});
        } else if constexpr (std::is_same_v<T, FormatUser> || std::is_same_v<T, FormatGroup> ||
                             std::is_same_v<T, FormatFilename>) {
          return WriteWithString(w, h, {}, r.Name);
        } else if constexpr (std::is_same_v<T, FormatXAttr>) {
          return WriteWithString(w, h, {}, r.NameAndValue);
        } else if constexpr (std::is_same_v<T, FormatSymlink>) {
          return WriteWithString(w, h, {}, r.Target);
        } else if constexpr (std::is_same_v<T, FormatSELinux>) {
          return WriteWithString(w, h, {}, r.Label);
        } else if constexpr (std::is_same_v<T, FormatACLUser>) {
          return WriteWithString(w, h, {r.UID, r.Permissions}, r.Name);
        } else if constexpr (std::is_same_v<T, FormatACLGroup>) {
          return WriteWithString(w, h, {r.GID, r.Permissions}, r.Name);
        } else if constexpr (std::is_same_v<T, FormatACLGroupObj>) {
          return w.WriteUint64({h.Size, h.Type, r.Permissions});
        } else if constexpr (std::is_same_v<T, FormatACLDefault>) {
          return w.WriteUint64({h.Size, h.Type, r.UserObjPermissions, r.GroupObjPermissions,
                                r.OtherPermissions, r.MaskPermissions});
        } else if constexpr (std::is_same_v<T, FormatFCaps>) {
          // The data is written by its exact length with no zero after it, so the header's size
          // must not count one, unlike for the text kinds above.
          return WriteWithString(w, h, {}, r.Data, /*terminate=*/false);
        } else if constexpr (std::is_same_v<T, FormatDevice>) {
          return w.WriteUint64({h.Size, h.Type, r.Major, r.Minor});
        } else if constexpr (std::is_same_v<T, FormatPayload>) {
          return WritePayload(w, r);
        } else if constexpr (std::is_same_v<T, FormatGoodbye>) {
          return WriteGoodbye(w, r);
        } else if constexpr (std::is_same_v<T, FormatIndex>) {
          return w.WriteUint64(
              {h.Size, h.Type, r.FeatureFlags, r.ChunkSizeMin, r.ChunkSizeAvg, r.ChunkSizeMax});
        } else if constexpr (std::is_same_v<T, FormatTable>) {
          return WriteTable(w, r);
        } else {
          // Stops the build when a new record kind is added without a branch here, so it cannot
          // slip into the runtime error unnoticed.
          static_assert(std::is_same_v<T, FormatACLDefaultUser> ||
                        std::is_same_v<T, FormatACLDefaultGroup>);
          return Errorf("unsupported format element '{}'", RecordName(r));
        }
      },
      record);
}

}  // namespace qel::castore
