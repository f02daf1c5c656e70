#include "qel/castore/remote/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>
#include <utility>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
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
        if (!seen_.contains(name) && !Covered(name)) {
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
  bool IsReserved(const std::string& name) const {
    const std::string& r = options_.Reserved;
    return !r.empty() && name.starts_with(r) && (name.size() == r.size() || name[r.size()] == '/');
  }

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

}  // namespace qel::castore
