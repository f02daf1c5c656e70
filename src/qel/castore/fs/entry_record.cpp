/*
 * Turns the entries, chunks and stream digest of a download into one checksummed byte string and
 * back, and keeps it in a file under the version's directory. RecordNode and EntryRecorder gather
 * the entries as nodes are seen; EncodeEntryRecord lays them out and StoreEntryRecord puts the
 * result in place. Loading runs the other way: LoadDownloadRecord reads the file and finds out who
 * may write it, and DecodeDownloadRecord checks digest and version before it parses a field.
 * Encoding and decoding must keep the same field order, since nothing in the bytes names a field.
 */
#include "qel/castore/fs/entry_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {

namespace {

// Layout: the magic line, the version's identity, the entry count, the entries, the chunk count,
// the chunks (identity and size), whether the stream's digest outside file contents follows (u64
// 0 or 1) and that digest, and a SHA-512/256 digest of everything before it, so a record cut
// short or damaged is never taken for a whole one. Integers are little-endian u64, texts are a u64
// length and the bytes. Records of the first layout, whose entries end before the inode and
// change time and whose chunks are followed by nothing, are still read, with none of these known.
constexpr std::string_view kMagic = "qel entry record 2\n";
// Must stay as long as kMagic: the decoder strips either one by the same length.
constexpr std::string_view kMagicFirst = "qel entry record 1\n";
constexpr size_t kDigestSize = 32;

// Appends fields to one growing string. `out` gives direct access to it for bytes that carry no
// length of their own: the magic line, identities and digests.
class Encoder {
 public:
  void U64(uint64_t v) {
    uint8_t b[8];
    PutU64LE(b, v);
    out_.append(reinterpret_cast<const char*>(b), sizeof b);
  }
  // Negative values keep their bit pattern, so -1 is stored as eight 0xFF bytes and Decoder::I64
  // turns it back into -1.
  void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
  void Text(std::string_view s) {
    U64(s.size());
    out_.append(s);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Consumes a view from the front, checking the remaining length before each read. A false result
// means the input is too short; the caller gives up then, as Text may already have consumed the
// length. The view does not own its bytes, so the input must outlive the decoder.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  bool U64(uint64_t& v) {
    if (in_.size() < 8) {
      return false;
    }
    v = GetU64LE(reinterpret_cast<const uint8_t*>(in_.data()));
    in_.remove_prefix(8);
    return true;
  }
  bool I64(int64_t& v) {
    uint64_t u = 0;
    if (!U64(u)) {
      return false;
    }
    v = static_cast<int64_t>(u);
    return true;
  }
  bool Text(std::string& s) {
    uint64_t n = 0;
    // Compares the length with what is left before copying, so a wrong length cannot cause a huge
    // allocation.
    if (!U64(n) || n > in_.size()) {
      return false;
    }
    s.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Raw(uint8_t* out, size_t n) {
    if (in_.size() < n) {
      return false;
    }
    std::memcpy(out, in_.data(), n);
    in_.remove_prefix(n);
    return true;
  }
  bool empty() const { return in_.empty(); }
  size_t left() const { return in_.size(); }

 private:
  std::string_view in_;
};

// Used for writing and for checking: the decoder encodes the expected manifest and compares the
// bytes. The length before each text keeps neighbours apart, so name "ab" with branch "c" never
// matches name "a" with branch "bc".
void EncodeIdentity(Encoder& e, const manifest::Manifest& m) {
  e.Text(m.Name);
  e.Text(m.Branch);
  e.Text(m.Version);
  e.Text(m.System);
  e.I64(m.BuildTime);
}

// A template because the node types are separate structs that merely share these field names.
template <class T>
void FillCommon(RecordedEntry& r, const T& n, uint64_t offset, uint64_t end) {
  r.Name = n.Name;
  r.Mode = n.Mode;
  r.UID = n.UID;
  r.GID = n.GID;
  r.MTime = n.MTime;
  r.Xattrs = n.Xattrs;
  r.Offset = offset;
  r.End = end;
}

}  // namespace

// Fields that do not apply to the node's type keep their defaults. Inode and ChangeTime stay zero
// here; whoever knows the file on disk has to fill them in.
RecordedEntry RecordNode(const Node& node, uint64_t offset, uint64_t end) {
  RecordedEntry r;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        FillCommon(r, n, offset, end);
        if constexpr (std::is_same_v<T, NodeFile>) {
          r.Size = n.Size;
          r.IsFile = true;
        } else if constexpr (std::is_same_v<T, NodeSymlink>) {
          r.Target = n.Target;
        } else if constexpr (std::is_same_v<T, NodeDevice>) {
          r.Major = n.Major;
          r.Minor = n.Minor;
        }
      },
      node);
  return r;
}

void EntryRecorder::Seen(const Node& node, uint64_t offset, uint64_t end) {
  RecordedEntry entry = RecordNode(node, offset, end);
  // The index offered is the one the entry gets if it is new. For the paths ".", "a", "." the
  // first two take 0 and 1, and the third overwrites slot 0 and sets repeated_. The map copies the
  // name as its key, so moving the entry afterwards is fine. Take empties the vector but not this
  // map, so it has to come after the last Seen.
  auto [it, inserted] = at_.try_emplace(entry.Name, entries_.size());
  if (inserted) {
    entries_.push_back(std::move(entry));
    return;
  }
  repeated_ = true;
  entries_[it->second] = std::move(entry);
}

std::string EntryRecordPath(const std::string& dir) { return dir + "/.qel/entries"; }

std::string EncodeEntryRecord(const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries,
                              const std::vector<IndexChunk>& chunks,
                              const std::optional<ChunkID>& metadata) {
  Encoder e;
  e.out().append(kMagic);
  EncodeIdentity(e, m);
  e.U64(entries.size());
  for (const RecordedEntry& r : entries) {
    e.Text(r.Name);
    e.U64(r.Mode.bits);
    e.I64(r.UID);
    e.I64(r.GID);
    e.I64(r.MTime.time_since_epoch().count());
    // The flag keeps "no attributes recorded" apart from an empty set, which is stored as 1
    // followed by a count of 0.
    e.U64(r.Xattrs ? 1 : 0);
    if (r.Xattrs) {
      e.U64(r.Xattrs->size());
      for (const auto& [name, value] : *r.Xattrs) {
        e.Text(name);
        e.Text(value);
      }
    }
    e.U64(r.Size);
    e.Text(r.Target);
    e.U64(r.Major);
    e.U64(r.Minor);
    e.U64(r.Offset);
    e.U64(r.End);
    e.U64(r.IsFile ? 1 : 0);
    e.U64(r.Inode);
    e.I64(r.ChangeTime);
  }
  e.U64(chunks.size());
  for (const IndexChunk& c : chunks) {
    e.out().append(reinterpret_cast<const char*>(c.ID.bytes.data()), c.ID.bytes.size());
    e.U64(c.Size);
  }
  e.U64(metadata ? 1 : 0);
  if (metadata) {
    e.out().append(reinterpret_cast<const char*>(metadata->bytes.data()), metadata->bytes.size());
  }
  std::string& out = e.out();
  // Must come last: the digest covers everything from the magic line on, and the decoder expects
  // it in the final 32 bytes.
  ChunkID sum = Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  out.append(reinterpret_cast<const char*>(sum.bytes.data()), kDigestSize);
  // `out` is a reference into the encoder, so without the move the whole record would be copied.
  return std::move(out);
}

std::optional<std::vector<RecordedEntry>> DecodeEntryRecord(std::string_view data,
                                                            const manifest::Manifest& m) {
  std::optional<DownloadRecord> record = DecodeDownloadRecord(data, m);
  if (!record) {
    return std::nullopt;
  }
  return std::move(record->Entries);
}

std::optional<DownloadRecord> DecodeDownloadRecord(std::string_view data,
                                                   const manifest::Manifest& m) {
  static_assert(kMagic.size() == kMagicFirst.size());
  const bool first_layout = data.starts_with(kMagicFirst);
  // The length check also protects the subtraction below, which would wrap on input shorter than a
  // digest.
  if (data.size() < kMagic.size() + kDigestSize || (!data.starts_with(kMagic) && !first_layout)) {
    return std::nullopt;
  }
  std::string_view body = data.substr(0, data.size() - kDigestSize);
  ChunkID sum = Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (std::memcmp(sum.bytes.data(), data.data() + body.size(), kDigestSize) != 0) {
    return std::nullopt;
  }
  Encoder identity;
  EncodeIdentity(identity, m);
  body.remove_prefix(kMagic.size());
  // A record of another version is whole but does not apply, and gives the same empty result as a
  // damaged one.
  if (!body.starts_with(identity.out())) {
    return std::nullopt;
  }
  body.remove_prefix(identity.out().size());

  Decoder d(body);
  uint64_t count = 0;
  if (!d.U64(count)) {
    return std::nullopt;
  }
  // No space is reserved from `count`, which is unchecked at this point; a count that is too high
  // ends in a failed read instead of a huge allocation.
  std::vector<RecordedEntry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    RecordedEntry r;
    uint64_t mode = 0;
    int64_t mtime = 0;
    uint64_t has_xattrs = 0;
    uint64_t is_file = 0;
    if (!d.Text(r.Name) || !d.U64(mode) || !d.I64(r.UID) || !d.I64(r.GID) || !d.I64(mtime) ||
        !d.U64(has_xattrs)) {
      return std::nullopt;
    }
    r.Mode = NodeMode(static_cast<uint32_t>(mode));
    r.MTime = Time(std::chrono::nanoseconds(mtime));
    if (has_xattrs != 0) {
      uint64_t n = 0;
      if (!d.U64(n)) {
        return std::nullopt;
      }
      r.Xattrs.emplace();
      for (uint64_t j = 0; j < n; ++j) {
        std::string name;
        std::string value;
        if (!d.Text(name) || !d.Text(value)) {
          return std::nullopt;
        }
        (*r.Xattrs)[std::move(name)] = std::move(value);
      }
    }
    if (!d.U64(r.Size) || !d.Text(r.Target) || !d.U64(r.Major) || !d.U64(r.Minor) ||
        !d.U64(r.Offset) || !d.U64(r.End) || !d.U64(is_file)) {
      return std::nullopt;
    }
    // Entries of the first layout end before these two fields, so they keep zero, which means not
    // known.
    if (!first_layout && (!d.U64(r.Inode) || !d.I64(r.ChangeTime))) {
      return std::nullopt;
    }
    r.IsFile = is_file != 0;
    entries.push_back(std::move(r));
  }
  uint64_t chunk_count = 0;
  // A chunk takes 40 bytes, 32 for the identity and 8 for the size, so 100 bytes left can hold at
  // most 2. This bounds the reserve below, and dividing avoids the overflow that multiplying the
  // count could bring.
  if (!d.U64(chunk_count) || chunk_count > d.left() / 40) {
    return std::nullopt;
  }
  std::vector<IndexChunk> chunks;
  chunks.reserve(chunk_count);
  uint64_t start = 0;
  for (uint64_t i = 0; i < chunk_count; ++i) {
    IndexChunk c;
    if (!d.Raw(c.ID.bytes.data(), c.ID.bytes.size()) || !d.U64(c.Size)) {
      return std::nullopt;
    }
    // Starts are not stored but summed up: sizes 10, 20 and 5 give starts 0, 10 and 30.
    c.Start = start;
    start += c.Size;
    chunks.push_back(c);
  }
  std::optional<ChunkID> metadata;
  if (!first_layout) {
    uint64_t has_metadata = 0;
    if (!d.U64(has_metadata)) {
      return std::nullopt;
    }
    if (has_metadata != 0 && !d.Raw(metadata.emplace().bytes.data(), metadata->bytes.size())) {
      return std::nullopt;
    }
  }
  // Leftover bytes mean the fields did not line up with the layout, so the record is refused even
  // though its digest matched.
  if (!d.empty()) {
    return std::nullopt;
  }
  return DownloadRecord{std::move(entries), std::move(chunks), metadata};
}

// Stores a chunk count of 0 and no stream digest.
Result<void> StoreEntryRecord(const std::string& dir, const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries) {
  return StoreEntryRecord(dir, m, entries, {});
}

// A failure after the temporary file is opened leaves that file behind; the next call for the same
// directory removes it first.
Result<void> StoreEntryRecord(const std::string& dir, const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries,
                              const std::vector<IndexChunk>& chunks,
                              const std::optional<ChunkID>& metadata) {
  const std::string path = EntryRecordPath(dir);
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string cause) { return Errorf("write entry record {}: {}", path, cause); };
  // Whatever sits at the temporary name (a link included) is replaced, never followed.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("remove {}: {}", tmp, ErrnoText(errno)));
  }
  // O_EXCL makes the open fail if something appears at the name after the unlink, so the bytes go
  // only into a file created here.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return fail(fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  }
  const std::string body = EncodeEntryRecord(m, entries, chunks, metadata);
  FdSink sink(fd.get(), tmp);
  if (auto written =
          sink.Write(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      !written) {
    return fail(written.error().message());
  }
  // Synced before the rename, so that after a crash the final name does not point at contents that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    return fail(fmt::format("sync {}: {}", tmp, ErrnoText(errno)));
  }
  // Closed explicitly because a close can still report a write error, which must stop the rename.
  if (auto closed = fd.Close(); !closed) {
    return fail(closed.error().message());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(fmt::format("rename {} {}: {}", tmp, path, ErrnoText(errno)));
  }
  return {};
}

std::optional<std::vector<RecordedEntry>> LoadEntryRecord(const std::string& dir,
                                                          const manifest::Manifest& m) {
  std::optional<DownloadRecord> record = LoadDownloadRecord(dir, m);
  if (!record) {
    return std::nullopt;
  }
  return std::move(record->Entries);
}

// Both files are opened without following a link in their last path element, and `entries` is
// opened relative to the directory's descriptor. The ownership checks thus look at the very
// directory and file that are read, even if the paths are swapped meanwhile.
std::optional<DownloadRecord> LoadDownloadRecord(const std::string& dir,
                                                 const manifest::Manifest& m) {
  UniqueFd qel(::open((dir + "/.qel").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!qel.valid()) {
    return std::nullopt;
  }
  UniqueFd fd(::openat(qel.get(), "entries", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::nullopt;
  }
  struct stat st {};
  struct stat qel_st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fstat(qel.get(), &qel_st) != 0) {
    return std::nullopt;
  }
  // Whoever else may write either could have written the record.
  const auto mine = [](const struct stat& s) {
    return s.st_uid == ::geteuid() && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  // A record that fails this test is still returned, only with Private false; what it may then be
  // used for is up to the caller.
  const bool is_private = mine(st) && mine(qel_st);
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until the size from fstat is
  // reached. If the file ends sooner, the record is given up.
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  std::optional<DownloadRecord> record = DecodeDownloadRecord(data, m);
  if (record) {
    record->Private = is_private;
  }
  return record;
}

}  // namespace qel::castore
