#pragma once

#include <functional>
#include <string>

#include "qel/base/core/error.hpp"
#include "qel/castore/fs/filesystem.hpp"

namespace qel::castore {

// The writer a download extracts a version through: a version is a directory tree, and the
// target directory's own record lives beside it under a reserved top-level name.
//
// Passes every node to `inner`, except that:
//  - the first node must be the root directory; a root that is a regular file, a symbolic link
//    or a device is refused before anything is written, with "refusing to extract a version
//    whose root is a <regular file|symbolic link|device>, not a directory" (a file would replace
//    the target directory, a link would lead everything after it outside);
//  - `reserved` at the top level, and everything under it, is skipped: the archive of a directory
//    that was itself downloaded carries that directory's record, which must not be written over
//    the target's (the payload of a skipped file is left unread);
//  - `started` runs once, right after the root directory was created or opened and before any
//    node inside it is written; its failure ends the extraction.
// Does not own `inner`, which must outlive it.
class VersionWriter final : public FilesystemWriter {
 public:
  VersionWriter(FilesystemWriter& inner, std::string reserved,
                std::function<Result<void>()> started)
      : inner_(inner), reserved_(std::move(reserved)), started_(std::move(started)) {}

  Result<void> CreateDevice(const NodeDevice& n) override;
  Result<void> CreateDir(const NodeDirectory& n) override;
  Result<void> CreateFile(const NodeFile& n) override;
  Result<void> CreateSymlink(const NodeSymlink& n) override;
  Result<void> Finish() override { return inner_.Finish(); }

  // Whether the root directory was reached, so that something may have been written.
  bool Started() const { return root_seen_; }

 private:
  // Checks the root rule for a node that is not a directory; true when the node is to be
  // written, false when it is to be skipped.
  Result<bool> Admit(const std::string& name, const char* kind);
  bool IsReserved(const std::string& name) const;

  FilesystemWriter& inner_;
  std::string reserved_;
  std::function<Result<void>()> started_;
  bool root_seen_ = false;
};

}  // namespace qel::castore
