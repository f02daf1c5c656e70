#include "qel/castore/remote/seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <utility>

#include "qel/base/concurrency/chan.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/digest.hpp"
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
class SeedFileSource final : public ReadCloser {
 public:
  SeedFileSource(std::string path, int32_t file, uint64_t size, PendingRead& pending)
      : path_(std::move(path)), file_(file), size_(size), pending_(pending) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (pos_ == size_ || buf.empty()) {
      return size_t{0};
    }
    if (!opened_) {
      opened_ = true;
      fd_ = OpenRegular(path_);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos_));
    MutableByteSpan want = buf.first(n);
    if (!fd_.valid() || !PreadFull(fd_.get(), want, pos_)) {
      std::memset(want.data(), 0, want.size());
      fd_ = UniqueFd();
    }
    pending_ = PendingRead{want.data(), n, file_, pos_};
    pos_ += n;
    return n;
  }

  Result<void> Close() override {
    fd_ = UniqueFd();
    return {};
  }

 private:
  std::string path_;
  int32_t file_;
  uint64_t size_;
  PendingRead& pending_;
  uint64_t pos_ = 0;
  bool opened_ = false;
  UniqueFd fd_;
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
  SeedTreeReader(FilesystemReader& inner, const std::string& root, std::vector<std::string>& files,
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
        files_.push_back(f->Path);
        f->Data = std::make_unique<SeedFileSource>(f->Path, static_cast<int32_t>(files_.size() - 1),
                                                   f->Size, pending_);
      }
      return f;
    }
  }

 private:
  FilesystemReader& inner_;
  std::string reserved_;
  std::vector<std::string>& files_;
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
  // Whether the local file is still the one the extraction wrote: a changed size, time or mode
  // means it was edited or replaced since, and reading it would be wasted.
  static bool LooksExtracted(const std::string& path, const RecordedEntry& e) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    const Time mtime = TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return static_cast<uint64_t>(st.st_size) == e.Size && mtime == e.MTime &&
           (st.st_mode & 0777) == e.Mode.Perm();
  }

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
    group.Go([&](const Context& gctx) -> Result<void> {
      SeedTreeReader tree(reader, root, seed.files_, pending);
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

    const Context gctx = group.context();
    BlockSource src(blocks, gctx);
    auto chunker = NewChunker(src, index.Index.ChunkSizeMin, index.Index.ChunkSizeAvg,
                              index.Index.ChunkSizeMax);
    if (chunker) {
      for (;;) {
        ChunkerOutput out = chunker->Next();
        if (out.data.empty() || out.error) {
          break;
        }
        const uint64_t end = out.start + out.data.size();
        ChunkID id = Digest.Sum(out.data.span());
        if (wanted.contains(id) && !seed.located_.contains(id)) {
          seed.located_.emplace(id, src.Locate(out.start, end));
          seed.bytes_ += out.data.size();
        }
        src.Drop(end);
      }
    }
    // The archiving side may still wait to hand over a block nobody takes.
    group.Cancel();
    // An archive cut short still located real chunks, each checked again when read.
    (void)group.Wait();
    return seed;
  }
};

ChunkSeed NewChunkSeed(const Context& ctx, FilesystemReader& reader, const std::string& root,
                       const Index& index) {
  return SeedBuilder::Build(ctx, reader, root, index);
}

std::optional<SharedBytes> ChunkSeed::Read(const ChunkID& id, uint64_t size) const {
  auto it = located_.find(id);
  if (it == located_.end()) {
    return std::nullopt;
  }
  const SeedLocation& loc = it->second;
  Bytes out(static_cast<size_t>(size));
  uint64_t at = 0;
  int32_t open_file = -1;
  UniqueFd fd;
  for (const SeedLocation::Piece& p : loc.pieces) {
    if (at + p.size > size) {
      return std::nullopt;
    }
    MutableByteSpan dst(out.data() + at, static_cast<size_t>(p.size));
    if (p.file < 0) {
      std::memcpy(dst.data(), loc.mem.data() + p.offset, dst.size());
    } else {
      if (p.file != open_file) {
        fd = OpenRegular(files_[static_cast<size_t>(p.file)]);
        open_file = p.file;
      }
      if (!fd.valid() || !PreadFull(fd.get(), dst, p.offset)) {
        return std::nullopt;
      }
    }
    at += p.size;
  }
  if (at != size || Digest.Sum(ByteSpan(out)) != id) {
    return std::nullopt;
  }
  return SharedBytes(std::move(out));
}

}  // namespace qel::castore
