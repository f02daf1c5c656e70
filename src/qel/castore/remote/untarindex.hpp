#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/filesystem.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/seed.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

// Rebuilds the archive described by `index` and extracts it into `fs`.
//
// n worker threads fetch the chunks from `s` in parallel, each a run of kUnTarIndexRun
// consecutive chunks at a time whose identities it checks together, while UnTar, on its own
// thread, reads their plain bytes strictly in index order straight out of the fetched chunks and
// writes the nodes, so files are written while later chunks are still being fetched. At most
// n * kUnTarIndexRun + 2 chunks are held, the one being written included. `pb` (may be null) gets
// the chunk count as total, Start, one Increment per chunk as its turn comes, and exactly one
// Finish when everything has ended.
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

// Chunks a worker of UnTarIndex fetches as one run. Their identities are checked together, which
// is several times faster per byte than one by one; with sixteen, the hashing's eight lanes stay
// busier than with eight, as a lane that finishes a short chunk takes the next one.
inline constexpr size_t kUnTarIndexRun = 16;

// Fetches of its run a worker of UnTarIndex keeps begun ahead of the one it takes, each on a
// connection of its own, so that the store serves the next chunks while the worker takes this one
// in. Only without a seed: a seeded chunk is looked for in the directory first.
inline constexpr size_t kUnTarIndexFetchesAhead = 3;

inline constexpr uint64_t kRepeatMemory = uint64_t{8} << 20;
inline constexpr uint64_t kRepeatSpill = uint64_t{256} << 20;

// Where the chunks of one extraction came from.
struct UnTarIndexStats {
  std::atomic<uint64_t> SeededChunks{0}, SeededBytes{0};          // read from a ChunkSeed
  std::atomic<uint64_t> DownloadedChunks{0}, DownloadedBytes{0};  // fetched from the store
  std::atomic<uint64_t> RepeatedChunks{0}, RepeatedBytes{0};      // kept from an earlier use
};

// Stream bytes a writer has declared it will not read: the contents of the file it was shown
// last, which the decoder then only passes over. Used from the extraction's thread only.
class UnreadContents {
 public:
  // The contents [start, end) of the file just shown will not be read.
  void Set(uint64_t start, uint64_t end) {
    start_ = start;
    end_ = end;
  }
  bool Covers(uint64_t start, uint64_t end) const { return start >= start_ && end <= end_; }

 private:
  uint64_t start_ = 0;
  uint64_t end_ = 0;
};

// What an extraction may do beyond the above.
struct UnTarIndexOptions {
  // Shown every node of the archive, with where it sits in the stream (may be null).
  NodeObserver* Observer = nullptr;
  // Chunks taken from the local disk when they are there and still whole (may be null); any
  // other chunk comes from the store.
  const ChunkSeed* Seed = nullptr;
  // Told which chunks were read from `Seed` (may be null; made for the same index and seed).
  ChunkOrigins* Origins = nullptr;
  // Where a chunk that the index lists more than once is kept until its last use, when memory
  // would hold too much: an unnamed temporary file in this directory, gone when the extraction
  // ends however it ends. Empty, or a directory that cannot take it: such a chunk is fetched
  // again instead.
  std::string SpillDir = {};
  // How many bytes of such chunks are kept in memory before the spill file is used.
  uint64_t RepeatMemory = kRepeatMemory;
  // Filled in while the extraction runs (may be null).
  UnTarIndexStats* Stats = nullptr;
  // Set when the whole archive was extracted (may be null): the SHA-512/256 of every byte of the
  // stream outside file contents, in stream order - see DownloadRecord::Metadata.
  std::optional<ChunkID>* Metadata = nullptr;
  // Chunks, by place in the index, that are likely not to be needed (may be null; as many as the
  // index has chunks): none is fetched ahead. When the extraction reaches one that lies wholly in
  // `Unread` (which the writer keeps), the decoder passes over it without its bytes; any other is
  // fetched then and there. Only chunks the index lists once may be deferred, and never with
  // `Metadata`.
  const std::vector<bool>* Deferred = nullptr;
  UnreadContents* Unread = nullptr;
};

// UnTarIndex with `opt`. Either way a chunk that the index lists more than once is fetched once
// and kept until its last use: in memory while such chunks take at most `RepeatMemory` bytes,
// beyond that in the spill file while it holds at most kRepeatSpill bytes (space is given back
// as chunks are used up); past both it is fetched again when its turn comes.
Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index, const UnTarIndexOptions& opt);

}  // namespace qel::castore
