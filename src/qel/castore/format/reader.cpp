/*
 * Decodes a stream of size-prefixed, little-endian records into typed values, one per call to
 * Next. Bytes flow from the caller's source through a BufferedSource into reader, which cuts them
 * into words, strings and chunk identities, and Next assembles the record that the header's type
 * selects. Payload bytes are the exception: they are handed out as a PayloadView over the same
 * buffered source. Next therefore drains what is left of the previous view first, or it would take
 * a header from the middle of payload data.
 */
#include "qel/castore/format/reader.hpp"

#include <algorithm>
#include <array>

#include "qel/base/core/endian.hpp"

namespace qel::castore {

namespace {

constexpr size_t kDecoderBufferSize = 4096;

std::unexpected<Error> UnexpectedEOF() { return Fail("unexpected EOF"); }

std::unexpected<Error> BadSize(const FormatHeader& h) {
  return Fail(Error::InvalidFormat(
      fmt::format("record size {} out of range for type {:x}", h.Size, h.Type)));
}

// Reuses the caller's buffer when it is large enough, which avoids a second layer of copying and
// reading ahead. Otherwise the new buffer lives in `own`, and the returned reference is valid only
// while that optional holds it.
ByteSource& Buffered(ByteSource& src, std::optional<BufferedSource>& own) {
  if (auto* b = dynamic_cast<BufferedSource*>(&src); b != nullptr) {
    if (b->capacity() >= kDecoderBufferSize) {
      return *b;
    }
  }
  own.emplace(src, kDecoderBufferSize);
  return *own;
}

}  // namespace

BufferedSource::BufferedSource(ByteSource& src, size_t capacity) : src_(src), buf_(capacity) {}

// May return fewer bytes than asked for. With 100 bytes buffered, a request for 16 leaves 84, and
// a following request for 200 gets just those 84 without touching the source.
Result<size_t> BufferedSource::Read(MutableByteSpan buf) {
  if (buf.empty()) {
    return size_t{0};
  }
  if (begin_ == end_) {
    if (buf.size() >= buf_.size()) {
      return src_.Read(buf);
    }
    // Reached only with the buffer drained, so the refill overwrites no unread byte. A failed read
    // leaves the two positions equal, and the buffer still counts as empty.
    QEL_TRY_ASSIGN(size_t n, src_.Read(buf_));
    begin_ = 0;
    end_ = n;
    if (n == 0) {
      return size_t{0};
    }
  }
  size_t n = std::min(buf.size(), end_ - begin_);
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), n, buf.begin());
  begin_ += n;
  return n;
}

// A view of buffered bytes points into buf_, and they count as consumed at once. It has to be used
// before the next Read, which may refill the buffer over it.
std::optional<Result<ByteSpan>> BufferedSource::Borrow(size_t max) {
  if (begin_ == end_) {
    return src_.Borrow(max);
  }
  size_t n = std::min(max, end_ - begin_);
  ByteSpan view(buf_.data() + begin_, n);
  begin_ += n;
  return Result<ByteSpan>(view);
}

Result<std::optional<FormatHeader>> reader::ReadHeader() {
  std::array<uint8_t, 16> buf;
  // Zero bytes here is a clean end between records; 1 to 15 bytes mean that the input stops inside
  // a header.
  QEL_TRY_ASSIGN(size_t n, ReadUpTo(src_, buf));
  if (n == 0) {
    return std::nullopt;
  }
  if (n != buf.size()) {
    return UnexpectedEOF();
  }
  return FormatHeader{GetU64LE(buf.data()), GetU64LE(buf.data() + 8)};
}

Result<uint64_t> reader::ReadUint64() {
  std::array<uint8_t, 8> buf;
  QEL_TRY(ReadFull(src_, buf));
  return GetU64LE(buf.data());
}

Result<std::string> reader::ReadN(uint64_t n) {
  constexpr uint64_t kStep = 64 * 1024;
  std::string out;
  while (out.size() < n) {
    size_t at = out.size();
    // For example, n = 150,000 is read in steps of 65,536, 65,536 and 18,928 bytes.
    size_t step = static_cast<size_t>(std::min<uint64_t>(n - at, kStep));
    out.resize(at + step);
    QEL_TRY(ReadFull(src_, MutableByteSpan(reinterpret_cast<uint8_t*>(out.data()) + at, step)));
  }
  return out;
}

Result<ChunkID> reader::ReadID() {
  ChunkID id;
  QEL_TRY(ReadFull(src_, id.bytes));
  return id;
}

Result<size_t> FormatDecoder::PayloadView::Read(MutableByteSpan buf) {
  if (left_ == 0 || buf.empty() || src_ == nullptr) {
    return size_t{0};
  }
  // Clamped to the payload, so that a large caller buffer cannot take bytes of the following
  // record.
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
  QEL_TRY_ASSIGN(size_t n, src_->Read(buf.first(want)));
  // The source has ended while payload bytes are still owed, so this is an error and not the
  // normal end, which is left_ == 0 above.
  if (n == 0) {
    return UnexpectedEOF();
  }
  left_ -= n;
  return n;
}

std::optional<Result<ByteSpan>> FormatDecoder::PayloadView::Borrow(size_t max) {
  if (left_ == 0 || src_ == nullptr) {
    return Result<ByteSpan>(ByteSpan());
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(max, left_));
  auto lent = src_->Borrow(want);
  // Nothing was lent or the source failed: the answer is passed on with left_ unchanged, as no
  // byte was taken.
  if (!lent || !*lent) {
    return lent;
  }
  if ((*lent)->empty()) {
    return Result<ByteSpan>(UnexpectedEOF());
  }
  left_ -= (*lent)->size();
  return lent;
}

Result<void> FormatDecoder::PayloadView::Discard() {
  std::array<uint8_t, 4096> scratch;
  while (left_ > 0) {
    QEL_TRY(Read(scratch));
  }
  // Cleared only once the whole rest has been read. This makes active() false, so Next does not
  // drain the same payload again.
  src_ = nullptr;
  return {};
}

// buffered_ must stay declared before reader_: Buffered may emplace into it while reader_ is being
// initialised, and members are initialised in declaration order.
FormatDecoder::FormatDecoder(ByteSource& src) : reader_(Buffered(src, buffered_)) {}

Result<std::optional<FormatRecord>> FormatDecoder::Next() {
  if (advance_.active()) {
    // A payload cut short by the end of the input is a truncated record even when its reader
    // skipped it, so this error is not ignored.
    QEL_TRY(advance_.Discard());
  }
  QEL_TRY_ASSIGN(std::optional<FormatHeader> header, reader_.ReadHeader());
  if (!header) {
    return std::nullopt;
  }
  const FormatHeader h = *header;
  reader& r = reader_;
  record_start_ = pos_;
  // Saturates instead of wrapping: after a 48-byte record, a size of 2^64 - 1 exceeds the room
  // left, so pos_ becomes 2^64 - 1. The position follows the declared sizes, not the bytes read.
  pos_ = h.Size > ~uint64_t{0} - pos_ ? ~uint64_t{0} : pos_ + h.Size;

  // Sizes that the body's length depends on are checked before anything is read.
  auto body = [&](uint64_t fixed) -> Result<uint64_t> {
    if (h.Size < fixed) {
      return BadSize(h);
    }
    return h.Size - fixed;
  };
  auto string_body = [&](uint64_t fixed) -> Result<std::string> {
    // At least one byte must follow the fixed part, because pop_back on an empty string is
    // undefined. For example, size 21 with fixed 16 reads 5 bytes: four characters and the
    // terminator.
    if (h.Size < fixed + 1 || h.Size > kMaxMetadataRecordSize) {
      return BadSize(h);
    }
    QEL_TRY_ASSIGN(std::string s, r.ReadN(h.Size - fixed));
    s.pop_back();  // the terminating zero, not checked
    return s;
  };
  // A record that is its header and one string, kept in the member `text`.
  auto text_record = [&]<class T>(std::string T::*text) -> Result<std::optional<FormatRecord>> {
    T record;
    record.Header = h;
    QEL_TRY_ASSIGN(record.*text, string_body(16));
    return record;
  };
  // A named ACL entry: its user or group ID (the member `id`), permissions, then the name.
  auto acl_record = [&]<class T>(uint64_t T::*id) -> Result<std::optional<FormatRecord>> {
    // Checked before the numbers are read, so a bad size is reported as such.
    if (h.Size < 33 || h.Size > kMaxMetadataRecordSize) {
      return BadSize(h);
    }
    T record;
    record.Header = h;
    QEL_TRY_ASSIGN(record.*id, r.ReadUint64());
    QEL_TRY_ASSIGN(record.Permissions, r.ReadUint64());
    // The 32 bytes are the 16-byte header and the two words just read, so a record of size 37
    // leaves 5 bytes: a four-character name and its terminator.
    QEL_TRY_ASSIGN(record.Name, string_body(32));
    return record;
  };

  switch (h.Type) {
    case CaFormatEntry: {
      // The size must match exactly, since the six words read below and the 16-byte header always
      // make 64 bytes.
      if (h.Size != kFormatEntrySize) {
        return Fail(Error::InvalidFormat(""));
      }
      FormatEntry e;
      e.Header = h;
      QEL_TRY_ASSIGN(e.FeatureFlags, r.ReadUint64());
      QEL_TRY_ASSIGN(uint64_t mode, r.ReadUint64());
      e.Mode = StatModeToFilemode(mode);
      QEL_TRY_ASSIGN(e.Flags, r.ReadUint64());
      QEL_TRY_ASSIGN(uint64_t uid, r.ReadUint64());
      QEL_TRY_ASSIGN(uint64_t gid, r.ReadUint64());
      QEL_TRY_ASSIGN(uint64_t mtime, r.ReadUint64());
      e.UID = static_cast<int64_t>(uid);
      e.GID = static_cast<int64_t>(gid);
      e.MTime = TimeFromWord(mtime);
      return e;
    }
    case CaFormatDevice: {
      if (h.Size != kFormatDeviceSize) {
        return Fail(Error::InvalidFormat(""));
      }
      FormatDevice d;
      d.Header = h;
      QEL_TRY_ASSIGN(d.Major, r.ReadUint64());
      QEL_TRY_ASSIGN(d.Minor, r.ReadUint64());
      return d;
    }
    case CaFormatUser:
      return text_record(&FormatUser::Name);
    case CaFormatGroup:
      return text_record(&FormatGroup::Name);
    case CaFormatSELinux:
      return text_record(&FormatSELinux::Label);
    case CaFormatSymlink:
      return text_record(&FormatSymlink::Target);
    case CaFormatFilename:
      return text_record(&FormatFilename::Name);
    case CaFormatXAttr:
      return text_record(&FormatXAttr::NameAndValue);
    case CaFormatACLUser:
      return acl_record(&FormatACLUser::UID);
    case CaFormatACLGroup:
      return acl_record(&FormatACLGroup::GID);
    case CaFormatACLGroupObj: {
      QEL_TRY(body(kFormatHeaderSize));
      FormatACLGroupObj a;
      a.Header = h;
      QEL_TRY_ASSIGN(a.Permissions, r.ReadUint64());
      return a;
    }
    case CaFormatACLDefault: {
      QEL_TRY(body(kFormatHeaderSize));
      FormatACLDefault a;
      a.Header = h;
      QEL_TRY_ASSIGN(a.UserObjPermissions, r.ReadUint64());
      QEL_TRY_ASSIGN(a.GroupObjPermissions, r.ReadUint64());
      QEL_TRY_ASSIGN(a.OtherPermissions, r.ReadUint64());
      QEL_TRY_ASSIGN(a.MaskPermissions, r.ReadUint64());
      return a;
    }
    case CaFormatFCaps: {
      QEL_TRY_ASSIGN(uint64_t n, body(kFormatHeaderSize));
      if (h.Size > kMaxMetadataRecordSize) {
        return BadSize(h);
      }
      FormatFCaps f;
      f.Header = h;
      QEL_TRY_ASSIGN(f.Data, r.ReadN(n));
      return f;
    }
    case CaFormatPayload: {
      QEL_TRY_ASSIGN(uint64_t n, body(kFormatHeaderSize));
      // The view reads from the same source as reader_, so bytes taken through it also move the
      // point where the next header is read.
      advance_.Reset(&r.source(), n);
      FormatPayload p;
      p.Header = h;
      p.Data = &advance_;
      return p;
    }
    case CaFormatGoodbye: {
      QEL_TRY_ASSIGN(uint64_t n, body(kFormatHeaderSize));
      FormatGoodbye g;
      g.Header = h;
      // Items are read one by one rather than reserved from the size, so a corrupt size costs
      // no more memory than the input really holds.
      for (uint64_t i = n / kFormatGoodbyeItemSize; i > 0; --i) {
        FormatGoodbyeItem item;
        QEL_TRY_ASSIGN(item.Offset, r.ReadUint64());
        QEL_TRY_ASSIGN(item.Size, r.ReadUint64());
        QEL_TRY_ASSIGN(item.Hash, r.ReadUint64());
        g.Items.push_back(item);
      }
      // The marker is the hash of the last item, so that item stays in g.Items and callers see it
      // there. The empty check must come first, as back() needs an element.
      if (g.Items.empty() || g.Items.back().Hash != CaFormatGoodbyeTailMarker) {
        return Fail(Error::InvalidFormat("tail marker not found"));
      }
      return g;
    }
    case CaFormatIndex: {
      QEL_TRY(body(kFormatHeaderSize));
      FormatIndex x;
      x.Header = h;
      QEL_TRY_ASSIGN(x.FeatureFlags, r.ReadUint64());
      QEL_TRY_ASSIGN(x.ChunkSizeMin, r.ReadUint64());
      QEL_TRY_ASSIGN(x.ChunkSizeAvg, r.ReadUint64());
      QEL_TRY_ASSIGN(x.ChunkSizeMax, r.ReadUint64());
      return x;
    }
    case CaFormatTable: {
      if (h.Size != kFormatTableSize) {
        return Fail(Error::InvalidFormat("expected size MAX_UINT64 in format table"));
      }
      FormatTable t;
      t.Header = h;
      for (;;) {
        QEL_TRY_ASSIGN(uint64_t offset, r.ReadUint64());
        // Offsets are the ends of chunks, so zero is free to mark the end of the items. No
        // identity follows it.
        if (offset == 0) {
          break;
        }
        QEL_TRY_ASSIGN(ChunkID id, r.ReadID());
        if (take_item_) {
          QEL_TRY(take_item_(FormatTableItem{offset, id}));
        } else {
          t.Items.push_back(FormatTableItem{offset, id});
        }
      }
      std::array<uint64_t, 4> tail;
      for (uint64_t& word : tail) {
        QEL_TRY_ASSIGN(word, r.ReadUint64());
      }
      // Together with the zero offset that ended the loop, the tail is five words, or 40 bytes.
      // All four words here are consumed, but only the first and last are compared.
      if (tail[0] != 0 || tail[3] != CaFormatTableTailMarker) {
        return Fail(Error::InvalidFormat("tail marker not found"));
      }
      return t;
    }
    default:
      // The body is not skipped, so the source still stands right after this header.
      return Errorf("unsupported header type {:x}", h.Type);
  }
}

}  // namespace qel::castore
