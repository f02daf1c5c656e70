#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/remote/progress.hpp"
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

// Makes sure chunks are in a store, at most one upload per distinct identity over its lifetime
// (one stream). Safe for concurrent calls from any number of threads; the store is called without
// any lock held.
class ChunkStorage {
 public:
  // `ws` is not owned and must outlive this object.
  explicit ChunkStorage(WriteStore& ws) : ws_(ws) {}
  ChunkStorage(const ChunkStorage&) = delete;
  ChunkStorage& operator=(const ChunkStorage&) = delete;

  // Stores the chunk unless its identity was handled before (success at once, even while the
  // first copy's upload is still running) or the store already has it (one HasChunk probe).
  // Returns true when this call uploaded the chunk. A failed probe leaves the identity marked; a
  // failed upload unmarks it. Errors are the store's.
  Result<bool> StoreChunk(Chunk chunk);

  // StoreChunk in two halves (see WriteStore::StartStoreChunk): sets `uploads` and returns the
  // upload begun when this call uploads the chunk, or null (and `uploads` false) when it needs
  // no upload; `before_sending` runs only before an upload. The upload's end is taken with
  // Finish, which unmarks the identity when it failed; an upload that fails to begin unmarks it
  // at once.
  Result<std::unique_ptr<StoreInFlight>> StartStoreChunk(
      Chunk chunk, const std::function<Result<void>()>& before_sending, bool& uploads);
  // Waits for an upload StartStoreChunk began for id (nothing when null).
  Result<void> Finish(std::unique_ptr<StoreInFlight> upload, const ChunkID& id);

 private:
  // Whether id was already marked; it is marked afterwards.
  bool markProcessed(const ChunkID& id);
  void unmarkProcessed(const ChunkID& id);

  // Guards processed_ only; never held while the store is called, never together with another
  // lock.
  std::mutex mutex_;
  WriteStore& ws_;
  std::unordered_set<ChunkID, ChunkIDHash> processed_;
};

// A ChunkStorage over ws with nothing processed yet.
inline ChunkStorage NewChunkStorage(WriteStore& ws) { return ChunkStorage(ws); }

// Uploads a ChunkStream worker keeps in flight, each on a connection of its own. The server
// answers an upload once it is durable, after a flush that it may hold back a moment to share with
// other uploads. A worker that waited for each answer before preparing its next chunk left the
// processors idle about a sixth of a push; with three in flight, 8-9%, since a flush to a slow
// disk can outlast the work three uploads per worker leave; with six, 5-7%, and a push of new
// data took some 3% less time. Ten gained nothing more.
inline constexpr size_t kUploadsInFlight = 6;

// Feature flags of the index ChunkStream returns: SHA-512/256 identities, no-dump nodes excluded.
inline constexpr uint64_t kChunkStreamFeatureFlags = CaFormatSHA512256 | CaFormatExcludeNoDump;
static_assert(kChunkStreamFeatureFlags == 0xA000000000000000);

// Cuts the stream behind `c` into chunks and stores them with n worker threads: each worker in
// turn cuts a few consecutive chunks (one worker at a time drives the chunker, so nothing is cut
// ahead of the workers), then computes each one's identity, records its index entry and stores it
// through a ChunkStorage over ws. The calling thread waits for the workers. Returns the index
// of the whole stream, chunks in stream order, with kChunkStreamFeatureFlags and the chunker's
// three sizes. A worker takes the answer to one of its uploads only when it needs room for
// another (kUploadsInFlight at most) and as it ends.
//
// When `counters` is not null, each chunk adds its size to bytes_read as it is cut, and one to
// chunks_new (and its size to bytes_uploaded) or to chunks_reused once it is in the store.
//
// Fails, in this order of precedence: with the chunker's read error; with the first store error
// of a worker (after which no further chunk is cut); with Interrupted when ctx is
// cancelled before the stream was fed completely (never a shorter index). n below 1 fails at once
// with "invalid number of workers <n>: must be at least 1". Returns only after every worker has
// ended. `c` is taken over; `ws` must accept concurrent calls.
Result<Index> ChunkStream(const Context& ctx, Chunker c, WriteStore& ws, int n,
                          UploadCounters* counters = nullptr);

}  // namespace qel::castore
