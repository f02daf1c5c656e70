#pragma once

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/filesystem.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

// Rebuilds the archive described by `index` and extracts it into `fs`.
//
// n worker threads fetch the chunks from `s` in parallel while UnTar, on its own thread, reads
// their plain bytes strictly in index order straight out of the fetched chunks and writes the
// nodes, so files are written while later chunks are still being fetched. At most n + 2 chunks
// are held, the one being written included. `pb` (may be null) gets the chunk count as total,
// Start, one Increment per chunk as its turn comes, and exactly one Finish when everything has
// ended.
//
// Returns the first error of any task: the store's error (NoSuchObject, ChunkInvalid, a
// transport failure), "unexpected size for chunk <id>" for plain bytes whose length differs from
// the index entry, or UnTar's decoding or writing error; the first error stops all fetching and
// writing promptly. When ctx is cancelled before the archive was completely extracted the result
// is Interrupted (unless another error came first), never success. n below 1 fails at once with
// "invalid number of workers <n>: must be at least 1". Returns only after every thread it started
// has ended; whatever was written before a failure stays on disk. `s` must accept concurrent
// calls; `fs` is used from one thread only.
Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index);

// What an extraction may do beyond the above.
struct UnTarIndexOptions {
  // Shown every node of the archive, with where it sits in the stream (may be null).
  NodeObserver* Observer = nullptr;
};

// UnTarIndex with `opt`.
Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index, const UnTarIndexOptions& opt);

}  // namespace qel::castore
