// The writing half of LocalFS: every node is created under the root, never outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/localfs_internal.hpp"

namespace qel::castore {

namespace {

using localfs_internal::ErrnoError;
using localfs_internal::readDirNames;

bool IsEpoch(Time t) { return t.time_since_epoch().count() == 0; }

Result<void> setTimes(const std::string& p, Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {  // times before 1970: the seconds round down, the nanoseconds stay positive
    nsec += 1'000'000'000;
    sec -= 1;
  }
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = static_cast<long>(nsec);
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError("chtimes", p, errno);
  }
  return {};
}

// Removes whatever is at p, a whole directory tree included, without following links; nothing
// there is not an error.
Result<void> removeAll(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return ErrnoError("remove", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return ErrnoError("remove", p, errno);
    }
    return {};
  }
  auto names = readDirNames(p);
  if (!names) {
    return std::unexpected(std::move(names).error().Wrap("remove " + p));
  }
  for (const auto& name : *names) {
    QEL_TRY(removeAll(JoinPath(p, name)));
  }
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("remove", p, errno);
  }
  return {};
}

Result<void> unlinkIfPresent(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("unlink", p, errno);
  }
  return {};
}

}  // namespace

uint64_t mkdev(uint64_t major, uint64_t minor) {
  return ((major & 0xfff) << 8) | ((major & 0xfffff000) << 32) | (minor & 0xff) |
         ((minor & 0xffffff00) << 12);
}

Result<std::string> LocalFS::targetPath(const std::string& name) const {
  // A ".." element could climb out of the root; the archive decoder never yields one, but the
  // writer does not rely on its caller for that.
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element == "..") {
      return Errorf("refusing to write '{}' outside of {}", name, root_);
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  const std::string& root = clean_root_;
  std::string p = JoinPath(root, name);
  // Every element between the root and p must be a real directory: writing through a link
  // planted there (by an earlier node, or already on disk) could land outside the root.
  std::string rel = CleanPath(name);
  std::string_view elements = rel;
  while (!elements.empty() && elements.front() == '/') {
    elements.remove_prefix(1);
  }
  std::string current = root;
  for (;;) {
    size_t slash = elements.find('/');
    if (slash == std::string_view::npos) {
      break;
    }
    current = JoinPath(current, elements.substr(0, slash));
    elements.remove_prefix(slash + 1);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      return ErrnoError("lstat", current, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      return Errorf("{} exists and is not a directory", current);
    }
  }
  return p;
}

Result<void> LocalFS::applyOwner(const std::string& p, int64_t uid, int64_t gid,
                                 const std::optional<castore::Xattrs>& xattrs) const {
  if (options_.NoSameOwner) {
    return {};
  }
  // lchown: p is never a link when this is called for a file, directory or device, and for a
  // link it is the link that gets the owner.
  if (::lchown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return ErrnoError("lchown", p, errno);
  }
  if (xattrs) {
    for (const auto& [name, value] : *xattrs) {
      if (::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
        return Errorf("lsetxattr {} {}: {}", p, name, ErrnoText(errno));
      }
    }
  }
  return {};
}

namespace {

Result<void> applyMode(const std::string& p, NodeMode mode) {
  // Permission, setuid, setgid and sticky bits; the type bits mean nothing to chmod.
  if (::chmod(p.c_str(), static_cast<mode_t>(FilemodeToStatMode(mode) & 07777)) != 0) {
    return ErrnoError("chmod", p, errno);
  }
  return {};
}

}  // namespace

Result<void> LocalFS::applyPermissions(const std::string& p, int64_t uid, int64_t gid,
                                       const std::optional<castore::Xattrs>& xattrs,
                                       NodeMode mode) const {
  QEL_TRY(applyOwner(p, uid, gid, xattrs));
  if (!options_.NoSamePermissions) {
    QEL_TRY(applyMode(p, mode));
  }
  return {};
}

Result<void> LocalFS::SetDirPermissions(const NodeDirectory& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  return applyPermissions(p, n.UID, n.GID, n.Xattrs, n.Mode);
}

Result<void> LocalFS::SetFilePermissions(const NodeFile& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  return applyPermissions(p, n.UID, n.GID, n.Xattrs, n.Mode);
}

Result<void> LocalFS::SetSymlinkPermissions(const NodeSymlink& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  return applyOwner(p, n.UID, n.GID, n.Xattrs);
}

Result<void> LocalFS::CreateDir(const NodeDirectory& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (::mkdir(p.c_str(), 0777) != 0) {
      return ErrnoError("mkdir", p, errno);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Errorf("{} exists and is not a directory", p);
  }
  QEL_TRY(applyPermissions(p, n.UID, n.GID, n.Xattrs, n.Mode));
  if (!IsEpoch(n.MTime)) {
    QEL_TRY(setTimes(p, n.MTime));
  }
  return {};
}

Result<void> LocalFS::CreateFile(const NodeFile& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  QEL_TRY(removeAll(p));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return ErrnoError("open", p, errno);
  }
  UniqueFd file(fd);
  Result<void> written = [&]() -> Result<void> {
    if (n.Data != nullptr) {
      FdSink sink(file.get(), p);
      QEL_TRY(Copy(sink, *n.Data));
    }
    // A file archived at the epoch counts as having no time, and nothing else is applied to it
    // either: it keeps the mode it was created with.
    if (IsEpoch(n.MTime)) {
      return {};
    }
    QEL_TRY(applyPermissions(p, n.UID, n.GID, n.Xattrs, n.Mode));
    return setTimes(p, n.MTime);
  }();
  // Closed last, after the times. A failure that only the close reports (a delayed write
  // error) still means the file does not hold what the archive says, so it is returned.
  int raw = file.Release();
  if (::close(raw) != 0 && errno != EINTR && written) {
    return ErrnoError("close", p, errno);
  }
  return written;
}

Result<void> LocalFS::CreateSymlink(const NodeSymlink& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  QEL_TRY(unlinkIfPresent(p));
  if (::symlink(n.Target.c_str(), p.c_str()) != 0) {
    return Errorf("symlink {} {}: {}", n.Target, p, ErrnoText(errno));
  }
  return applyOwner(p, n.UID, n.GID, n.Xattrs);
}

Result<void> LocalFS::CreateDevice(const NodeDevice& n) {
  QEL_TRY_ASSIGN(std::string p, targetPath(n.Name));
  QEL_TRY(unlinkIfPresent(p));
  mode_t mode = static_cast<mode_t>(FilemodeToStatMode(n.Mode) | 0666);
  if (::mknod(p.c_str(), mode, static_cast<dev_t>(mkdev(n.Major, n.Minor))) != 0) {
    return ErrnoError("mknod", p, errno);
  }
  QEL_TRY(applyPermissions(p, n.UID, n.GID, n.Xattrs, n.Mode));
  if (!IsEpoch(n.MTime)) {
    QEL_TRY(setTimes(p, n.MTime));
  }
  return {};
}

}  // namespace qel::castore
