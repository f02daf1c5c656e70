#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "qel/base/core/error.hpp"
#include "qel/castore/fs/filesystem.hpp"

// Making a directory hold nothing but a version's entries.
namespace qel::castore {

// The entries below `root` whose relative names are not in `version` (names as TreeNode::Name),
// in walk order. Only the topmost such entry is listed: a directory the version lacks stands for
// everything in it. The top-level `reserved` name is never listed; symbolic links are never
// followed. Errors: those of WalkTree.
Result<std::vector<std::string>> ExtraEntries(const std::string& root,
                                              const std::unordered_set<std::string>& version,
                                              const std::string& reserved);

// Removes each relative name of `names` below `root`, a directory with everything in it,
// never following a symbolic link. The directories they were removed from get back the access
// and modification times they had before, so that a directory a download just restored keeps its
// archived time. Stops at the first failure, "remove <path>: <reason>"; what was removed before
// stays removed.
Result<void> RemoveEntries(const std::string& root, const std::vector<std::string>& names);

// A writer that writes nothing and keeps the name of every node it is given: extracting a
// version's archive into it lists the version's entries. File contents are left unread.
class EntryNames final : public FilesystemWriter {
 public:
  Result<void> CreateDevice(const NodeDevice& n) override { return Add(n.Name); }
  Result<void> CreateDir(const NodeDirectory& n) override { return Add(n.Name); }
  Result<void> CreateFile(const NodeFile& n) override { return Add(n.Name); }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return Add(n.Name); }
  Result<void> Finish() override { return {}; }

  std::unordered_set<std::string> Take() { return std::move(names_); }

 private:
  Result<void> Add(const std::string& name) {
    names_.insert(name);
    return {};
  }
  std::unordered_set<std::string> names_;
};

}  // namespace qel::castore
