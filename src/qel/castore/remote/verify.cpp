#include "qel/castore/remote/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qel/base/concurrency/pipe.hpp"
#include "qel/base/concurrency/task_group.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/format/writer.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/tar.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/tarindex.hpp"
#include "qel/castore/remote/untarindex.hpp"

namespace qel::castore {
namespace {

struct WalkLess {
  bool operator()(const std::string& a, const std::string& b) const { return WalkOrderLess(a, b); }
};

// What is known so far of one comparison: the local tree, the version's nodes met, and the
// differences found.
class Comparison {
 public:
  Comparison(std::string root, const VerifyOptions& options)
      : root_(CleanPath(root)), options_(options) {}

  // Describes the local tree, its root included.
  Result<void> LoadLocal() {
    QEL_TRY_ASSIGN(TreeNode top, DescribeLocalNode(root_, "."));
    local_.emplace(".", std::move(top));
    return WalkTree(root_, options_.Reserved,
                    [this](const std::string& name, const std::string& path,
                           const struct stat& st) -> Result<bool> {
                      QEL_TRY_ASSIGN(TreeNode node, DescribeLocalNode(path, name, st));
                      local_.emplace(name, std::move(node));
                      return true;
                    });
  }

  // Takes note of one node of the local tree.
  void AddLocal(TreeNode node) {
    std::string name = node.Name;
    local_.insert_or_assign(std::move(name), std::move(node));
  }

  bool IsReserved(const std::string& name) const {
    const std::string& r = options_.Reserved;
    return !r.empty() && name.starts_with(r) && (name.size() == r.size() || name[r.size()] == '/');
  }

  // Takes note of one node of the version and compares what describes it. Returns the local
  // node when the bytes of a regular file remain to be compared.
  const TreeNode* Visit(const TreeNode& version) {
    if (IsReserved(version.Name)) {
      return nullptr;
    }
    seen_.insert(version.Name);
    if (Covered(version.Name)) {
      return nullptr;
    }
    auto it = local_.find(version.Name);
    if (it == local_.end()) {
      diffs_[version.Name] = Difference{Difference::Kind::Missing, version.Name, 0};
      covered_.insert(version.Name);
      return nullptr;
    }
    const unsigned aspects = CompareNodes(version, it->second);
    if ((aspects & kDiffType) != 0) {
      covered_.insert(version.Name);
    }
    if (aspects != 0) {
      diffs_[version.Name] = Difference{Difference::Kind::Changed, version.Name, aspects};
    }
    const bool same_length = (aspects & (kDiffType | kDiffContent)) == 0;
    return version.Mode.IsRegular() && same_length && version.Size > 0 ? &it->second : nullptr;
  }

  void ContentDiffers(const std::string& name) {
    Difference& d = diffs_[name];
    d.What = Difference::Kind::Changed;
    d.Name = name;
    d.Aspects |= kDiffContent;
  }

  std::string PathOf(const std::string& name) const { return JoinPath(root_, name); }

  // The differences in walk order, extra entries included when asked for.
  std::vector<Difference> Finish() {
    if (options_.Strict) {
      for (const auto& [name, node] : local_) {
        if (name != "." && !seen_.contains(name) && !Covered(name)) {
          diffs_[name] = Difference{Difference::Kind::Extra, name, 0};
          covered_.insert(name);
        }
      }
    }
    std::vector<Difference> out;
    out.reserve(diffs_.size());
    for (auto& [name, d] : diffs_) {
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  // Whether an enclosing directory was already reported as a whole.
  bool Covered(const std::string& name) const {
    for (std::string dir = DirName(name); dir != "." && dir != "/"; dir = DirName(dir)) {
      if (covered_.contains(dir)) {
        return true;
      }
    }
    return false;
  }

  std::string root_;
  VerifyOptions options_;
  std::map<std::string, TreeNode, WalkLess> local_;
  std::unordered_set<std::string> seen_;
  // Names reported for everything below them: missing, extra, or of another kind.
  std::unordered_set<std::string> covered_;
  std::map<std::string, Difference, WalkLess> diffs_;
};

// Whether the file at `path` holds exactly the `size` bytes `data` yields. Reads `data` only as
// far as needed. Errors: "open <path>: <reason>", the read errors of either side.
Result<bool> SameBytes(const std::string& path, ByteSource& data, uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return Errorf("open {}: {}", path, ErrnoText(err));
  }
  FdSource local(fd.get(), path);
  constexpr size_t kPiece = 64 * 1024;
  Bytes want(kPiece);
  Bytes have(kPiece);
  uint64_t left = size;
  while (left > 0) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    QEL_TRY(ReadFull(data, MutableByteSpan(want.data(), n)));
    QEL_TRY_ASSIGN(size_t got, ReadUpTo(local, MutableByteSpan(have.data(), n)));
    if (got != n || std::memcmp(want.data(), have.data(), n) != 0) {
      return false;
    }
    left -= n;
  }
  // A file that grew since it was described holds more than the version.
  uint8_t extra = 0;
  QEL_TRY_ASSIGN(size_t more, local.Read(MutableByteSpan(&extra, 1)));
  return more == 0;
}

template <class N>
TreeNode Describe(const N& n) {
  TreeNode t;
  t.Name = n.Name;
  t.Mode = n.Mode;
  t.MTime = n.MTime;
  return t;
}

// A writer that writes nothing: it compares each node of the version's archive with the local
// tree.
class ComparingWriter final : public FilesystemWriter {
 public:
  explicit ComparingWriter(Comparison& cmp) : cmp_(cmp) {}

  Result<void> CreateDir(const NodeDirectory& n) override {
    cmp_.Visit(Describe(n));
    return {};
  }
  Result<void> CreateFile(const NodeFile& n) override {
    TreeNode t = Describe(n);
    t.Size = n.Size;
    if (cmp_.Visit(t) == nullptr) {
      return {};
    }
    QEL_TRY_ASSIGN(bool same, SameBytes(cmp_.PathOf(n.Name), *n.Data, n.Size));
    if (!same) {
      cmp_.ContentDiffers(n.Name);
    }
    return {};
  }
  Result<void> CreateSymlink(const NodeSymlink& n) override {
    TreeNode t = Describe(n);
    t.Target = n.Target;
    cmp_.Visit(t);
    return {};
  }
  Result<void> CreateDevice(const NodeDevice& n) override {
    TreeNode t = Describe(n);
    t.Major = n.Major;
    t.Minor = n.Minor;
    cmp_.Visit(t);
    return {};
  }
  Result<void> Finish() override { return {}; }

 private:
  Comparison& cmp_;
};

constexpr uint32_t kModeBits =
    NodeMode::kPerm | NodeMode::kSetuid | NodeMode::kSetgid | NodeMode::kSticky;

bool IsEpoch(Time t) { return t.time_since_epoch().count() == 0; }

// Counts what passes through: the position in the stream of the next byte written.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(ByteSink& inner) : inner_(inner) {}
  Result<void> Write(ByteSpan data) override {
    QEL_TRY(inner_.Write(data));
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  ByteSink& inner_;
  uint64_t count_ = 0;
};

// A regular file's contents that note, on the first read, where in the stream they start: the
// encoder writes a payload's header before it reads the first byte of the contents.
class PayloadStart final : public ReadCloser {
 public:
  PayloadStart(std::unique_ptr<ReadCloser> inner, const CountingSink& position,
               std::unordered_map<std::string, uint64_t>& starts, std::string name)
      : inner_(std::move(inner)), position_(position), starts_(starts), name_(std::move(name)) {}
  Result<size_t> Read(MutableByteSpan buf) override {
    if (!noted_) {
      starts_[name_] = position_.count();
      noted_ = true;
    }
    return inner_->Read(buf);
  }
  Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ReadCloser> inner_;
  const CountingSink& position_;
  std::unordered_map<std::string, uint64_t>& starts_;
  std::string name_;
  bool noted_ = false;
};

// The local tree as the archiver is to see it: nodes of the reserved name left out, every node
// described to the comparison, and what a download does not restore taken from the record.
class RecordedTreeReader final : public FilesystemReader {
 public:
  RecordedTreeReader(FilesystemReader& inner, std::string root, Comparison& cmp,
                     const std::unordered_map<std::string, const RecordedEntry*>& record,
                     const CountingSink& position)
      : inner_(inner), root_(CleanPath(root)), cmp_(cmp), record_(record), position_(position) {}

  Result<std::optional<File>> Next() override {
    for (;;) {
      QEL_TRY_ASSIGN(std::optional<File> f, inner_.Next());
      if (!f) {
        return f;
      }
      std::string name = RelativeName(f->Path);
      if (cmp_.IsReserved(name)) {
        QEL_TRY(f->Close());
        continue;
      }
      cmp_.AddLocal(Describe(*f, name));
      // No download creates a named pipe or socket, and the archiver would only announce that it
      // skips one: it is an extra entry, nothing more.
      if (!f->IsDir() && !f->IsRegular() && !f->IsSymlink() && !f->IsDevice()) {
        QEL_TRY(f->Close());
        continue;
      }
      Adjust(*f, name);
      if (f->IsRegular() && f->Data != nullptr) {
        f->Data =
            std::make_unique<PayloadStart>(std::move(f->Data), position_, starts_, std::move(name));
      }
      return f;
    }
  }

  // Where each regular file's contents start in the local stream, by name (empty files have
  // none).
  const std::unordered_map<std::string, uint64_t>& starts() const { return starts_; }

 private:
  std::string RelativeName(const std::string& path) const {
    if (path == root_) {
      return ".";
    }
    return path.substr(root_ == "/" ? 1 : root_.size() + 1);
  }

  static TreeNode Describe(const File& f, const std::string& name) {
    TreeNode t;
    t.Name = name;
    t.Mode = f.Mode;
    t.MTime = f.ModTime;
    t.Size = f.IsRegular() ? f.Size : 0;
    t.Target = f.LinkTarget;
    t.Major = f.DevMajor;
    t.Minor = f.DevMinor;
    return t;
  }

  // Gives the node what the version's archive carried where a download does not restore it.
  void Adjust(File& f, const std::string& name) const {
    auto it = record_.find(name);
    if (it == record_.end() || it->second->Mode.Type() != f.Mode.Type()) {
      return;
    }
    const RecordedEntry& r = *it->second;
    f.Uid = r.UID;
    f.Gid = r.GID;
    f.Xattrs = r.Xattrs.value_or(Xattrs{});
    if (f.IsDir() || f.IsSymlink()) {
      f.ModTime = r.MTime;
    } else if (IsEpoch(r.MTime)) {
      f.ModTime = r.MTime;
      f.Mode = NodeMode((f.Mode.bits & ~kModeBits) | (r.Mode.bits & kModeBits));
    }
  }

  FilesystemReader& inner_;
  std::string root_;
  Comparison& cmp_;
  const std::unordered_map<std::string, const RecordedEntry*>& record_;
  const CountingSink& position_;
  std::unordered_map<std::string, uint64_t> starts_;
};

// Takes every chunk as already stored: chunking a stream through it only computes identities.
class IdentityOnlyStore final : public WriteStore {
 public:
  Result<void> Close() override { return {}; }
  Result<Chunk> GetChunk(const ChunkID& id) override {
    return Fail(Error::NoSuchObject(id.String()));
  }
  Result<bool> HasChunk(const ChunkID&) override { return true; }
  std::string String() const override { return "identities only"; }
  Result<void> StoreChunk(Chunk) override { return {}; }
};

struct LocalChunks {
  Index index;
  // Where each regular file's contents start in the local stream, by name.
  std::unordered_map<std::string, uint64_t> starts;
};

// Archives and chunks the tree at `root` as a push does, adjusted by RecordedTreeReader; every
// local node is described to `cmp` on the way.
Result<LocalChunks> ChunkLocalTree(
    const Context& ctx, const std::string& root, Comparison& cmp,
    const std::unordered_map<std::string, const RecordedEntry*>& record, int workers) {
  auto [archive_out, archive_in] = Pipe(ctx);
  QEL_TRY_ASSIGN(Chunker chunker, NewChunker(archive_out, kTarIndexChunkSizeMin,
                                             kTarIndexChunkSizeAvg, kTarIndexChunkSizeMax));
  // Used by the archiving thread only, until it is joined.
  LocalFS fs = NewLocalFS(root, LocalFSOptions{});
  BufferedSink buffered(archive_in, size_t{512} << 10);
  // Before the buffer: counts the position in the stream, not what has been handed on.
  CountingSink counting(buffered);
  RecordedTreeReader reader(fs, root, cmp, record, counting);
  std::optional<Error> tar_err;
  std::jthread archiver([&, &archive_in = archive_in] {
    FormatEncoder encoder(counting);
    fsBufReader nodes(reader);
    auto tarred = tar(ctx, encoder, nodes, std::nullopt);
    auto flushed = buffered.Flush();
    if (!tarred) {
      tar_err = std::move(tarred).error();
    } else if (!flushed) {
      tar_err = std::move(flushed).error();
    }
    // Always the normal end, so the chunker reaches the end of the stream after a failure too.
    archive_in.Close();
  });
  IdentityOnlyStore identities;
  auto index = ChunkStream(ctx, std::move(chunker), identities, workers);
  if (!index) {
    archive_out.CloseWithError(index.error());
    archiver.join();
    return std::unexpected(std::move(index).error());
  }
  archiver.join();
  if (tar_err) {
    return std::unexpected(std::move(*tar_err));
  }
  return LocalChunks{std::move(*index), reader.starts()};
}

// The part of a regular file that one fetched chunk must show: the chunk's bytes from `from` to
// `to` (stream positions) against the file's from `file_offset` on.
struct Piece {
  std::string name;
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t file_offset = 0;
};

// Whether the file at `path` holds `want` at `offset`. Errors: "open <path>: <reason>",
// "read <path>: <reason>".
Result<bool> SameBytesAt(const std::string& path, uint64_t offset, ByteSpan want) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return Errorf("open {}: {}", path, ErrnoText(err));
  }
  Bytes have(want.size());
  size_t got = 0;
  while (got < have.size()) {
    const ssize_t n =
        ::pread(fd.get(), have.data() + got, have.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) {
        continue;
      }
      return Errorf("read {}: {}", path, ErrnoText(err));
    }
    if (n == 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return std::memcmp(have.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<std::vector<Difference>> VerifyByArchive(const Context& ctx, const std::string& root,
                                                const Index& index, Store& store,
                                                const VerifyOptions& options, ProgressBar* pb) {
  Comparison cmp(root, options);
  QEL_TRY(cmp.LoadLocal());
  ComparingWriter writer(cmp);
  QEL_TRY(UnTarIndex(ctx, writer, store, options.Workers, pb, index));
  return cmp.Finish();
}

Result<std::vector<Difference>> VerifyByRecord(const Context& ctx, const std::string& root,
                                               const Index& index, Store& store,
                                               const std::vector<RecordedEntry>& record,
                                               const VerifyOptions& options, ProgressBar* pb) {
  if (options.Workers < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", options.Workers);
  }
  Comparison cmp(root, options);
  std::unordered_map<std::string, const RecordedEntry*> by_name;
  by_name.reserve(record.size());
  for (const RecordedEntry& e : record) {
    by_name.emplace(e.Name, &e);
  }
  QEL_TRY_ASSIGN(LocalChunks local, ChunkLocalTree(ctx, root, cmp, by_name, options.Workers));
  std::unordered_map<uint64_t, const IndexChunk*> local_at;
  local_at.reserve(local.index.Chunks.size());
  for (const IndexChunk& c : local.index.Chunks) {
    local_at.emplace(c.Start, &c);
  }

  // The version's chunks whose bytes are needed, by position in the index, each with the pieces
  // of files it must show.
  std::map<size_t, std::vector<Piece>> needed;
  const std::vector<IndexChunk>& chunks = index.Chunks;
  for (const RecordedEntry& e : record) {
    TreeNode version;
    version.Name = e.Name;
    version.Mode = e.Mode;
    version.MTime = e.MTime;
    version.Size = e.Size;
    version.Target = e.Target;
    version.Major = e.Major;
    version.Minor = e.Minor;
    if (cmp.Visit(version) == nullptr || e.End < e.Size) {
      continue;
    }
    // The contents are the last bytes of the entry's own records.
    const uint64_t begin = e.End - e.Size;
    const uint64_t end = e.End;
    auto start = local.starts.find(e.Name);
    auto it = std::upper_bound(chunks.begin(), chunks.end(), begin,
                               [](uint64_t pos, const IndexChunk& c) { return pos < c.Start; });
    if (it != chunks.begin()) {
      --it;
    }
    for (; it != chunks.end() && it->Start < end; ++it) {
      if (it->Start + it->Size <= begin) {
        continue;
      }
      // The same identity at the same place relative to the file's contents: the same bytes.
      if (start != local.starts.end() && it->Start + start->second >= begin) {
        auto there = local_at.find(it->Start + start->second - begin);
        if (there != local_at.end() && there->second->ID == it->ID) {
          continue;
        }
      }
      const uint64_t from = std::max(it->Start, begin);
      const uint64_t to = std::min(it->Start + it->Size, end);
      needed[static_cast<size_t>(it - chunks.begin())].push_back(
          Piece{e.Name, from, to, from - begin});
    }
  }

  if (pb != nullptr) {
    pb->SetTotal(static_cast<int64_t>(needed.size()));
    pb->Start();
  }
  std::vector<const std::pair<const size_t, std::vector<Piece>>*> jobs;
  jobs.reserve(needed.size());
  for (const auto& job : needed) {
    jobs.push_back(&job);
  }
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards cmp's differences while workers run; never held across a fetch
  TaskGroup group(ctx);
  const size_t workers = std::min(static_cast<size_t>(options.Workers), jobs.size());
  for (size_t w = 0; w < workers; ++w) {
    group.Go([&](const Context& gctx) -> Result<void> {
      for (size_t i = next++; i < jobs.size(); i = next++) {
        if (gctx.Done()) {
          return Fail(Error::Interrupted());
        }
        const IndexChunk& c = chunks[jobs[i]->first];
        QEL_TRY_ASSIGN(Chunk chunk, store.GetChunk(c.ID));
        QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
        if (data.size() != c.Size) {
          return Errorf("unexpected size for chunk {}", c.ID.String());
        }
        for (const Piece& p : jobs[i]->second) {
          const ByteSpan want = data.span().subspan(static_cast<size_t>(p.from - c.Start),
                                                    static_cast<size_t>(p.to - p.from));
          QEL_TRY_ASSIGN(bool same, SameBytesAt(cmp.PathOf(p.name), p.file_offset, want));
          if (!same) {
            std::scoped_lock lock(mu);
            cmp.ContentDiffers(p.name);
          }
        }
        if (pb != nullptr) {
          pb->Increment();
        }
      }
      return {};
    });
  }
  auto fetched = group.Wait();
  if (pb != nullptr) {
    pb->Finish();
  }
  QEL_TRY(fetched);
  if (ctx.Done()) {
    return Fail(Error::Interrupted());
  }
  return cmp.Finish();
}

}  // namespace qel::castore
