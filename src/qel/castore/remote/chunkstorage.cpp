#include "qel/castore/remote/chunkstorage.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/base/concurrency/task_group.hpp"
#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {

bool ChunkStorage::markProcessed(const ChunkID& id) {
  std::scoped_lock lock(mutex_);
  return !processed_.insert(id).second;
}

void ChunkStorage::unmarkProcessed(const ChunkID& id) {
  std::scoped_lock lock(mutex_);
  processed_.erase(id);
}

Result<std::unique_ptr<StoreInFlight>> ChunkStorage::StartStoreChunk(
    Chunk chunk, const std::function<Result<void>()>& before_sending, bool& uploads) {
  uploads = false;
  const ChunkID id = chunk.ID();
  if (markProcessed(id)) {
    return std::unique_ptr<StoreInFlight>();
  }
  QEL_TRY_ASSIGN(bool has, ws_.HasChunk(id));
  if (has) {
    return std::unique_ptr<StoreInFlight>();
  }
  auto started = ws_.StartStoreChunk(std::move(chunk), before_sending);
  if (!started) {
    // Let a later copy of the same chunk in this stream try again.
    unmarkProcessed(id);
    return std::unexpected(std::move(started).error());
  }
  uploads = true;
  return started;
}

Result<void> ChunkStorage::Finish(std::unique_ptr<StoreInFlight> upload, const ChunkID& id) {
  if (!upload) {
    return {};
  }
  if (auto stored = upload->Wait(); !stored) {
    unmarkProcessed(id);
    return stored;
  }
  return {};
}

Result<bool> ChunkStorage::StoreChunk(Chunk chunk) {
  const ChunkID id = chunk.ID();
  bool uploads = false;
  QEL_TRY_ASSIGN(auto upload, StartStoreChunk(
                                  std::move(chunk), [] { return Result<void>(); }, uploads));
  QEL_TRY(Finish(std::move(upload), id));
  return uploads;
}

namespace {

struct chunkJob {
  int64_t num = 0;
  uint64_t start = 0;
  SharedBytes b;
};

// A worker cuts several chunks at a time: each turn at the chunker costs a lock, which another
// worker may be holding, and the chunks of a batch are hashed together, several times faster per
// byte than one by one; sixteen keep the hashing's eight lanes busier than eight do, as a lane
// that finishes a short chunk takes the next one. Sixteen keep what one worker holds (at most
// sixteen maximal chunks, 4 MiB, spanning at most three of the chunker's buffers) small next to
// the chunker's own buffering, and the tail of the stream, where some workers idle while others
// finish their batch, short.
constexpr size_t kBatchChunks = 16;

// The chunker and where the stream stands, shared by the workers. Each worker cuts its own
// chunks: handing chunks from a feeding thread to the workers put the feeder and a worker to sleep
// and woke them again for every hand-over, about eight system calls and two context switches
// per batch, which cost more than cutting the batch.
struct Feed {
  explicit Feed(Chunker chunker) : c(std::move(chunker)) {}

  // Guards everything below. Held while cutting one batch (which may wait for the source), never
  // while a chunk is stored.
  std::mutex mu;
  Chunker c;
  int64_t num = 0;  // number of the next chunk
  bool ended = false;
  std::optional<Error> error;  // the chunker's read error
  // Whether the caller's context was cancelled when the feeding ended: an early end of stream
  // from a cancelled producer must not pass for a complete one.
  bool interrupted = false;
};

// Marks the calling thread as throughput work (SCHED_BATCH) for the rest of its life. A worker
// woken by the answer to one of its uploads otherwise took the processor from whatever ran
// there, often the local server that had just sent that answer, while the other processor sat
// idle until the server was moved. A batch thread takes an idle processor or waits for its turn:
// over seventeen pushes of new data against twelve, the processors' idle share fell from about
// 4.5% to 3%, and wall time against the two processes' CPU time by some 1.5%.
// Workers whose store finishes each chunk at once stay as they were: with no server to share the
// processors with, their turns at the chunker are what the stream waits for, and a batch thread
// woken for its turn waited for the running one (a local verify took 7% longer). Only advice: a
// refusal leaves the thread as it was.
void RunAsBatch() {
  const sched_param param{};  // priority 0, the only one batch threads have
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace

Result<Index> ChunkStream(const Context& ctx, Chunker c, WriteStore& ws, int n,
                          UploadCounters* counters) {
  if (n < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", n);
  }
  Feed feed(std::move(c));
  // Guards results only; held just to insert one entry.
  std::mutex mu;
  std::unordered_map<int64_t, IndexChunk> results;
  ChunkStorage storage(ws);

  // The next batch for a worker; empty once the stream ended, failed or the group is ending.
  auto cut = [&](const Context& gctx, std::vector<chunkJob>& batch) {
    batch.clear();
    std::scoped_lock lock(feed.mu);
    while (!feed.ended && batch.size() < kBatchChunks) {
      // After a worker's failure or a cancellation nothing more is cut; what was cut before is
      // stored as before.
      if (gctx.Done()) {
        feed.ended = true;
        feed.interrupted = ctx.Done();
        break;
      }
      ChunkerOutput out = feed.c.Next();
      if (out.error || out.data.empty()) {
        feed.error = std::move(out.error);
        feed.ended = true;
        feed.interrupted = ctx.Done();
        break;
      }
      if (counters != nullptr) {
        counters->bytes_read.fetch_add(out.data.size(), std::memory_order_relaxed);
      }
      batch.push_back(chunkJob{feed.num++, out.start, std::move(out.data)});
    }
  };

  TaskGroup group(ctx);
  for (int i = 0; i < n; ++i) {
    group.Go([&](const Context& gctx) -> Result<void> {
      bool batch_thread = false;
      std::vector<chunkJob> batch;
      batch.reserve(kBatchChunks);
      std::vector<ByteSpan> spans;
      std::vector<ChunkID> ids;
      // The worker's uploads still in flight, oldest first: an answer is taken only when the
      // worker needs room to send another upload, or as it ends, so that the worker prepares its
      // next chunks meanwhile, and the store can gather uploads from several workers into one
      // flush without holding them up.
      struct Sent {
        std::unique_ptr<StoreInFlight> upload;
        ChunkID id;
        uint64_t size = 0;
      };
      std::deque<Sent> sent;
      auto settle = [&](size_t keep) -> Result<void> {
        while (sent.size() > keep) {
          Sent oldest = std::move(sent.front());
          sent.pop_front();
          QEL_TRY(storage.Finish(std::move(oldest.upload), oldest.id));
          if (counters != nullptr) {
            counters->chunks_new.fetch_add(1, std::memory_order_relaxed);
            counters->bytes_uploaded.fetch_add(oldest.size, std::memory_order_relaxed);
          }
        }
        return {};
      };
      const auto make_room = [&] { return settle(kUploadsInFlight - 1); };
      for (cut(gctx, batch); !batch.empty(); cut(gctx, batch)) {
        spans.clear();
        for (const chunkJob& job : batch) {
          spans.push_back(job.b.span());
        }
        ids.resize(batch.size());
        Digest.SumMany(spans, ids);
        // The chunks of a batch are stored one after the other until one fails, also after a
        // cancellation, as a single chunk taken was: the cancellation shows in the stores' own
        // failures and in the feeding having stopped short.
        for (size_t k = 0; k < batch.size(); ++k) {
          chunkJob& job = batch[k];
          Chunk chunk = NewChunk(job.b, ids[k]);
          IndexChunk entry;
          entry.ID = ids[k];
          entry.Start = job.start;
          entry.Size = job.b.size();
          {
            std::scoped_lock lock(mu);
            results[job.num] = entry;
          }
          // The chunk holds its own reference to the bytes.
          job.b = SharedBytes();
          bool uploads = false;
          QEL_TRY_ASSIGN(auto upload,
                         storage.StartStoreChunk(std::move(chunk), make_room, uploads));
          if (uploads) {
            if (upload && !batch_thread) {
              RunAsBatch();
              batch_thread = true;
            }
            sent.push_back(Sent{std::move(upload), entry.ID, entry.Size});
          } else if (counters != nullptr) {
            counters->chunks_reused.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      QEL_TRY(settle(0));
      return {};
    });
  }
  auto workers = group.Wait();

  if (feed.error) {
    return Fail(std::move(*feed.error));
  }
  if (!workers) {
    return Fail(std::move(workers).error());
  }
  if (feed.interrupted) {
    return Fail(Error::Interrupted());
  }

  Index idx;
  idx.Index.FeatureFlags = kChunkStreamFeatureFlags;
  idx.Index.ChunkSizeMin = feed.c.Min();
  idx.Index.ChunkSizeAvg = feed.c.Avg();
  idx.Index.ChunkSizeMax = feed.c.Max();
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
