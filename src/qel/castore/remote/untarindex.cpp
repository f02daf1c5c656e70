#include "qel/castore/remote/untarindex.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qel/base/concurrency/task_group.hpp"
#include "qel/castore/fs/untar.hpp"

namespace qel::castore {

namespace {

// Runs at scope exit: Finish must be called exactly once, whatever the outcome.
class FinishOnExit {
 public:
  explicit FinishOnExit(ProgressBar* pb) : pb_(pb) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() {
    if (pb_ != nullptr) {
      pb_->Finish();
    }
  }

 private:
  ProgressBar* pb_;
};

Result<SharedBytes> FetchChunk(Store& s, const IndexChunk& entry) {
  QEL_TRY_ASSIGN(Chunk chunk, s.GetChunk(entry.ID));
  QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
  if (data.size() != entry.Size) {
    return Errorf("unexpected size for chunk {}", entry.ID.String());
  }
  return data;
}

// The chunks of an index, fetched out of order by the workers and taken in order by one reader.
//
// A worker may claim chunk i only while i < base + window, where base is the chunk the reader is
// on: at most `window` chunks are held at once, fetched, being fetched or being read. Each chunk
// has its own slot in a ring, so a worker never waits for an earlier chunk to be taken, and the
// reader waits only when the very chunk it needs is not there yet.
//
// One lock guards everything and is held only for bookkeeping, never across a fetch or the
// reader's work. Wake-ups are aimed: a finished chunk wakes the reader only when the reader
// waits for exactly that chunk, and a chunk taken frees one slot, so it wakes at most one worker
// waiting for room. Waking every waiter on each hand-over made them all run only to sleep again.
class ChunkWindow {
 public:
  ChunkWindow(size_t count, size_t window) : count_(count), slots_(window) {}

  // The next chunk to fetch; nothing once every chunk is claimed, the reader has stopped, or
  // `ctx` is cancelled.
  std::optional<size_t> Claim(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++room_waiters_;
    bool ok = room_.wait(lock, ctx.token(), [&] {
      return stopped_ || next_claim_ >= count_ || next_claim_ < base_ + slots_.size();
    });
    --room_waiters_;
    if (!ok || stopped_ || next_claim_ >= count_) {
      return std::nullopt;
    }
    return next_claim_++;
  }

  // Stores what the fetch of chunk i gave, success or failure.
  void Put(size_t i, Result<SharedBytes> result) {
    bool wake = false;
    {
      std::scoped_lock lock(mu_);
      slots_[i % slots_.size()] = std::move(result);
      wake = reader_waits_for_ == i;
    }
    // After unlocking: a reader woken under the lock would at once block on it again.
    if (wake) {
      ready_.notify_one();
    }
  }

  // Chunk i, the reader's next: the chunks before it are released, so their slots can take new
  // fetches. Nothing when `ctx` is cancelled first.
  std::optional<Result<SharedBytes>> Take(size_t i, const Context& ctx) {
    std::unique_lock lock(mu_);
    auto& slot = slots_[i % slots_.size()];
    if (i > base_) {
      base_ = i;
      // One slot freed: one waiting worker can claim it, woken outside the lock.
      if (room_waiters_ > 0) {
        lock.unlock();
        room_.notify_one();
        lock.lock();
      }
    }
    if (!slot) {
      reader_waits_for_ = i;
      bool ok = ready_.wait(lock, ctx.token(), [&] { return slot.has_value(); });
      reader_waits_for_.reset();
      if (!ok) {
        return std::nullopt;
      }
    }
    Result<SharedBytes> result = std::move(*slot);
    slot.reset();
    return result;
  }

  // The reader has ended: workers claim nothing more.
  void Stop() {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    room_.notify_all();
  }

 private:
  const size_t count_;
  std::mutex mu_;
  std::condition_variable_any room_;   // workers: a slot is free, or the reader stopped
  std::condition_variable_any ready_;  // the reader: the chunk it waits for arrived
  std::vector<std::optional<Result<SharedBytes>>> slots_;
  size_t next_claim_ = 0;
  size_t base_ = 0;
  size_t room_waiters_ = 0;
  std::optional<size_t> reader_waits_for_;
  bool stopped_ = false;
};

// The archive stream: the plain bytes of the index's chunks in order, read straight out of the
// fetched chunks. A chunk whose fetch failed ends the stream with that chunk's error, so the
// extractor stops with the cause and not with a bare interruption.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(const Context& ctx, ChunkWindow& window, size_t count, ProgressBar* pb)
      : ctx_(ctx), window_(window), count_(count), pb_(pb) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (buf.empty()) {
      return size_t{0};
    }
    QEL_TRY_ASSIGN(ByteSpan view, Next(buf.size()));
    std::memcpy(buf.data(), view.data(), view.size());
    return view.size();
  }

  // File contents are written straight from the chunk's memory.
  std::optional<Result<ByteSpan>> Borrow(size_t max) override { return Next(max); }

 private:
  // Up to `max` bytes of the current chunk, moving on to the next one when it is used up; empty
  // only at the end of the last chunk.
  Result<ByteSpan> Next(size_t max) {
    while (pos_ == current_.size()) {
      if (next_ == count_) {
        return ByteSpan();
      }
      // Dropped before waiting, so no more than the window's chunks are held.
      current_ = SharedBytes();
      pos_ = 0;
      if (pb_ != nullptr) {
        pb_->Increment();
      }
      auto taken = window_.Take(next_, ctx_);
      if (!taken) {
        return Fail(Error::Interrupted());
      }
      QEL_TRY_ASSIGN(current_, std::move(*taken));
      ++next_;
    }
    size_t n = std::min(max, current_.size() - pos_);
    ByteSpan view = current_.span().subspan(pos_, n);
    pos_ += n;
    return view;
  }

  const Context& ctx_;
  ChunkWindow& window_;
  const size_t count_;
  ProgressBar* pb_;
  SharedBytes current_;
  size_t pos_ = 0;
  size_t next_ = 0;  // the next chunk to take
};

}  // namespace

Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index) {
  return UnTarIndex(ctx, fs, s, n, pb, index, UnTarIndexOptions{});
}

Result<void> UnTarIndex(const Context& ctx, FilesystemWriter& fs, Store& s, int n, ProgressBar* pb,
                        const Index& index, const UnTarIndexOptions& opt) {
  if (n < 1) {
    return Errorf("invalid number of workers {}: must be at least 1", n);
  }
  if (pb != nullptr) {
    pb->SetTotal(static_cast<int64_t>(index.Chunks.size()));
    pb->Start();
  }
  FinishOnExit finish(pb);

  const size_t count = index.Chunks.size();
  // One chunk being read, one ready behind it, and one for each worker.
  ChunkWindow window(count, static_cast<size_t>(n) + 2);
  TaskGroup group(ctx);

  for (int i = 0; i < n; ++i) {
    group.Go([&](const Context& gctx) -> Result<void> {
      while (auto at = window.Claim(gctx)) {
        Result<SharedBytes> fetched = FetchChunk(s, index.Chunks[*at]);
        std::optional<Error> error;
        if (!fetched) {
          error = fetched.error();
        }
        window.Put(*at, std::move(fetched));
        if (error) {
          return Fail(std::move(*error));
        }
      }
      return {};
    });
  }

  // Extractor: the only user of fs, reading the chunks in index order on its own thread.
  group.Go([&](const Context& gctx) -> Result<void> {
    ChunkSource src(gctx, window, count, pb);
    // The decoder reads its source to the end, and the source ends only after the last chunk:
    // a success here means the whole archive was extracted.
    Result<void> res = UnTar(gctx, src, fs, opt.Observer);
    window.Stop();
    return res;
  });

  QEL_TRY(group.Wait());
  return {};
}

}  // namespace qel::castore
