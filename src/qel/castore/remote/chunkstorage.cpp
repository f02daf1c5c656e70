#include "qel/castore/remote/chunkstorage.hpp"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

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

}  // namespace

Result<Index> ChunkStream(const Context& ctx, Chunker c, WriteStore& ws, int n,
                          UploadCounters* counters) {
  if (n < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", n);
  }
  Chan<chunkJob> in(0);
  // Guards results only; held just to insert one entry.
  std::mutex mu;
  std::unordered_map<int64_t, IndexChunk> results;
  ChunkStorage storage(ws);

  TaskGroup group(ctx);
  for (int i = 0; i < n; ++i) {
    group.Go([&](const Context& gctx) -> Result<void> {
      while (auto job = in.Recv(gctx)) {
        Chunk chunk = NewChunk(job->b);
        IndexChunk entry;
        entry.ID = chunk.ID();
        entry.Start = job->start;
        entry.Size = job->b.size();
        {
          std::scoped_lock lock(mu);
          results[job->num] = entry;
        }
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
      return {};
    });
  }

  std::optional<Error> chunker_error;
  int64_t num = 0;
  const Context gctx = group.context();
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
    if (!in.Send(chunkJob{num, out.start, std::move(out.data)}, gctx)) {
      break;
    }
    ++num;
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
