/*
 * Finds the entries of a directory tree that a set of names lacks, and removes them. ExtraEntries
 * only reads, yielding names relative to the root. RemoveEntries joins such names back onto a
 * root, so both calls need the same one.
 */
#include "qel/castore/fs/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "qel/base/core/path.hpp"
#include "qel/castore/fs/tree_check.hpp"

namespace qel::castore {

Result<std::vector<std::string>> ExtraEntries(const std::string& root,
                                              const std::unordered_set<std::string>& version,
                                              const std::string& reserved) {
  std::vector<std::string> extra;
  QEL_TRY(WalkTree(
      root, reserved,
      [&](const std::string& name, const std::string&, const struct stat&) -> Result<bool> {
        if (version.contains(name)) {
          return true;
        }
        extra.push_back(name);
        // False keeps the walk out of a directory just listed, so nothing inside it is listed a
        // second time.
        return false;
      }));
  return extra;
}

Result<void> RemoveEntries(const std::string& root, const std::vector<std::string>& names) {
  // The times of each directory something is removed from, taken before the first removal there.
  std::map<std::string, struct stat> parents;
  Result<void> result;
  for (const std::string& name : names) {
    const std::string path = JoinPath(root, name);
    const std::string parent = DirName(path);
    if (!parents.contains(parent)) {
      struct stat st {};
      if (::lstat(parent.c_str(), &st) == 0) {
        parents.emplace(parent, st);
      }
    }
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      result = Errorf("remove {}: {}", path, ErrnoText(ec.value()));
      break;
    }
  }
  // Runs after a failed removal too, since the loop breaks instead of returning. A parent that was
  // itself removed later makes the call fail, which is ignored.
  for (const auto& [parent, st] : parents) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, parent.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return result;
}

}  // namespace qel::castore
