#pragma once

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/filesystem.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

// Chunk sizes of every upload. Changing them changes where chunks are cut, so data stored before
// would no longer be found in the store and be uploaded again.
inline constexpr uint64_t kTarIndexChunkSizeMin = 16 * 1024;
inline constexpr uint64_t kTarIndexChunkSizeAvg = 64 * 1024;
inline constexpr uint64_t kTarIndexChunkSizeMax = 256 * 1024;

// Archives the tree `fs` reads and stores it in `ws` as chunks; the mirror of UnTarIndex.
//
// Tar writes the archive on its own thread into an unbuffered in-memory pipe, so the archive is
// never held whole; the calling thread cuts the pipe's output with the chunker (the three sizes
// above) and ChunkStream's n workers identify, compress and upload each chunk `ws` lacks.
// Returns the index of the whole archive, its feature flags those of ChunkStream combined with
// TarFeatureFlags, ready to be stored.
//
// `counters`, when not null, count the upload as ChunkStream describes.
//
// Returns the first error: ChunkStream's (the store's, Interrupted when ctx is cancelled first,
// "invalid number of workers <n>: must be at least 1"), else Tar's (reading the tree, or
// Interrupted). Returns only after the archiving thread has ended. `ws` must accept concurrent
// calls; `fs` is used from the archiving thread only.
Result<Index> TarIndex(const Context& ctx, FilesystemReader& fs, WriteStore& ws, int n,
                       UploadCounters* counters = nullptr);

}  // namespace qel::castore
