// The writing half of LocalFS: every node is created under the root, never outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/localfs_internal.hpp"
#include "qel/castore/fs/write_behind.hpp"

namespace qel::castore {

namespace {

using localfs_internal::ErrnoError;
using localfs_internal::ListDir;

constexpr std::string_view kTempPrefix = ".qel-tmp-";
constexpr size_t kTempRandomDigits = 16;

bool IsEpoch(Time t) { return t.time_since_epoch().count() == 0; }

bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + kTempRandomDigits) {
    return false;
  }
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string TemporaryName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{:016x}", kTempPrefix, rng());
}

struct timespec ToTimespec(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {  // times before 1970: the seconds round down, the nanoseconds stay positive
    nsec += 1'000'000'000;
    sec -= 1;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(nsec);
  return ts;
}

mode_t PermissionBits(NodeMode mode) {
  // Permission, setuid, setgid and sticky bits; the type bits mean nothing to chmod.
  return static_cast<mode_t>(FilemodeToStatMode(mode) & 07777);
}

// The path through which the attributes of the entry `name` in the open directory `dirfd` are
// set without following a link at `name`: the l*xattr calls need a path, and this one cannot be
// redirected by anything renamed or planted above the entry.
std::string ProcPath(int dirfd, std::string_view name) {
  return fmt::format("/proc/self/fd/{}/{}", dirfd, name);
}

bool NotADirectory(int err) { return err == ENOTDIR || err == ELOOP; }

// Removes the entry `name` of the open directory `dirfd`, a whole directory tree included,
// never following a link; nothing there is not an error. `path` names it in errors.
Result<void> RemoveAllAt(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return ErrnoError("remove", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory a version archived without its owner's permissions cannot be emptied until it
    // has them back.
    if (st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
      (void)::fchmodat(dirfd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    }
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      return ErrnoError("remove", path, errno);
    }
    auto names = ListDir(sub.get(), path);
    if (!names) {
      return std::unexpected(std::move(names).error().Wrap("remove " + path));
    }
    for (const auto& child : *names) {
      QEL_TRY(RemoveAllAt(sub.get(), child, JoinPath(path, child)));
    }
  }
  if (::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return ErrnoError("remove", path, errno);
  }
  return {};
}

Result<void> UnlinkIfPresent(int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("unlink", path, errno);
  }
  return {};
}

Result<void> SetXattrs(int dirfd, const std::string& name, const std::string& path,
                       const castore::Xattrs& xattrs) {
  const std::string proc = ProcPath(dirfd, name);
  for (const auto& [key, value] : xattrs) {
    if (::lsetxattr(proc.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
      return Errorf("lsetxattr {} {}: {}", path, key, ErrnoText(errno));
    }
  }
  return {};
}

// Removes the temporaries below the open directory `fd`; see LocalFS::RemoveTemporaries.
Result<void> RemoveTemporariesIn(int fd, const std::string& path, bool top) {
  auto names = ListDir(fd, path);
  if (!names) {
    return std::unexpected(std::move(names).error());
  }
  for (const auto& name : *names) {
    if (top && name == ".qel") {
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone meanwhile
    }
    const std::string child = JoinPath(path, name);
    if (S_ISREG(st.st_mode) && IsTemporaryName(name)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EACCES) {
        return ErrnoError("remove", child, errno);
      }
    } else if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        if (errno == EACCES) {
          continue;
        }
        return ErrnoError("open", child, errno);
      }
      QEL_TRY(RemoveTemporariesIn(sub.get(), child, false));
    }
  }
  return {};
}

}  // namespace

// One directory on the path of the archive being written, kept open until its contents are
// complete.
struct OpenDir {
  std::string name;  // archive-relative, cleaned; "." for the root
  std::string path;  // on disk, for messages
  UniqueFd fd;
  // The archived directory whose metadata is applied on closing; none for a directory opened
  // only on the way to a node.
  std::optional<NodeDirectory> node;
  // The permission bits it had before it was opened for writing, when they had to change.
  std::optional<mode_t> restore;
};

// Files smaller than this are left to the flush at the end, which writes many of them at once;
// larger ones have their writes started every step.
constexpr uint64_t kWriteBehindMin = uint64_t{256} << 10;
constexpr uint64_t kWriteBehindStep = uint64_t{8} << 20;

struct LocalFS::Writer {
  // Directories from the root down, each one the parent of the next.
  std::vector<OpenDir> open;
  // Made with the first file large enough, when the options ask for it.
  std::unique_ptr<WriteBehind> behind;

  // The write-behind thread, started on first use.
  WriteBehind& Behind() {
    if (!behind) {
      behind = std::make_unique<WriteBehind>();
    }
    return *behind;
  }
};

void LocalFS::WriterDeleter::operator()(Writer* w) const {
  // An extraction that ended without Finish: the archived metadata of directories left open is
  // not applied, but directories opened for writing get their own permissions back.
  for (auto it = w->open.rbegin(); it != w->open.rend(); ++it) {
    if (it->restore) {
      (void)::fchmod(it->fd.get(), *it->restore);
    }
  }
  delete w;
}

// The directory that holds a node, and the node's last element.
struct LocalFS::Target {
  int dirfd = -1;
  UniqueFd owned;    // set when the directory is not one of the open ones
  std::string name;  // the node's archive-relative name, cleaned; "." for the root
  std::string base;  // the node's last element
  std::string path;  // the node's path on disk
};

namespace {

bool Contains(const std::string& dir, const std::string& name) {
  return dir == "." || name == dir ||
         (name.size() > dir.size() && name.starts_with(dir) && name[dir.size()] == '/');
}

// Gives the owner full permissions on the open directory `fd` when it lacks them, so that it can
// receive its contents; returns the bits to put back afterwards.
Result<std::optional<mode_t>> OpenForWriting(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return ErrnoError("lstat", path, errno);
  }
  if ((st.st_mode & S_IRWXU) == S_IRWXU || st.st_uid != ::geteuid()) {
    return std::optional<mode_t>();
  }
  const mode_t old = st.st_mode & 07777;
  if (::fchmod(fd, old | S_IRWXU) != 0) {
    return ErrnoError("chmod", path, errno);
  }
  return std::optional<mode_t>(old);
}

}  // namespace

LocalFS::Writer& LocalFS::GetWriter() {
  if (!writer_) {
    writer_.reset(new Writer());
  }
  return *writer_;
}

namespace {

// Applies what the archive says about a directory whose contents are complete, then closes it.
Result<void> CloseDir(OpenDir& d, const LocalFSOptions& options) {
  const int fd = d.fd.get();
  Result<void> applied = [&]() -> Result<void> {
    if (!d.node) {
      if (d.restore && ::fchmod(fd, *d.restore) != 0) {
        return ErrnoError("chmod", d.path, errno);
      }
      return {};
    }
    const NodeDirectory& n = *d.node;
    if (!options.NoSameOwner) {
      if (::fchown(fd, static_cast<uid_t>(n.UID), static_cast<gid_t>(n.GID)) != 0) {
        return ErrnoError("lchown", d.path, errno);
      }
      if (n.Xattrs) {
        for (const auto& [key, value] : *n.Xattrs) {
          if (::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0) {
            return Errorf("lsetxattr {} {}: {}", d.path, key, ErrnoText(errno));
          }
        }
      }
    }
    if (!options.NoSamePermissions) {
      if (::fchmod(fd, PermissionBits(n.Mode)) != 0) {
        return ErrnoError("chmod", d.path, errno);
      }
    } else if (d.restore && ::fchmod(fd, *d.restore) != 0) {
      return ErrnoError("chmod", d.path, errno);
    }
    if (!IsEpoch(n.MTime)) {
      struct timespec ts[2];
      ts[0] = ToTimespec(n.MTime);
      ts[1] = ts[0];
      if (::futimens(fd, ts) != 0) {
        return ErrnoError("chtimes", d.path, errno);
      }
    }
    return {};
  }();
  d.restore.reset();
  d.fd = UniqueFd();
  return applied;
}

}  // namespace

Result<LocalFS::Target> LocalFS::OpenTarget(const std::string& name) {
  // A ".." element could climb out of the root; the archive decoder never yields one, but the
  // writer does not rely on its caller for that.
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return Errorf("refusing to write {} outside of {}", QuoteName(name), root_);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::string cleaned = CleanPath(name);
  const size_t first = cleaned.find_first_not_of('/');
  std::string rel = first == std::string::npos ? std::string(".") : cleaned.substr(first);
  Target t;
  t.name = rel;
  t.path = JoinPath(clean_root_, rel);
  Writer& w = GetWriter();
  if (rel == ".") {
    // The root itself: its parent is outside the tree and never kept open.
    QEL_TRY(Finish());
    const std::string parent = DirName(clean_root_);
    t.owned = UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!t.owned.valid()) {
      return ErrnoError("open", parent, errno);
    }
    t.dirfd = t.owned.get();
    t.base = BaseName(clean_root_);
    return t;
  }
  const std::string parent = DirName(rel);
  t.base = BaseName(rel);
  // Directories that do not hold this node are complete: the archive lists every directory's
  // contents before anything after it.
  while (!w.open.empty() && !Contains(w.open.back().name, parent)) {
    OpenDir done = std::move(w.open.back());
    w.open.pop_back();
    QEL_TRY(CloseDir(done, options_));
  }
  if (w.open.empty()) {
    // Only a way to its entries: nothing is applied to a root the archive did not name.
    UniqueFd root(::open(clean_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
      if (NotADirectory(errno)) {
        return Errorf("{} exists and is not a directory", clean_root_);
      }
      return ErrnoError("lstat", clean_root_, errno);
    }
    w.open.push_back(OpenDir{".", clean_root_, std::move(root), std::nullopt, std::nullopt});
  }
  const OpenDir& nearest = w.open.back();
  t.dirfd = nearest.fd.get();
  if (nearest.name == parent) {
    return t;
  }
  // The remaining elements are opened one by one, none of them followed if it is a link.
  std::string_view remaining = std::string_view(parent);
  std::string current = nearest.path;
  if (nearest.name != ".") {
    remaining.remove_prefix(nearest.name.size() + 1);
  }
  while (!remaining.empty()) {
    size_t slash = remaining.find('/');
    const std::string element(remaining.substr(0, slash));
    remaining = slash == std::string_view::npos ? std::string_view() : remaining.substr(slash + 1);
    current = JoinPath(current, element);
    UniqueFd next(
        ::openat(t.dirfd, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (NotADirectory(errno)) {
        return Errorf("{} exists and is not a directory", current);
      }
      return ErrnoError("lstat", current, errno);
    }
    t.owned = std::move(next);
    t.dirfd = t.owned.get();
  }
  return t;
}

Result<void> LocalFS::ApplyAt(const Target& t, int64_t uid, int64_t gid,
                              const std::optional<castore::Xattrs>& xattrs,
                              std::optional<NodeMode> mode) const {
  if (!options_.NoSameOwner) {
    if (::fchownat(t.dirfd, t.base.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                   AT_SYMLINK_NOFOLLOW) != 0) {
      return ErrnoError("lchown", t.path, errno);
    }
    if (xattrs) {
      QEL_TRY(SetXattrs(t.dirfd, t.base, t.path, *xattrs));
    }
  }
  if (mode && !options_.NoSamePermissions) {
    if (::fchmodat(t.dirfd, t.base.c_str(), PermissionBits(*mode), AT_SYMLINK_NOFOLLOW) != 0) {
      return ErrnoError("chmod", t.path, errno);
    }
  }
  return {};
}

uint64_t mkdev(uint64_t major, uint64_t minor) {
  return ((major & 0xfff) << 8) | ((major & 0xfffff000) << 32) | (minor & 0xff) |
         ((minor & 0xffffff00) << 12);
}

Result<void> LocalFS::SetDirPermissions(const NodeDirectory& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  return ApplyAt(t, n.UID, n.GID, n.Xattrs, n.Mode);
}

Result<void> LocalFS::SetFilePermissions(const NodeFile& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  return ApplyAt(t, n.UID, n.GID, n.Xattrs, n.Mode);
}

Result<void> LocalFS::SetSymlinkPermissions(const NodeSymlink& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  return ApplyAt(t, n.UID, n.GID, n.Xattrs, std::nullopt);
}

Result<void> LocalFS::ReplaceOtherKind(const Target& t, bool want_dir, const char* kind) {
  if (!replace_check_) {
    return {};
  }
  struct stat st {};
  if (::fstatat(t.dirfd, t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(st.st_mode) == want_dir) {
    return {};
  }
  if (Result<void> allowed = replace_check_(t.name, t.dirfd, t.base, t.path); !allowed) {
    return Fail(
        std::move(allowed).error().Wrap(fmt::format("cannot replace {} by a {}", t.path, kind)));
  }
  return RemoveAllAt(t.dirfd, t.base, t.path);
}

Result<void> LocalFS::CreateDir(const NodeDirectory& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  std::string name = t.name;
  if (t.name != ".") {
    QEL_TRY(ReplaceOtherKind(t, true, "directory"));
  }
  if (::mkdirat(t.dirfd, t.base.c_str(), 0777) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir", t.path, errno);
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(t.dirfd, t.base.c_str(), flags));
  if (!fd.valid() && errno == EACCES) {
    // An existing directory its owner may not even read: opened for writing like any other.
    struct stat st {};
    if (::fstatat(t.dirfd, t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() &&
        ::fchmodat(t.dirfd, t.base.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) ==
            0) {
      fd = UniqueFd(::openat(t.dirfd, t.base.c_str(), flags));
      if (fd.valid()) {
        Writer& w = GetWriter();
        w.open.push_back(OpenDir{std::move(name), t.path, std::move(fd), n, st.st_mode & 07777});
        return {};
      }
    }
    errno = EACCES;
  }
  if (!fd.valid()) {
    if (NotADirectory(errno)) {
      return Errorf("{} exists and is not a directory", t.path);
    }
    return ErrnoError("open", t.path, errno);
  }
  QEL_TRY_ASSIGN(std::optional<mode_t> restore, OpenForWriting(fd.get(), t.path));
  GetWriter().open.push_back(OpenDir{std::move(name), t.path, std::move(fd), n, restore});
  return {};
}

Result<void> LocalFS::CreateFile(const NodeFile& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file.valid(); ++attempt) {
    temp = TemporaryName();
    file = UniqueFd(::openat(t.dirfd, temp.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid() && errno != EEXIST) {
      break;
    }
  }
  if (!file.valid()) {
    return ErrnoError("open", t.path, errno);
  }
  Result<void> written = [&]() -> Result<void> {
    if (n.Data != nullptr && options_.WriteBehind && n.Size >= kWriteBehindMin) {
      WriteBehindSink sink(file.get(), t.path, GetWriter().Behind(), kWriteBehindStep);
      QEL_TRY(Copy(sink, *n.Data));
      sink.Finish();
    } else if (n.Data != nullptr) {
      FdSink sink(file.get(), t.path);
      QEL_TRY(Copy(sink, *n.Data));
    }
    // A file archived at the epoch counts as having no time, and nothing else is applied to it
    // either: it keeps the mode it was created with.
    if (IsEpoch(n.MTime)) {
      return {};
    }
    if (!options_.NoSameOwner) {
      if (::fchown(file.get(), static_cast<uid_t>(n.UID), static_cast<gid_t>(n.GID)) != 0) {
        return ErrnoError("lchown", t.path, errno);
      }
      if (n.Xattrs) {
        for (const auto& [key, value] : *n.Xattrs) {
          if (::fsetxattr(file.get(), key.c_str(), value.data(), value.size(), 0) != 0) {
            return Errorf("lsetxattr {} {}: {}", t.path, key, ErrnoText(errno));
          }
        }
      }
    }
    if (!options_.NoSamePermissions && ::fchmod(file.get(), PermissionBits(n.Mode)) != 0) {
      return ErrnoError("chmod", t.path, errno);
    }
    struct timespec ts[2];
    ts[0] = ToTimespec(n.MTime);
    ts[1] = ts[0];
    if (::futimens(file.get(), ts) != 0) {
      return ErrnoError("chtimes", t.path, errno);
    }
    return {};
  }();
  // Closed after the times. A failure that only the close reports (a delayed write error) still
  // means the file does not hold what the archive says, so it is returned.
  if (int raw = file.Release(); ::close(raw) != 0 && errno != EINTR && written) {
    written = ErrnoError("close", t.path, errno);
  }
  if (written) {
    // A large file replaced by a download is held open across the rename and closed by the
    // write-behind thread, which then frees it: done by the rename, freeing a hundred megabytes
    // kept the extraction waiting for tens of milliseconds.
    UniqueFd replaced;
    if (options_.WriteBehind) {
      struct stat st {};
      if (::fstatat(t.dirfd, t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_nlink == 1 &&
          static_cast<uint64_t>(st.st_size) >= kWriteBehindMin) {
        replaced = UniqueFd(
            ::openat(t.dirfd, t.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      }
    }
    written = [&]() -> Result<void> {
      if (::renameat(t.dirfd, temp.c_str(), t.dirfd, t.base.c_str()) == 0) {
        if (replaced.valid()) {
          GetWriter().Behind().Dispose(std::move(replaced));
        }
        return {};
      }
      if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
        return ErrnoError("rename", t.path, errno);
      }
      // A directory where the file goes: the file replaces the whole tree.
      QEL_TRY(RemoveAllAt(t.dirfd, t.base, t.path));
      if (::renameat(t.dirfd, temp.c_str(), t.dirfd, t.base.c_str()) != 0) {
        return ErrnoError("rename", t.path, errno);
      }
      return {};
    }();
  }
  if (!written) {
    (void)::unlinkat(t.dirfd, temp.c_str(), 0);
  }
  return written;
}

Result<void> LocalFS::CreateSymlink(const NodeSymlink& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  QEL_TRY(ReplaceOtherKind(t, false, "symbolic link"));
  QEL_TRY(UnlinkIfPresent(t.dirfd, t.base, t.path));
  if (::symlinkat(n.Target.c_str(), t.dirfd, t.base.c_str()) != 0) {
    return Errorf("symlink {} {}: {}", n.Target, t.path, ErrnoText(errno));
  }
  return ApplyAt(t, n.UID, n.GID, n.Xattrs, std::nullopt);
}

Result<void> LocalFS::CreateDevice(const NodeDevice& n) {
  QEL_TRY_ASSIGN(Target t, OpenTarget(n.Name));
  QEL_TRY(ReplaceOtherKind(t, false, "device"));
  QEL_TRY(UnlinkIfPresent(t.dirfd, t.base, t.path));
  mode_t mode = static_cast<mode_t>(FilemodeToStatMode(n.Mode) | 0666);
  if (::mknodat(t.dirfd, t.base.c_str(), mode, static_cast<dev_t>(mkdev(n.Major, n.Minor))) != 0) {
    return ErrnoError("mknod", t.path, errno);
  }
  QEL_TRY(ApplyAt(t, n.UID, n.GID, n.Xattrs, n.Mode));
  if (!IsEpoch(n.MTime)) {
    struct timespec ts[2];
    ts[0] = ToTimespec(n.MTime);
    ts[1] = ts[0];
    if (::utimensat(t.dirfd, t.base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return ErrnoError("chtimes", t.path, errno);
    }
  }
  return {};
}

Result<void> LocalFS::Finish() {
  Result<void> result;
  if (!writer_) {
    return result;
  }
  auto& open = writer_->open;
  while (!open.empty()) {
    OpenDir done = std::move(open.back());
    open.pop_back();
    Result<void> closed = CloseDir(done, options_);
    if (!closed && result) {
      result = std::move(closed);
    }
  }
  return result;
}

Result<void> LocalFS::RemoveTemporaries() {
  UniqueFd root(::open(clean_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    if (errno == ENOENT) {
      return {};
    }
    return ErrnoError("open", clean_root_, errno);
  }
  return RemoveTemporariesIn(root.get(), clean_root_, true);
}

Result<void> SyncFilesystem(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES) {
    // A directory its owner may not read: every file system is flushed instead.
    ::sync();
    return {};
  }
  if (!fd.valid()) {
    return ErrnoError("syncfs", path, errno);
  }
  if (::syncfs(fd.get()) != 0) {
    return ErrnoError("syncfs", path, errno);
  }
  return {};
}

}  // namespace qel::castore
