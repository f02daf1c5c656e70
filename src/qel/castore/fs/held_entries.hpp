#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/base/core/error.hpp"
#include "qel/castore/fs/entry_record.hpp"

namespace qel::castore {

// The entries a download left in a directory, as its entry record describes them: what lets a
// later download tell an entry that download put there from one a user made or changed since.
class HeldEntries {
 public:
  // Keeps pointers into `record`, which must outlive this.
  explicit HeldEntries(const std::vector<RecordedEntry>& record);

  // Success when the entry `base` of the open directory `dirfd` - the archive-relative `name`,
  // `path` on disk - and, for a directory, everything below it still are what the download left:
  // each is an entry of the record of the same kind; a regular file of the recorded size, with
  // the inode and status change time the download noted (or, where it noted none, the recorded
  // permission bits and modification time, unless it was archived with the epoch as its time,
  // which a download does not restore); a link to the recorded target; a device of the recorded
  // numbers. Nothing is followed and nothing is changed.
  //
  // Error: "<path> is not what the previous version put there", naming the first entry that is
  // not, or a directory that cannot be read through.
  Result<void> Holds(const std::string& name, int dirfd, const std::string& base,
                     const std::string& path) const;

 private:
  Result<void> HoldsEntry(const std::string& name, int dirfd, const std::string& base,
                          const std::string& path) const;

  std::unordered_map<std::string_view, const RecordedEntry*> by_name_;
};

}  // namespace qel::castore
