#include "qel/castore/remote/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/remote/seed.hpp"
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

  // The local node of that name, if there is one.
  const TreeNode* Local(const std::string& name) const {
    auto it = local_.find(name);
    return it == local_.end() ? nullptr : &it->second;
  }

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

// Reads exactly buf.size() bytes of `fd` at `offset`; false at an early end. Errors: "read
// <path>: <reason>".
Result<bool> PreadFull(int fd, MutableByteSpan buf, uint64_t offset, const std::string& path) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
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
  return true;
}

// Whether the file at `path` holds exactly the `size` bytes `data` yields. Bytes that `origins`
// (may be null) says were read out of this very file at the same place, their stream position
// known from `payload_start`, are not read again: they were just read from it, and their chunk
// hashed. Reads `data` only as far as needed. Errors: "open <path>: <reason>", the read errors of
// either side.
Result<bool> SameBytes(const std::string& path, ByteSource& data, uint64_t size,
                       const ChunkOrigins* origins, std::optional<uint64_t> payload_start) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return Errorf("open {}: {}", path, ErrnoText(err));
  }
  constexpr size_t kPiece = 64 * 1024;
  Bytes want(kPiece);
  Bytes have(kPiece);
  uint64_t pos = 0;
  while (pos < size) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - pos, kPiece));
    ByteSpan piece;
    if (auto lent = data.Borrow(n)) {
      QEL_TRY_ASSIGN(piece, std::move(*lent));
      if (piece.empty()) {
        return Fail("unexpected EOF");
      }
    } else {
      QEL_TRY(ReadFull(data, MutableByteSpan(want.data(), n)));
      piece = ByteSpan(want.data(), n);
    }
    const bool from_here = origins != nullptr && payload_start &&
                           origins->ReadFrom(*payload_start + pos, piece.size(), path, pos);
    if (!from_here) {
      MutableByteSpan mine(have.data(), piece.size());
      QEL_TRY_ASSIGN(bool whole, PreadFull(fd.get(), mine, pos, path));
      if (!whole || std::memcmp(mine.data(), piece.data(), piece.size()) != 0) {
        return false;
      }
    }
    pos += piece.size();
  }
  // A file that grew since it was described holds more than the version.
  uint8_t extra = 0;
  QEL_TRY_ASSIGN(bool more, PreadFull(fd.get(), MutableByteSpan(&extra, 1), size, path));
  return !more;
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
// tree. As the extraction's observer it learns where each file's contents lie in the stream, so
// that bytes `origins` (may be null) says were read out of that very file are not read again.
class ComparingWriter final : public FilesystemWriter, public NodeObserver {
 public:
  // Contents it does not compare are declared to `unread` (may be null).
  explicit ComparingWriter(Comparison& cmp, const ChunkOrigins* origins = nullptr,
                           UnreadContents* unread = nullptr)
      : cmp_(cmp), origins_(origins), unread_(unread) {}

  void Seen(const Node& node, uint64_t, uint64_t end) override {
    payload_start_.reset();
    if (const auto* f = std::get_if<NodeFile>(&node)) {
      payload_start_ = end - f->Size;
      payload_name_ = f->Name;
    }
  }

  Result<void> CreateDir(const NodeDirectory& n) override {
    cmp_.Visit(Describe(n));
    return {};
  }
  Result<void> CreateFile(const NodeFile& n) override {
    TreeNode t = Describe(n);
    t.Size = n.Size;
    const bool placed = payload_start_ && payload_name_ == n.Name;
    if (cmp_.Visit(t) == nullptr) {
      if (placed && unread_ != nullptr) {
        unread_->Set(*payload_start_, *payload_start_ + n.Size);
      }
      return {};
    }
    QEL_TRY_ASSIGN(bool same, SameBytes(cmp_.PathOf(n.Name), *n.Data, n.Size, origins_,
                                        placed ? payload_start_ : std::nullopt));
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
  const ChunkOrigins* origins_;
  UnreadContents* unread_;
  // Where the contents of the regular file seen last start in the stream, and its name.
  std::optional<uint64_t> payload_start_;
  std::string payload_name_;
};

constexpr uint32_t kModeBits =
    NodeMode::kPerm | NodeMode::kSetuid | NodeMode::kSetgid | NodeMode::kSticky;

bool IsEpoch(Time t) { return t.time_since_epoch().count() == 0; }

// The local tree as the archiver is to see it: nodes of the reserved name left out, every node
// described to the comparison, and what a download does not restore taken from the record. The
// record decides nothing here but how the local archive is laid out: a record that lies only
// makes its chunks differ from the version's, which are then fetched.
class RecordedTreeReader final : public FilesystemReader {
 public:
  RecordedTreeReader(FilesystemReader& inner, std::string root, Comparison& cmp,
                     const std::unordered_map<std::string, const RecordedEntry*>& record)
      : inner_(inner), root_(CleanPath(root)), cmp_(cmp), record_(record) {}

  Result<std::optional<File>> Next() override {
    for (;;) {
      Result<std::optional<File>> next = inner_.Next();
      if (!next) {
        // Whoever reads this gives up on an error without passing it on; the comparison must
        // not go on with half the local tree.
        error_ = next.error();
        return next;
      }
      std::optional<File> f = std::move(*next);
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
      return f;
    }
  }

  // The error that ended the walk, if one did.
  const std::optional<Error>& error() const { return error_; }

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
  std::optional<Error> error_;
};

// The chunks of `index` that lie wholly in the contents of a regular file that, by `record`,
// the version holds where the local tree has no regular file of that length: contents never
// compared. The seed's chunks are read locally anyway.
std::vector<bool> LikelyUnread(const Index& index, const ChunkSeed& seed,
                               const std::vector<RecordedEntry>& record, const Comparison& cmp) {
  const std::vector<IndexChunk>& chunks = index.Chunks;
  std::vector<bool> deferred(chunks.size(), false);
  for (const RecordedEntry& e : record) {
    if (!e.IsFile || e.End < e.Size || e.Size == 0) {
      continue;
    }
    const TreeNode* local = cmp.Local(e.Name);
    if (local != nullptr && local->Mode.IsRegular() && local->Size == e.Size) {
      continue;
    }
    const uint64_t begin = e.End - e.Size;
    auto it = std::partition_point(chunks.begin(), chunks.end(),
                                   [&](const IndexChunk& c) { return c.Start < begin; });
    for (; it != chunks.end() && it->Start + it->Size <= e.End; ++it) {
      if (!seed.Has(it->ID)) {
        deferred[static_cast<size_t>(it - chunks.begin())] = true;
      }
    }
  }
  return deferred;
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
  // The local tree archived and cut as a push does: each of its chunks whose identity the index
  // lists holds, byte for byte, what the version holds there.
  LocalFS fs = NewLocalFS(root, LocalFSOptions{});
  RecordedTreeReader reader(fs, root, cmp, by_name);
  ChunkSeed seed = NewChunkSeed(ctx, reader, root, index);
  if (ctx.Done()) {
    return Fail(Error::Interrupted());
  }
  if (reader.error()) {
    return Fail(*reader.error());
  }
  // The version's archive, every chunk from the local tree when it is there and still hashes to
  // its identity, else from the store: what is compared with the local tree is the version's,
  // byte for byte, wherever it was read. Chunks that by the record hold nothing but contents of
  // files the local tree lacks are fetched only should the archive show otherwise.
  const std::vector<bool> deferred = LikelyUnread(index, seed, record, cmp);
  ChunkOrigins origins(index, seed);
  UnreadContents unread;
  ComparingWriter writer(cmp, &origins, &unread);
  QEL_TRY(UnTarIndex(ctx, writer, store, options.Workers, pb, index,
                     UnTarIndexOptions{.Observer = &writer,
                                       .Seed = &seed,
                                       .Origins = &origins,
                                       .Deferred = &deferred,
                                       .Unread = &unread}));
  return cmp.Finish();
}

}  // namespace qel::castore
