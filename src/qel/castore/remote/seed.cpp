#include "qel/castore/remote/seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "qel/base/concurrency/chan.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/writer.hpp"
#include "qel/castore/fs/record_layout.hpp"
#include "qel/castore/fs/tar.hpp"

namespace qel::castore {

namespace {

// Opens a regular file for reading; anything else at `path` (a link, a named pipe that would
// block the open, a device) gives an invalid descriptor.
UniqueFd OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    return UniqueFd();
  }
  return fd;
}

int64_t ChangeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Whether a file's status can vouch for its contents: it belongs to the user running this and no
// one else may write it. Anyone who may write it can change it without moving its status change
// time, by writing again through a mapping they dirtied before it was looked at.
bool OnlyMine(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Where the file clock's current tick began, as far as can be told: a change made within it may
// not show in a status change time taken now.
int64_t TickStart() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
    return 0;
  }
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Reads exactly buf.size() bytes at `offset`; false on any error or an early end.
bool PreadFull(int fd, MutableByteSpan buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// ---- the stream side: the archive of the tree, and where each of its bytes came from ----

// A run of archive bytes: from a local file, or the archive's own bytes (file = -1).
struct Segment {
  int32_t file = -1;
  uint64_t file_offset = 0;
  size_t block_offset = 0;  // where the bytes sit in their block
  size_t size = 0;
};

// A piece of the archive stream as the archiving thread hands it to the chunking thread.
struct Block {
  Bytes data;
  std::vector<Segment> segments;
};
using BlockPtr = std::shared_ptr<const Block>;

// The payload the encoder is copying right now: the bytes a file source has just read.
struct PendingRead {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int32_t file = -1;
  uint64_t offset = 0;
};

// The contents of a regular file, read from its path. Never fails: bytes that cannot be read
// (the file vanished, shrank, or refuses to be read) are zeros, which hash to nothing the
// version needs and are checked again anyway when a chunk is read.
//
// A file that showed the same status before and after it was read whole, was last changed before
// the file clock's current tick and is the user's alone (OnlyMine) gets that status noted in its
// SeedFile: while it still shows it, it holds the bytes this pass read and hashed.
class SeedFileSource final : public ReadCloser {
 public:
  SeedFileSource(SeedFile& record, int32_t file, uint64_t size, PendingRead& pending)
      : record_(record), file_(file), size_(size), pending_(pending) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (pos_ == size_ || buf.empty()) {
      return size_t{0};
    }
    if (!opened_) {
      opened_ = true;
      const int64_t tick = TickStart();
      fd_ = OpenRegular(record_.path);
      struct stat st {};
      if (fd_.valid() && ::fstat(fd_.get(), &st) == 0 && OnlyMine(st) &&
          static_cast<uint64_t>(st.st_size) == size_ && ChangeTimeOf(st) < tick) {
        before_ = st;
      }
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos_));
    MutableByteSpan want = buf.first(n);
    if (!fd_.valid() || !PreadFull(fd_.get(), want, pos_)) {
      std::memset(want.data(), 0, want.size());
      fd_ = UniqueFd();
      before_.reset();
    }
    pending_ = PendingRead{want.data(), n, file_, pos_};
    pos_ += n;
    if (pos_ == size_ && before_) {
      struct stat after {};
      if (::fstat(fd_.get(), &after) == 0 && after.st_ino == before_->st_ino &&
          ChangeTimeOf(after) == ChangeTimeOf(*before_) && after.st_size == before_->st_size) {
        record_.unchanged = true;
        record_.inode = after.st_ino;
        record_.change_time = ChangeTimeOf(after);
        record_.size = static_cast<uint64_t>(after.st_size);
        record_.mtime = TimeFromUnix(after.st_mtim.tv_sec, after.st_mtim.tv_nsec);
      }
    }
    return n;
  }

  Result<void> Close() override {
    fd_ = UniqueFd();
    return {};
  }

 private:
  SeedFile& record_;
  int32_t file_;
  uint64_t size_;
  PendingRead& pending_;
  uint64_t pos_ = 0;
  bool opened_ = false;
  UniqueFd fd_;
  std::optional<struct stat> before_;  // its status when opened, while it may still vouch
};

// Gathers the archive into blocks of about kBlockSize bytes for the chunking thread, noting for
// each byte whether it is a file's (the payload bytes a SeedFileSource has just read) or the
// archive's own.
class SeedSink final : public ByteSink {
 public:
  static constexpr size_t kBlockSize = size_t{1} << 20;

  SeedSink(Chan<BlockPtr>& out, const Context& ctx, PendingRead& pending)
      : out_(out), ctx_(ctx), pending_(pending) {}

  Result<void> Write(ByteSpan data) override {
    if (data.empty()) {
      return {};
    }
    Segment seg;
    if (pending_.data == data.data() && pending_.size == data.size()) {
      seg.file = pending_.file;
      seg.file_offset = pending_.offset;
    }
    pending_ = PendingRead{};
    seg.block_offset = block_->data.size();
    seg.size = data.size();
    block_->data.insert(block_->data.end(), data.begin(), data.end());
    if (!block_->segments.empty()) {
      Segment& last = block_->segments.back();
      const bool same_source = last.file == seg.file &&
                               (seg.file < 0 || last.file_offset + last.size == seg.file_offset);
      if (same_source) {
        last.size += seg.size;
        return MaybeFlush();
      }
    }
    block_->segments.push_back(seg);
    return MaybeFlush();
  }

  Result<void> Flush() {
    if (block_->data.empty()) {
      return {};
    }
    BlockPtr full = std::move(block_);
    block_ = std::make_shared<Block>();
    block_->data.reserve(kBlockSize + (64 << 10));
    if (!out_.Send(std::move(full), ctx_)) {
      return Fail(Error::Interrupted());
    }
    return {};
  }

 private:
  Result<void> MaybeFlush() {
    if (block_->data.size() >= kBlockSize) {
      return Flush();
    }
    return {};
  }

  Chan<BlockPtr>& out_;
  const Context& ctx_;
  PendingRead& pending_;
  std::shared_ptr<Block> block_ = std::make_shared<Block>();
};

// The tree as the seed archives it: without the top-level ".qel", and with every regular file's
// contents read through a SeedFileSource.
class SeedTreeReader final : public FilesystemReader {
 public:
  SeedTreeReader(FilesystemReader& inner, const std::string& root, std::deque<SeedFile>& files,
                 PendingRead& pending)
      : inner_(inner),
        reserved_(JoinPath(CleanPath(root), ".qel")),
        files_(files),
        pending_(pending) {}

  Result<std::optional<File>> Next() override {
    for (;;) {
      QEL_TRY_ASSIGN(std::optional<File> f, inner_.Next());
      if (!f) {
        return f;
      }
      if (f->Path == reserved_ ||
          (f->Path.size() > reserved_.size() && f->Path.starts_with(reserved_) &&
           f->Path[reserved_.size()] == '/')) {
        (void)f->Close();
        continue;
      }
      // The archiver would name these on standard error; the seed says nothing.
      if (!f->IsDir() && !f->IsRegular() && !f->IsSymlink() && !f->IsDevice()) {
        continue;
      }
      if (f->IsRegular()) {
        (void)f->Close();
        files_.push_back(SeedFile{.path = f->Path});
        f->Data = std::make_unique<SeedFileSource>(
            files_.back(), static_cast<int32_t>(files_.size() - 1), f->Size, pending_);
      }
      return f;
    }
  }

 private:
  FilesystemReader& inner_;
  std::string reserved_;
  std::deque<SeedFile>& files_;
  PendingRead& pending_;
};

// ---- the chunking side ----

// The archive stream for the chunker, block by block; remembers where every byte not yet cut
// off came from.
class BlockSource final : public ByteSource {
 public:
  struct Placed {
    uint64_t start = 0;  // in the stream
    Segment seg;
    BlockPtr block;
  };

  BlockSource(Chan<BlockPtr>& in, const Context& ctx) : in_(in), ctx_(ctx) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    while (!block_ || pos_ == block_->data.size()) {
      std::optional<BlockPtr> next = in_.Recv(ctx_);
      if (!next) {
        return size_t{0};
      }
      block_ = std::move(*next);
      pos_ = 0;
      for (const Segment& seg : block_->segments) {
        placed_.push_back(Placed{end_ + seg.block_offset, seg, block_});
      }
      end_ += block_->data.size();
    }
    size_t n = std::min(buf.size(), block_->data.size() - pos_);
    std::memcpy(buf.data(), block_->data.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Where the stream bytes [start, end) came from.
  SeedLocation Locate(uint64_t start, uint64_t end) const {
    SeedLocation loc;
    for (const Placed& p : placed_) {
      const uint64_t p_end = p.start + p.seg.size;
      if (p_end <= start) {
        continue;
      }
      if (p.start >= end) {
        break;
      }
      const uint64_t from = std::max(start, p.start);
      const uint64_t to = std::min(end, p_end);
      const uint64_t skip = from - p.start;
      SeedLocation::Piece piece;
      piece.file = p.seg.file;
      piece.size = to - from;
      if (p.seg.file < 0) {
        piece.offset = loc.mem.size();
        const auto* bytes = p.block->data.data() + p.seg.block_offset + skip;
        loc.mem.append(reinterpret_cast<const char*>(bytes), piece.size);
      } else {
        piece.offset = p.seg.file_offset + skip;
      }
      if (!loc.pieces.empty()) {
        SeedLocation::Piece& last = loc.pieces.back();
        if (last.file == piece.file && last.offset + last.size == piece.offset) {
          last.size += piece.size;
          continue;
        }
      }
      loc.pieces.push_back(piece);
    }
    return loc;
  }

  // Forgets where the bytes before `pos` came from.
  void Drop(uint64_t pos) {
    while (!placed_.empty() && placed_.front().start + placed_.front().seg.size <= pos) {
      placed_.pop_front();
    }
  }

 private:
  Chan<BlockPtr>& in_;
  const Context& ctx_;
  BlockPtr block_;
  size_t pos_ = 0;
  uint64_t end_ = 0;  // stream offset after the last block received
  std::deque<Placed> placed_;
};

// ---- the record of a download ----

// Whether the local file is still the one the extraction wrote: a changed size, time or mode
// means it was edited or replaced since, and reading it would be wasted.
bool LooksExtracted(const struct stat& st, const RecordedEntry& e) {
  const Time mtime = TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == e.Size && mtime == e.MTime &&
         (st.st_mode & 0777) == e.Mode.Perm();
}

bool LooksExtracted(const std::string& path, const RecordedEntry& e) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && LooksExtracted(st, e);
}

// Whether the open file still shows what `f` says an unchanged file shows.
bool StillUnchanged(int fd, const SeedFile& f) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == f.inode &&
         ChangeTimeOf(st) == f.change_time && static_cast<uint64_t>(st.st_size) == f.size &&
         TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == f.mtime;
}

class RecordReader final : public FilesystemReader {
 public:
  RecordReader(std::string root, std::vector<RecordedEntry> record)
      : root_(CleanPath(root)), record_(std::move(record)) {}

  Result<std::optional<File>> Next() override {
    while (next_ < record_.size()) {
      const RecordedEntry& e = record_[next_++];
      if (!skip_below_.empty() && e.Name.starts_with(skip_below_)) {
        continue;
      }
      skip_below_.clear();
      File f;
      f.Path = e.Name == "." ? root_ : JoinPath(root_, e.Name);
      f.Name = BaseName(f.Path);
      f.Mode = e.Mode;
      f.Size = e.IsFile ? e.Size : 0;
      f.LinkTarget = e.Target;
      f.ModTime = e.MTime;
      f.Uid = e.UID;
      f.Gid = e.GID;
      f.DevMajor = e.Major;
      f.DevMinor = e.Minor;
      if (e.Xattrs) {
        f.Xattrs = *e.Xattrs;
      }
      // A node whose mode and records disagree would be archived otherwise than it was; left
      // out, with all it holds.
      if (e.IsFile != e.Mode.IsRegular()) {
        skip_below_ = e.Name + "/";
        continue;
      }
      if (e.IsFile && !LooksExtracted(f.Path, e)) {
        continue;
      }
      return f;
    }
    return std::nullopt;
  }

 private:
  std::string root_;
  std::vector<RecordedEntry> record_;
  size_t next_ = 0;
  std::string skip_below_;
};

}  // namespace

std::unique_ptr<FilesystemReader> NewRecordReader(std::string root,
                                                  std::vector<RecordedEntry> record) {
  return std::make_unique<RecordReader>(std::move(root), std::move(record));
}

// Fills a ChunkSeed from the chunking side of the pass.
class SeedBuilder {
 public:
  static ChunkSeed Recorded(const std::string& root, const std::vector<RecordedEntry>& record,
                            const Index& recorded_index, const Index& index,
                            const std::optional<ChunkID>& metadata);

  static ChunkSeed Build(const Context& ctx, FilesystemReader& reader, const std::string& root,
                         const Index& index) {
    ChunkSeed seed;
    std::unordered_set<ChunkID, ChunkIDHash> wanted;
    for (const IndexChunk& c : index.Chunks) {
      wanted.insert(c.ID);
    }
    if (wanted.empty()) {
      return seed;
    }
    TaskGroup group(ctx);
    Chan<BlockPtr> blocks(2);
    PendingRead pending;
    // Stable addresses while sources refer to their entries.
    std::deque<SeedFile> files;
    group.Go([&](const Context& gctx) -> Result<void> {
      SeedTreeReader tree(reader, root, files, pending);
      SeedSink sink(blocks, gctx, pending);
      // Straight into the sink, which gathers writes itself: it must see each payload write as
      // the file source made it.
      fsBufReader buffered(tree);
      FormatEncoder encoder(sink);
      Result<int64_t> archived = tar(gctx, encoder, buffered, std::nullopt);
      Result<void> flushed = archived ? sink.Flush() : Result<void>{};
      blocks.Close();
      if (!archived) {
        return Fail(std::move(archived).error());
      }
      return flushed;
    });

    // Cutting is sequential; hashing, the larger part of the work, is spread over a few
    // threads, sixteen chunks at a time, which hash several times faster together.
    struct Job {
      SharedBytes data;
      SeedLocation where;
    };
    using Batch = std::vector<Job>;
    constexpr size_t kBatch = 16;
    Chan<Batch> jobs(2);
    std::mutex mu;
    TaskGroup hashers(ctx);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      hashers.Go([&](const Context& hctx) -> Result<void> {
        std::vector<ByteSpan> spans;
        std::vector<ChunkID> ids;
        while (std::optional<Batch> batch = jobs.Recv(hctx)) {
          spans.clear();
          for (const Job& job : *batch) {
            spans.push_back(job.data.span());
          }
          ids.resize(spans.size());
          Digest.SumMany(spans, ids);
          std::scoped_lock lock(mu);
          for (size_t j = 0; j < batch->size(); ++j) {
            Job& job = (*batch)[j];
            if (wanted.contains(ids[j]) &&
                seed.located_.try_emplace(ids[j], std::move(job.where)).second) {
              seed.bytes_ += job.data.size();
            }
          }
        }
        return {};
      });
    }

    const Context gctx = group.context();
    BlockSource src(blocks, gctx);
    auto chunker = NewChunker(src, index.Index.ChunkSizeMin, index.Index.ChunkSizeAvg,
                              index.Index.ChunkSizeMax);
    if (chunker) {
      Batch batch;
      for (;;) {
        ChunkerOutput out = chunker->Next();
        const bool last = out.data.empty() || static_cast<bool>(out.error);
        if (!last) {
          const uint64_t end = out.start + out.data.size();
          Job job{out.data, src.Locate(out.start, end)};
          // Its own bytes are held here as this pass hashed them; a file's, while the file still
          // shows the status noted as it was read (SeedFileSource).
          job.where.unchanged = true;
          src.Drop(end);
          batch.push_back(std::move(job));
        }
        if ((last || batch.size() == kBatch) && !batch.empty()) {
          if (!jobs.Send(std::move(batch), gctx)) {
            break;
          }
          batch = Batch();
        }
        if (last) {
          break;
        }
      }
    }
    jobs.Close();
    (void)hashers.Wait();
    // The archiving side may still wait to hand over a block nobody takes.
    group.Cancel();
    // An archive cut short still located real chunks, each checked again when read.
    (void)group.Wait();
    seed.files_.assign(std::make_move_iterator(files.begin()),
                       std::make_move_iterator(files.end()));
    return seed;
  }
};

ChunkSeed NewChunkSeed(const Context& ctx, FilesystemReader& reader, const std::string& root,
                       const Index& index) {
  return SeedBuilder::Build(ctx, reader, root, index);
}

const SeedLocation* ChunkSeed::Find(const ChunkID& id) const {
  auto it = located_.find(id);
  return it == located_.end() ? nullptr : &it->second;
}

std::optional<SharedBytes> ChunkSeed::Read(const ChunkID& id, uint64_t size) const {
  auto it = located_.find(id);
  if (it == located_.end()) {
    return std::nullopt;
  }
  const SeedLocation& loc = it->second;
  // Filled completely below before anyone sees it, so not cleared first.
  std::shared_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(size)]);
  uint64_t at = 0;
  int32_t open_file = -1;
  UniqueFd fd;
  bool unchanged = loc.unchanged;
  for (const SeedLocation::Piece& p : loc.pieces) {
    if (at + p.size > size) {
      return std::nullopt;
    }
    MutableByteSpan dst(out.get() + at, static_cast<size_t>(p.size));
    if (p.file < 0) {
      std::memcpy(dst.data(), loc.mem.data() + p.offset, dst.size());
    } else {
      if (p.file != open_file) {
        // A write that began while the file was read shows in its status now.
        unchanged = unchanged && (open_file < 0 || StillUnchanged(fd.get(), FileAt(open_file)));
        const SeedFile& f = FileAt(p.file);
        fd = OpenRegular(f.path);
        open_file = p.file;
        // A file replaced or touched since (by this very extraction, say) is read all the same,
        // and its bytes are checked.
        unchanged = unchanged && f.unchanged && fd.valid() && StillUnchanged(fd.get(), f);
      }
      if (!fd.valid() || !PreadFull(fd.get(), dst, p.offset)) {
        return std::nullopt;
      }
    }
    at += p.size;
  }
  if (at != size) {
    return std::nullopt;
  }
  unchanged = unchanged && (open_file < 0 || StillUnchanged(fd.get(), FileAt(open_file)));
  ByteSpan bytes(out.get(), static_cast<size_t>(size));
  if (!unchanged && Digest.Sum(bytes) != id) {
    return std::nullopt;
  }
  return SharedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
}

ChunkOrigins::ChunkOrigins(const Index& index, const ChunkSeed& seed)
    : index_(index), seed_(seed), seeded_(index.Chunks.size(), 0) {}

bool ChunkOrigins::ReadFrom(uint64_t start, uint64_t size, const std::string& path,
                            uint64_t offset) const {
  const auto& chunks = index_.Chunks;
  uint64_t pos = start;
  const uint64_t end = start + size;
  // The chunk holding `pos`: the last one starting at or before it.
  auto it = std::partition_point(chunks.begin(), chunks.end(),
                                 [&](const IndexChunk& c) { return c.Start <= pos; });
  if (it == chunks.begin()) {
    return false;
  }
  --it;
  for (; pos < end; ++it) {
    if (it == chunks.end() || it->Start > pos || pos >= it->Start + it->Size ||
        seeded_[static_cast<size_t>(it - chunks.begin())] == 0) {
      return false;
    }
    const SeedLocation* loc = seed_.Find(it->ID);
    if (loc == nullptr) {
      return false;
    }
    uint64_t piece_start = it->Start;
    for (const SeedLocation::Piece& p : loc->pieces) {
      const uint64_t piece_end = piece_start + p.size;
      if (pos >= piece_start && pos < piece_end) {
        const uint64_t to = std::min(end, piece_end);
        if (p.file < 0 || p.offset + (pos - piece_start) != offset + (pos - start) ||
            seed_.FilePath(p.file) != path) {
          return false;
        }
        pos = to;
        if (pos == end || pos < piece_end) {
          break;
        }
      }
      piece_start = piece_end;
    }
    if (pos < end && pos < it->Start + it->Size) {
      // The location ended before the chunk did.
      return false;
    }
  }
  return true;
}

}  // namespace qel::castore

namespace qel::castore {

KeepIdenticalWriter::KeepIdenticalWriter(FilesystemWriter& inner, std::string root,
                                         const ChunkOrigins* origins, NodeObserver* next)
    : inner_(inner), root_(CleanPath(root)), origins_(origins), next_(next) {}

void KeepIdenticalWriter::Seen(const Node& node, uint64_t offset, uint64_t end) {
  payload_start_.reset();
  const std::string& name =
      std::visit([](const auto& n) -> const std::string& { return n.Name; }, node);
  // Whatever was noted for this path belongs to a node this one replaces.
  left_.erase(name);
  if (const auto* f = std::get_if<NodeFile>(&node)) {
    payload_start_ = end - f->Size;
    payload_name_ = f->Name;
  }
  if (next_ != nullptr) {
    next_->Seen(node, offset, end);
  }
}

void KeepIdenticalWriter::Note(const std::string& name, const std::string& path,
                               const struct stat& st) {
  // The record's own directory is never written from the archive: a file there is not one the
  // extraction left.
  const std::string reserved = JoinPath(root_, ".qel");
  if (path.starts_with(reserved) &&
      (path.size() == reserved.size() || path[reserved.size()] == '/')) {
    return;
  }
  if (S_ISREG(st.st_mode)) {
    left_.insert_or_assign(name, Left{st.st_ino, ChangeTimeOf(st)});
  }
}

void KeepIdenticalWriter::Stamp(std::vector<RecordedEntry>& entries) const {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
    return;
  }
  StampAt(entries, static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

void KeepIdenticalWriter::StampAt(std::vector<RecordedEntry>& entries, int64_t now) const {
  for (RecordedEntry& e : entries) {
    auto it = e.IsFile ? left_.find(e.Name) : left_.end();
    // Many kernels stamp files from a clock that moves in ticks of a few milliseconds: a change
    // made within the tick a file was last changed in leaves its change time as it was. Only a
    // file last changed before the current tick is sure to show any later change.
    if (it == left_.end() || it->second.change_time >= now) {
      continue;
    }
    e.Inode = it->second.inode;
    e.ChangeTime = it->second.change_time;
  }
}

namespace {

// A file's contents as the archive has them, when the local file at the same name was found to
// hold the first `prefix` bytes already: those bytes from the local file, then `piece` (the
// archive's bytes already taken from `rest`), then the rest of `rest`.
class SplicedSource final : public ByteSource {
 public:
  SplicedSource(int fd, uint64_t prefix, Bytes piece, ByteSource& rest)
      : fd_(fd), prefix_(prefix), piece_(std::move(piece)), rest_(rest) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (buf.empty()) {
      return size_t{0};
    }
    if (pos_ < prefix_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), prefix_ - pos_));
      if (!PreadFull(fd_, buf.first(n), pos_)) {
        return Errorf("read back unchanged contents: {}", ErrnoText(errno != 0 ? errno : EIO));
      }
      pos_ += n;
      return n;
    }
    if (piece_pos_ < piece_.size()) {
      const size_t n = std::min(buf.size(), piece_.size() - piece_pos_);
      std::memcpy(buf.data(), piece_.data() + piece_pos_, n);
      piece_pos_ += n;
      return n;
    }
    return rest_.Read(buf);
  }

  std::optional<Result<ByteSpan>> Borrow(size_t max) override {
    if (pos_ < prefix_ || piece_pos_ < piece_.size()) {
      return std::nullopt;
    }
    return rest_.Borrow(max);
  }

 private:
  int fd_;
  uint64_t prefix_;
  uint64_t pos_ = 0;
  Bytes piece_;
  size_t piece_pos_ = 0;
  ByteSource& rest_;
};

}  // namespace

Result<void> KeepIdenticalWriter::CreateFile(const NodeFile& n) {
  // A time of the epoch is not applied, so the written file would get the current one.
  if (n.Name == "." || n.MTime == Time() || n.Data == nullptr) {
    return inner_.CreateFile(n);
  }
  const std::string path = JoinPath(root_, n.Name);
  struct stat kept {};
  QEL_TRY_ASSIGN(bool was_kept, Create(n, path, kept));
  // A kept file is noted as it was before its contents were compared, so a change made
  // meanwhile shows next time; a written one as it is right after it took its name.
  if (!was_kept && ::lstat(path.c_str(), &kept) != 0) {
    return {};
  }
  Note(n.Name, path, kept);
  return {};
}

Result<bool> KeepIdenticalWriter::Create(const NodeFile& n, const std::string& path,
                                         struct stat& st) {
  // What writing the file would make of it, apart from the contents.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != n.Size || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
      st.st_gid != ::getegid() || (st.st_mode & 07777) != (FilemodeToStatMode(n.Mode) & 07777) ||
      TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != n.MTime ||
      ::llistxattr(path.c_str(), nullptr, 0) != 0) {
    QEL_TRY(inner_.CreateFile(n));
    return false;
  }
  // The contents are compared as the archive's bytes arrive, which are checked against their
  // chunk IDs whatever their source; from the first difference on the file is written.
  UniqueFd fd = OpenRegular(path);
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
      ChangeTimeOf(opened) != ChangeTimeOf(st)) {
    QEL_TRY(inner_.CreateFile(n));
    return false;
  }
  constexpr size_t kPiece = size_t{256} << 10;
  // Where the contents lie in the stream, when this writer was shown the node.
  const bool known_place = origins_ != nullptr && payload_start_ && payload_name_ == n.Name;
  Bytes mine;
  Bytes theirs;
  uint64_t pos = 0;
  for (;;) {
    ByteSpan piece;
    if (auto lent = n.Data->Borrow(kPiece)) {
      QEL_TRY_ASSIGN(piece, std::move(*lent));
    } else {
      theirs.resize(kPiece);
      QEL_TRY_ASSIGN(size_t got, n.Data->Read(theirs));
      piece = ByteSpan(theirs.data(), got);
    }
    if (piece.empty()) {
      break;
    }
    const bool fits = pos + piece.size() <= n.Size;
    // Bytes read out of this file at this very place need no second look.
    const bool from_here =
        fits && known_place && origins_->ReadFrom(*payload_start_ + pos, piece.size(), path, pos);
    if (!from_here) {
      mine.resize(piece.size());
    }
    if (!fits || (!from_here && (!PreadFull(fd.get(), mine, pos) ||
                                 std::memcmp(mine.data(), piece.data(), piece.size()) != 0))) {
      SplicedSource spliced(fd.get(), pos, Bytes(piece.begin(), piece.end()), *n.Data);
      NodeFile rewritten = n;
      rewritten.Data = &spliced;
      QEL_TRY(inner_.CreateFile(rewritten));
      return false;
    }
    pos += piece.size();
  }
  if (pos != n.Size) {
    QEL_TRY(inner_.CreateFile(n));
    return false;
  }
  ++kept_;
  return true;
}

}  // namespace qel::castore

namespace qel::castore {

ChunkSeed SeedBuilder::Recorded(const std::string& root, const std::vector<RecordedEntry>& record,
                                const Index& recorded_index, const Index& index,
                                const std::optional<ChunkID>& metadata) {
  ChunkSeed seed;
  std::unordered_set<ChunkID, ChunkIDHash> wanted;
  for (const IndexChunk& c : index.Chunks) {
    wanted.insert(c.ID);
  }
  const RecordedLayout layout(record);
  // The layout's runs with the local files behind the contents: a file that no longer looks as
  // the extraction left it holds bytes nobody knows.
  struct Placed {
    uint64_t start = 0;
    uint64_t size = 0;
    int32_t file = -1;  // -1: the layout's own bytes at `offset`; -2: unknown
    uint64_t offset = 0;
  };
  std::vector<Placed> runs;
  runs.reserve(layout.runs().size());
  const std::string clean_root = CleanPath(root);
  for (const RecordedLayout::Run& r : layout.runs()) {
    Placed p{r.start, r.size, -1, r.offset};
    if (r.kind == RecordedLayout::Run::Kind::kUnknown) {
      p.file = -2;
    } else if (r.kind == RecordedLayout::Run::Kind::kContents) {
      const RecordedEntry& e = record[r.entry];
      const std::string path = e.Name == "." ? clean_root : JoinPath(clean_root, e.Name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && LooksExtracted(st, e)) {
        const bool unchanged = e.Inode != 0 && st.st_ino == e.Inode &&
                               ChangeTimeOf(st) == e.ChangeTime && OnlyMine(st);
        seed.files_.push_back(SeedFile{.path = path,
                                       .unchanged = unchanged,
                                       .inode = e.Inode,
                                       .change_time = e.ChangeTime,
                                       .size = e.Size,
                                       .mtime = e.MTime});
        p.file = static_cast<int32_t>(seed.files_.size() - 1);
        p.offset = 0;
      } else {
        p.file = -2;
      }
    }
    runs.push_back(p);
  }
  // The layout's own bytes are the ones the recorded extraction read, if they hash alike.
  const bool layout_checked =
      metadata && layout.complete() &&
      Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(layout.bytes().data()),
                          layout.bytes().size())) == *metadata;
  for (const IndexChunk& c : recorded_index.Chunks) {
    if (!wanted.contains(c.ID) || seed.located_.contains(c.ID)) {
      continue;
    }
    const uint64_t end = c.Start + c.Size;
    auto it = std::partition_point(runs.begin(), runs.end(),
                                   [&](const Placed& r) { return r.start + r.size <= c.Start; });
    SeedLocation loc;
    uint64_t covered = c.Start;
    bool known = true;
    for (; it != runs.end() && it->start < end && known; ++it) {
      if (it->file == -2 || it->start > covered) {
        known = false;
        break;
      }
      const uint64_t from = std::max(c.Start, it->start);
      const uint64_t to = std::min(end, it->start + it->size);
      SeedLocation::Piece piece;
      piece.size = to - from;
      if (it->file == -1) {
        piece.offset = loc.mem.size();
        loc.mem.append(layout.bytes(), it->offset + (from - it->start), piece.size);
      } else {
        piece.file = it->file;
        piece.offset = it->offset + (from - it->start);
      }
      loc.pieces.push_back(piece);
      covered = to;
    }
    if (!known || covered != end) {
      continue;
    }
    loc.unchanged = std::ranges::all_of(loc.pieces, [&](const auto& p) {
      return p.file < 0 ? layout_checked : seed.files_[static_cast<size_t>(p.file)].unchanged;
    });
    seed.bytes_ += c.Size;
    seed.located_.emplace(c.ID, std::move(loc));
  }
  return seed;
}

ChunkSeed NewRecordedChunkSeed(const std::string& root, const std::vector<RecordedEntry>& record,
                               const Index& recorded_index, const Index& index,
                               const std::optional<ChunkID>& metadata) {
  return SeedBuilder::Recorded(root, record, recorded_index, index, metadata);
}

}  // namespace qel::castore
