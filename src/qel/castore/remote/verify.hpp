#pragma once

#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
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

// Compares the directory `root` with the version whose archive `index` describes, as far as a
// download restores it (CompareNodes), without changing anything, and returns the differences in
// walk order: one per path, the topmost only where a whole directory is missing, extra or of
// another kind. Owners, groups, extended attributes and the root's own times are never compared.
//
// Reads the version's whole archive from `store` (`pb`, may be null, counts its chunks) and
// compares it node by node, contents byte for byte, with the local tree.
//
// Errors: reading the local tree (WalkTree's, opening or reading a file), the store's, the
// archive's decoding errors, Interrupted when `ctx` is cancelled. Returns only after every thread
// it started has ended. `store` must accept concurrent calls.
Result<std::vector<Difference>> VerifyByArchive(const Context& ctx, const std::string& root,
                                                const Index& index, Store& store,
                                                const VerifyOptions& options, ProgressBar* pb);

}  // namespace qel::castore
