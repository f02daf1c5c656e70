#pragma once

#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/tree_check.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

struct VerifyOptions {
  // Entries the version lacks are reported too; a download keeps them, so by default they are
  // not differences.
  bool Strict = false;
  // Chunk fetchers (and identity workers) running at once; at least 1.
  int Workers = 10;
  // The top-level name that holds the directory's own record: never compared on either side.
  std::string Reserved = ".qel";
};

// Both compare the directory `root` with the version whose archive `index` describes, as far as
// a download restores it (CompareNodes), without changing anything, and return the differences in
// walk order: one per path, the topmost only where a whole directory is missing, extra or of
// another kind. Owners, groups, extended attributes and the root's own times are never compared.

// With the version's entries as `record` holds them (LoadEntryRecord): the local tree is archived
// and cut as a push does it, with owners, groups, attributes and what a download does not restore
// (the times of directories and links; mode and time of nodes archived with the epoch) taken from
// the record, so that an unchanged tree gives the version's own chunks. Then the version's
// archive is read as UnTarIndex reads it and compared node by node with the local tree: a chunk
// whose identity the local archive gave is read from the local files and used only if it still
// hashes to that identity, every other one is fetched from `store` (`pb`, may be null, counts all
// of them). So every byte compared is the version's, and the record, which the directory's users
// may rewrite, decides only how many chunks are fetched, never a verdict. Bytes read out of the
// very file they are compared with are not read a second time.
//
// Errors: reading the local tree (the walk's, opening or reading a file), the store's,
// "unexpected size for chunk <id>", the archive's decoding errors, Interrupted when `ctx` is
// cancelled. Returns only after every thread it started has ended. `store` must accept
// concurrent calls.
Result<std::vector<Difference>> VerifyByRecord(const Context& ctx, const std::string& root,
                                               const Index& index, Store& store,
                                               const std::vector<RecordedEntry>& record,
                                               const VerifyOptions& options, ProgressBar* pb);

// Without a record: reads the version's whole archive from `store` (`pb`, may be null, counts
// its chunks) and compares it node by node, contents byte for byte, with the local tree.
//
// Errors: reading the local tree (WalkTree's, opening or reading a file), the store's, the
// archive's decoding errors, Interrupted when `ctx` is cancelled. Returns only after every thread
// it started has ended. `store` must accept concurrent calls.
Result<std::vector<Difference>> VerifyByArchive(const Context& ctx, const std::string& root,
                                                const Index& index, Store& store,
                                                const VerifyOptions& options, ProgressBar* pb);

}  // namespace qel::castore
