/*
 * Compares what is on disk with a download's record, so that a later step can tell untouched
 * entries from changed ones. The constructor indexes the record by name; Holds cleans the name it
 * is given and passes it to HoldsEntry, which takes the entry's status, looks up its record and
 * checks it by kind. Directories recurse through open descriptors, and the first mismatch ends the
 * walk.
 */
#include "qel/castore/fs/held_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/localfs_internal.hpp"

namespace qel::castore {

namespace {

// Nanoseconds since the epoch in one integer: 2 s and 5 ns give 2'000'000'005.
int64_t ChangeTimeOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Whether the regular file `st` is the one the download left, as far as the record can tell.
bool FileAsLeft(const struct stat& st, const RecordedEntry& e) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != e.Size) {
    return false;
  }
  // Inode 0 stands for none noted, which leaves only the weaker checks below.
  if (e.Inode != 0) {
    // Any write, and any change of its mode or times, moves the change time.
    return st.st_ino == e.Inode && ChangeTimeOf(st) == e.ChangeTime;
  }
  if (e.MTime.time_since_epoch().count() == 0) {
    // A download leaves such a file with the mode and time it was created with.
    return true;
  }
  return TimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == e.MTime &&
         (st.st_mode & 0777) == e.Mode.Perm();
}

}  // namespace

HeldEntries::HeldEntries(const std::vector<RecordedEntry>& record) {
  by_name_.reserve(record.size());
  for (const RecordedEntry& e : record) {
    // If a name is recorded twice, the later entry wins.
    by_name_.insert_or_assign(e.Name, &e);
  }
}

Result<void> HeldEntries::Holds(const std::string& name, int dirfd, const std::string& base,
                                const std::string& path) const {
  return HoldsEntry(CleanPath(name), dirfd, base, path);
}

Result<void> HeldEntries::HoldsEntry(const std::string& name, int dirfd, const std::string& base,
                                     const std::string& path) const {
  const auto not_held = [&](const std::string& p) {
    return Errorf("{} is not what the previous version put there", p);
  };
  struct stat st {};
  if (::fstatat(dirfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return not_held(path);
  }
  auto it = by_name_.find(name);
  if (it == by_name_.end()) {
    return not_held(path);
  }
  const RecordedEntry& e = *it->second;
  if (e.IsFile) {
    return FileAsLeft(st, e) ? Result<void>() : not_held(path);
  }
  if (e.Mode.IsSymlink()) {
    if (!S_ISLNK(st.st_mode)) {
      return not_held(path);
    }
    // The spare byte exposes a link that grew after its status was taken: with a size of 3, a new
    // target "abcd" reads as 4 bytes and fails the length test instead of passing as "abc".
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(dirfd, base.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) != e.Target.size() ||
        target.compare(0, static_cast<size_t>(n), e.Target) != 0) {
      return not_held(path);
    }
    return {};
  }
  if (e.Mode.IsDevice()) {
    const bool character = (e.Mode.bits & NodeMode::kCharDevice) != 0;
    const bool kind = character ? S_ISCHR(st.st_mode) : S_ISBLK(st.st_mode);
    // Both sides use the Linux device layout: major 8, minor 1 is 0x801.
    if (!kind || static_cast<uint64_t>(st.st_rdev) != mkdev(e.Major, e.Minor)) {
      return not_held(path);
    }
    return {};
  }
  // A directory's own mode, owner and times are not compared.
  if (!e.Mode.IsDir() || !S_ISDIR(st.st_mode)) {
    return not_held(path);
  }
  UniqueFd dir(::openat(dirfd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return not_held(path);
  }
  auto names = localfs_internal::ListDir(dir.get(), path);
  if (!names) {
    return not_held(path);
  }
  // Only names found on disk are checked: an added entry fails for want of a record, while a
  // recorded one since deleted goes unnoticed.
  for (const std::string& child : *names) {
    // Children of "." drop the prefix, giving "etc" rather than "./etc", to stay in the cleaned
    // form used for lookup.
    QEL_TRY(HoldsEntry(name == "." ? child : name + "/" + child, dir.get(), child,
                       JoinPath(path, child)));
  }
  return {};
}

}  // namespace qel::castore
