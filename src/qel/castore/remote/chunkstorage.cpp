#include "qel/castore/remote/chunkstorage.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/base/concurrency/chan.hpp"
#include "qel/base/concurrency/task_group.hpp"

namespace qel::castore {

bool ChunkStorage::markProcessed(const ChunkID& id) {
  std::scoped_lock lock(mutex_);
  return !processed_.insert(id).second;
}

void ChunkStorage::unmarkProcessed(const ChunkID& id) {
  std::scoped_lock lock(mutex_);
  processed_.erase(id);
}

Result<bool> ChunkStorage::StoreChunk(Chunk chunk) {
  const ChunkID id = chunk.ID();
  if (markProcessed(id)) {
    return false;
  }
  QEL_TRY_ASSIGN(bool has, ws_.HasChunk(id));
  if (has) {
    return false;
  }
  if (auto stored = ws_.StoreChunk(std::move(chunk)); !stored) {
    // Let a later copy of the same chunk in this stream try again.
    unmarkProcessed(id);
    return std::unexpected(std::move(stored).error());
  }
  return true;
}

namespace {

struct chunkJob {
  int64_t num = 0;
  uint64_t start = 0;
  SharedBytes b;
};

// Chunks are handed to the workers a few at a time: every hand-over puts the feeding thread and a
// worker to sleep and wakes them again, which per chunk cost more CPU than cutting the chunk. A
// batch of four keeps what one worker holds (at most four maximal chunks, spanning at most two of
// the chunker's buffers) small next to the chunker's own buffering, and the tail of the stream,
// where some workers idle while others finish their batch, short.
constexpr size_t kBatchChunks = 4;

}  // namespace

Result<Index> ChunkStream(const Context& ctx, Chunker c, WriteStore& ws, int n,
                          UploadCounters* counters) {
  if (n < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", n);
  }
  Chan<std::vector<chunkJob>> in(0);
  // Guards results only; held just to insert one entry.
  std::mutex mu;
  std::unordered_map<int64_t, IndexChunk> results;
  ChunkStorage storage(ws);

  TaskGroup group(ctx);
  for (int i = 0; i < n; ++i) {
    group.Go([&](const Context& gctx) -> Result<void> {
      while (auto batch = in.Recv(gctx)) {
        // The chunks of a batch are stored one after the other until one fails, also after a
        // cancellation, as a single chunk taken was: the cancellation shows in the stores' own
        // failures and in the feeding having stopped short.
        for (chunkJob& job : *batch) {
          Chunk chunk = NewChunk(job.b);
          IndexChunk entry;
          entry.ID = chunk.ID();
          entry.Start = job.start;
          entry.Size = job.b.size();
          {
            std::scoped_lock lock(mu);
            results[job.num] = entry;
          }
          // The chunk holds its own reference to the bytes.
          job.b = SharedBytes();
          QEL_TRY_ASSIGN(bool uploaded, storage.StoreChunk(std::move(chunk)));
          if (counters != nullptr) {
            if (uploaded) {
              counters->chunks_new.fetch_add(1, std::memory_order_relaxed);
              counters->bytes_uploaded.fetch_add(entry.Size, std::memory_order_relaxed);
            } else {
              counters->chunks_reused.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
      }
      return {};
    });
  }

  std::optional<Error> chunker_error;
  int64_t num = 0;
  const Context gctx = group.context();
  std::vector<chunkJob> batch;
  batch.reserve(kBatchChunks);
  for (;;) {
    ChunkerOutput out = c.Next();
    if (out.error) {
      chunker_error = std::move(out.error);
      break;
    }
    if (out.data.empty()) {
      break;
    }
    if (counters != nullptr) {
      counters->bytes_read.fetch_add(out.data.size(), std::memory_order_relaxed);
    }
    batch.push_back(chunkJob{num, out.start, std::move(out.data)});
    ++num;
    if (batch.size() == kBatchChunks) {
      if (!in.Send(std::exchange(batch, {}), gctx)) {
        break;
      }
      batch.reserve(kBatchChunks);
    }
  }
  // What was cut before the end or the chunker's failure is stored as before; after a failed
  // hand-over the workers are ending and this one fails as well.
  if (!batch.empty()) {
    in.Send(std::move(batch), gctx);
  }
  // Whether the feeding was cut short by the caller, decided when feeding stopped: an early end of
  // stream from a cancelled producer must not pass for a complete one.
  const bool interrupted = ctx.Done();
  in.Close();
  auto workers = group.Wait();

  if (chunker_error) {
    return Fail(std::move(*chunker_error));
  }
  if (!workers) {
    return Fail(std::move(workers).error());
  }
  if (interrupted) {
    return Fail(Error::Interrupted());
  }

  Index idx;
  idx.Index.FeatureFlags = kChunkStreamFeatureFlags;
  idx.Index.ChunkSizeMin = c.Min();
  idx.Index.ChunkSizeAvg = c.Avg();
  idx.Index.ChunkSizeMax = c.Max();
  idx.Chunks.reserve(results.size());
  for (int64_t i = 0; i < static_cast<int64_t>(results.size()); ++i) {
    auto it = results.find(i);
    if (it == results.end()) {
      return Errorf("chunk {} of the stream was never recorded", i);
    }
    idx.Chunks.push_back(it->second);
  }
  return idx;
}

}  // namespace qel::castore
