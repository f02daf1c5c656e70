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

// With the version's entries as `record` holds them (LoadEntryRecord), whose metadata is
// compared with the local tree directly. The contents: the local tree is archived and chunked as
// a push does it, with owners, groups, attributes and what a download does not restore (the
// times of directories and links; mode and time of nodes archived with the epoch) taken from the
// record, so that an unchanged tree gives the version's own chunks. A file is equal where the
// chunks that cover its contents come back with the same identities at the same places relative
// to the file; only the chunks of the index that do not are fetched from `store` (`pb`, may be
// null, counts them), and the file's bytes compared with theirs.
//
// Errors: reading the local tree (the archiver's, WalkTree's, reading a file), the store's,
// "unexpected size for chunk <id>", Interrupted when `ctx` is cancelled. Returns only after every
// thread it started has ended. `store` must accept concurrent calls.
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
