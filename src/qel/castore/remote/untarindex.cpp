#include "qel/castore/remote/untarindex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/base/concurrency/task_group.hpp"
#include "qel/castore/chunk/digest.hpp"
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

// Plain bytes of another length than the index entry gives.
Error WrongSize(const IndexChunk& entry) {
  return Error(fmt::format("unexpected size for chunk {}", entry.ID.String()));
}

// The plain bytes of a chunk already compared with its identity, checked against the entry's
// size.
Result<SharedBytes> SizedData(Chunk& chunk, const IndexChunk& entry) {
  QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
  if (data.size() != entry.Size) {
    return Fail(WrongSize(entry));
  }
  return data;
}

Result<SharedBytes> FetchChunk(Store& s, const IndexChunk& entry) {
  QEL_TRY_ASSIGN(Chunk chunk, s.GetChunk(entry.ID));
  return SizedData(chunk, entry);
}

// The plain bytes of a chunk fetched unchecked (or checked, when `unchecked` is false).
Result<SharedBytes> Unchecked(Chunk& chunk, const IndexChunk& entry, bool& unchecked) {
  if (!unchecked) {
    return SizedData(chunk, entry);
  }
  Result<SharedBytes> data = chunk.Data();
  if (!data) {
    // What the store's own check says of bytes that do not decode.
    unchecked = false;
    return Fail(Error::ChunkInvalid(entry.ID.bytes, ChunkID{}.bytes));
  }
  return data;
}

// As FetchChunk, but the comparison with the identity may be left to the caller (`unchecked`),
// who then also checks the size, after that comparison, so that failures come in the same order.
Result<SharedBytes> FetchChunkUnchecked(Store& s, const IndexChunk& entry, bool& unchecked) {
  QEL_TRY_ASSIGN(Chunk chunk, s.GetChunkUnchecked(entry.ID, unchecked));
  return Unchecked(chunk, entry, unchecked);
}

// FetchChunkUnchecked's result for a fetch begun before.
Result<SharedBytes> TakeFetched(FetchInFlight& fetch, const IndexChunk& entry, bool& unchecked) {
  QEL_TRY_ASSIGN(Chunk chunk, fetch.Wait(unchecked));
  return Unchecked(chunk, entry, unchecked);
}

// A chunk of a worker's run, fetched and not yet handed to the reader.
struct Fetched {
  size_t at = 0;             // its place in the index
  Result<SharedBytes> data;  // its plain bytes, or the failure
  bool unchecked = false;    // still to be compared with its identity
};

// Compares the chunks fetched unchecked with their identities, hashing them together, and then
// checks their sizes: each that fails gets the error a checking fetch would have given.
void CheckFetched(const Index& index, std::span<Fetched> run) {
  std::vector<ByteSpan> spans;
  std::vector<Fetched*> which;
  for (Fetched& f : run) {
    if (f.unchecked && f.data) {
      spans.push_back(f.data->span());
      which.push_back(&f);
    }
  }
  std::vector<ChunkID> sums(spans.size());
  Digest.SumMany(spans, sums);
  for (size_t j = 0; j < which.size(); ++j) {
    Fetched& f = *which[j];
    const IndexChunk& entry = index.Chunks[f.at];
    if (sums[j] != entry.ID) {
      f.data = Fail(Error::ChunkInvalid(entry.ID.bytes, sums[j].bytes));
    } else if (f.data->size() != entry.Size) {
      f.data = Fail(WrongSize(entry));
    }
    f.unchecked = false;
  }
}

// An unnamed temporary file for chunks kept until a later use. Made on first use; its space is
// given back chunk by chunk, and all of it when the file is closed, however the extraction ends.
class SpillFile {
 public:
  explicit SpillFile(std::string dir) : dir_(std::move(dir)) {}

  // Makes the file on first use; false when it cannot be made (yet: the directory of a fresh
  // download appears only once its root is extracted).
  bool Open() {
    if (fd_.valid()) {
      return true;
    }
    if (dir_.empty()) {
      return false;
    }
    fd_ = UniqueFd(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_.valid()) {
      // A filesystem without unnamed files: a named one, unlinked at once.
      std::string name = dir_ + "/.qel-spill-XXXXXX";
      int fd = ::mkstemp(name.data());
      if (fd >= 0) {
        ::unlink(name.c_str());
        fd_ = UniqueFd(fd);
      }
    }
    return fd_.valid();
  }
  int fd() const { return fd_.get(); }
  void Release(uint64_t offset, uint64_t size) {
    if (fd_.valid()) {
      (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(offset), static_cast<off_t>(size));
    }
  }

 private:
  std::string dir_;
  UniqueFd fd_;
};

// Chunks the index lists more than once, from the first use that fetched them to their last.
//
// The first use of such a chunk fetches it and Keeps it; every later use Takes it, waiting for
// the first when it is still being fetched. Claims go out in index order, so the first use is
// always claimed, and being worked on, before any later one. A chunk that could not be kept
// (its first fetch failed, or there was no room) is fetched by each later use itself.
class RepeatCache {
 public:
  RepeatCache(const Index& index, std::string spill_dir, uint64_t memory_limit)
      : spill_(std::move(spill_dir)), memory_limit_(memory_limit) {
    std::unordered_map<ChunkID, size_t, ChunkIDHash> count;
    for (const IndexChunk& c : index.Chunks) {
      ++count[c.ID];
    }
    first_.resize(index.Chunks.size(), false);
    for (size_t i = 0; i < index.Chunks.size(); ++i) {
      const ChunkID& id = index.Chunks[i].ID;
      auto it = count.find(id);
      if (it->second > 1) {
        auto [slot, inserted] = entries_.try_emplace(id);
        if (inserted) {
          slot->second.left = it->second - 1;
          first_[i] = true;
        }
      } else {
        first_[i] = true;
      }
    }
  }

  bool IsFirst(size_t i) const { return first_[i]; }
  bool Repeats(const ChunkID& id) const { return entries_.contains(id); }

  // Keeps the first use's result for the later ones.
  void Keep(const ChunkID& id, const Result<SharedBytes>& data) {
    std::unique_lock lock(mu_);
    Entry& e = entries_.at(id);
    // Stays pending while the bytes are written out, so later uses wait for them.
    State kept = State::kLost;
    if (data) {
      const uint64_t size = data->size();
      if (memory_ + size <= memory_limit_) {
        memory_ += size;
        e.mem = *data;
        kept = State::kMemory;
      } else if (spilled_ + size <= kRepeatSpill && spill_.Open()) {
        const uint64_t at = spill_end_;
        spill_end_ += size;
        spilled_ += size;
        lock.unlock();
        const bool written = WriteAll(spill_.fd(), data->span(), at);
        lock.lock();
        if (written) {
          e.offset = at;
          e.size = size;
          kept = State::kSpilled;
        } else {
          spilled_ -= size;
        }
      }
    }
    e.state = kept;
    ready_.notify_all();
  }

  // A later use: the kept bytes, once the first use is done; nothing when they could not be
  // kept (the caller fetches them itself) or `ctx` was cancelled first (`interrupted`).
  std::optional<SharedBytes> Take(const ChunkID& id, const Context& ctx, bool& interrupted) {
    std::unique_lock lock(mu_);
    Entry& e = entries_.at(id);
    if (!ready_.wait(lock, ctx.token(), [&] { return e.state != State::kPending; })) {
      interrupted = true;
      return std::nullopt;
    }
    std::optional<SharedBytes> out;
    const bool last = --e.left == 0;
    if (e.state == State::kMemory) {
      out = e.mem;
      if (last) {
        memory_ -= e.mem.size();
        e.mem = SharedBytes();
      }
    } else if (e.state == State::kSpilled) {
      const uint64_t at = e.offset;
      const uint64_t size = e.size;
      ++e.readers;
      lock.unlock();
      Bytes buf(static_cast<size_t>(size));
      if (ReadAll(spill_.fd(), buf, at)) {
        out = SharedBytes(std::move(buf));
      }
      lock.lock();
      // The space goes back once the last use has read it, whichever use finishes last: an
      // earlier use may still be reading when the last one takes its turn.
      if (--e.readers == 0 && e.left == 0) {
        e.state = State::kLost;
        spill_.Release(at, size);
        spilled_ -= size;
      }
    }
    return out;
  }

 private:
  enum class State { kPending, kMemory, kSpilled, kLost };
  struct Entry {
    State state = State::kPending;
    size_t left = 0;     // later uses still to come
    size_t readers = 0;  // uses reading it from the spill file right now
    SharedBytes mem;
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  static bool WriteAll(int fd, ByteSpan data, uint64_t at) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static bool ReadAll(int fd, Bytes& buf, uint64_t at) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::unordered_map<ChunkID, Entry, ChunkIDHash> entries_;
  std::vector<bool> first_;
  SpillFile spill_;
  const uint64_t memory_limit_;
  uint64_t memory_ = 0;
  uint64_t spilled_ = 0;
  uint64_t spill_end_ = 0;
};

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
  // Room for `runs` runs of `run` chunks and two more: the one being read and one behind it.
  ChunkWindow(size_t count, size_t runs, size_t run)
      : count_(count), run_(run), slots_(runs * run + 2) {}

  // The next run of chunks to fetch, [first, end): `run` consecutive ones, fewer only at the
  // end of the index. Waits until the window has room for the whole run. Nothing once every
  // chunk is claimed, the reader has stopped, or `ctx` is cancelled.
  std::optional<std::pair<size_t, size_t>> Claim(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++room_waiters_;
    bool ok = room_.wait(lock, ctx.token(), [&] { return stopped_ || Claimable(); });
    --room_waiters_;
    if (!ok || stopped_ || next_claim_ >= count_) {
      return std::nullopt;
    }
    const size_t first = next_claim_;
    next_claim_ += std::min(run_, count_ - next_claim_);
    return std::pair{first, next_claim_};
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
      // Room for one more run: one waiting worker can claim it, woken outside the lock. Waking
      // one for every slot freed made most of them run only to sleep again.
      if (room_waiters_ > 0 && Claimable()) {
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

  // Whether a worker can claim now: the next run fits in the window, or there is none left.
  // Called with mu_ held.
  bool Claimable() const {
    return next_claim_ >= count_ ||
           next_claim_ + std::min(run_, count_ - next_claim_) <= base_ + slots_.size();
  }

  // The reader has ended: workers claim nothing more.
  void Stop() {
    std::scoped_lock lock(mu_);
    stopped_ = true;
    room_.notify_all();
  }

 private:
  const size_t count_;
  const size_t run_;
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

// Hashes the stream's bytes outside file contents as the extraction goes. The chunks come in
// stream order; which of their bytes are a file's contents is known once the decoder has shown
// the file's node, which it does after reading the records before the contents and before
// reading past them. Until then a chunk is held here: only the few read ahead of a node.
class MetadataHasher final : public NodeObserver {
 public:
  explicit MetadataHasher(NodeObserver* next) : next_(next) {}

  void Chunk(const SharedBytes& bytes) {
    pending_.push_back(bytes);
    Advance();
  }

  void Seen(const Node& node, uint64_t offset, uint64_t end) override {
    if (const auto* f = std::get_if<NodeFile>(&node)) {
      contents_start_ = end - f->Size;
      contents_end_ = end;
    }
    known_ = std::max(known_, end);
    Advance();
    if (next_ != nullptr) {
      next_->Seen(node, offset, end);
    }
  }

  // After the whole stream: everything past the last node is the directories' closing records.
  ChunkID Finish() {
    known_ = ~uint64_t{0};
    Advance();
    return sum_.Finish();
  }

 private:
  // Hashes what can be told apart now: the held bytes before `known_`, less the contents of the
  // file seen last (those of the files before it were passed before it was seen).
  void Advance() {
    while (!pending_.empty() && done_ < known_) {
      const SharedBytes& front = pending_.front();
      const uint64_t front_end = front_start_ + front.size();
      const uint64_t to = std::min(known_, front_end);
      uint64_t from = done_;
      while (from < to) {
        if (from >= contents_start_ && from < contents_end_) {
          from = std::min(to, contents_end_);
          continue;
        }
        const uint64_t stop = from < contents_start_ ? std::min(to, contents_start_) : to;
        sum_.Update(front.span().subspan(static_cast<size_t>(from - front_start_),
                                         static_cast<size_t>(stop - from)));
        from = stop;
      }
      done_ = to;
      if (done_ == front_end) {
        front_start_ = front_end;
        pending_.pop_front();
      }
    }
  }

  NodeObserver* next_;
  DigestStream sum_;
  std::deque<SharedBytes> pending_;
  uint64_t front_start_ = 0;  // stream offset of pending_.front()
  uint64_t done_ = 0;         // stream bytes before this were hashed or passed over
  uint64_t known_ = 0;        // stream bytes before this are known to be contents or not
  uint64_t contents_start_ = 0, contents_end_ = 0;  // of the file seen last
};

// Zeros that stand for the bytes of a deferred chunk nobody reads.
constexpr size_t kBlankSize = 64 * 1024;
constexpr uint8_t kBlank[kBlankSize] = {};

// A deferred chunk's bytes, fetched when the stream reaches it.
using FetchNow = std::function<Result<SharedBytes>(size_t)>;

// The archive stream: the plain bytes of the index's chunks in order, read straight out of the
// fetched chunks. A chunk whose fetch failed ends the stream with that chunk's error, so the
// extractor stops with the cause and not with a bare interruption.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(const Context& ctx, ChunkWindow& window, const Index& index, ProgressBar* pb,
              MetadataHasher* hasher, std::function<bool(size_t)> deferred,
              const UnreadContents* unread, FetchNow fetch_now)
      : ctx_(ctx),
        window_(window),
        index_(index),
        count_(index.Chunks.size()),
        pb_(pb),
        hasher_(hasher),
        deferred_(std::move(deferred)),
        unread_(unread),
        fetch_now_(std::move(fetch_now)) {}

  Result<size_t> Read(MutableByteSpan buf) override {
    if (buf.empty()) {
      return size_t{0};
    }
    QEL_TRY_ASSIGN(ByteSpan view, Next(buf.size()));
    // The view of the stream's end has no memory behind it.
    if (!view.empty()) {
      std::memcpy(buf.data(), view.data(), view.size());
    }
    return view.size();
  }

  // File contents are written straight from the chunk's memory.
  std::optional<Result<ByteSpan>> Borrow(size_t max) override { return Next(max); }

 private:
  // Up to `max` bytes of the current chunk, moving on to the next one when it is used up; empty
  // only at the end of the last chunk.
  Result<ByteSpan> Next(size_t max) {
    if (blank_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>({max, blank_, kBlankSize}));
      blank_ -= n;
      return ByteSpan(kBlank, n);
    }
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
      const size_t i = next_++;
      if (deferred_(i)) {
        const IndexChunk& entry = index_.Chunks[i];
        if (unread_ != nullptr && unread_->Covers(entry.Start, entry.Start + entry.Size)) {
          // The decoder is passing over contents nobody reads: their bytes are not needed.
          blank_ = entry.Size;
          return Next(max);
        }
        QEL_TRY_ASSIGN(current_, fetch_now_(i));
        continue;
      }
      auto taken = window_.Take(i, ctx_);
      if (!taken) {
        return Fail(Error::Interrupted());
      }
      QEL_TRY_ASSIGN(current_, std::move(*taken));
      if (hasher_ != nullptr) {
        hasher_->Chunk(current_);
      }
    }
    size_t n = std::min(max, current_.size() - pos_);
    ByteSpan view = current_.span().subspan(pos_, n);
    pos_ += n;
    return view;
  }

  const Context& ctx_;
  ChunkWindow& window_;
  const Index& index_;
  const size_t count_;
  ProgressBar* pb_;
  MetadataHasher* hasher_;
  std::function<bool(size_t)> deferred_;  // chunks no worker fetches
  const UnreadContents* unread_;
  FetchNow fetch_now_;
  SharedBytes current_;
  size_t pos_ = 0;
  uint64_t blank_ = 0;  // blank bytes still to hand out for a deferred chunk passed over
  size_t next_ = 0;     // the next chunk to take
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
  // A run for each worker, the chunk being read and one ready behind it.
  ChunkWindow window(count, static_cast<size_t>(n), kUnTarIndexRun);
  TaskGroup group(ctx);

  RepeatCache repeats(index, opt.SpillDir, opt.RepeatMemory);
  // A deferred chunk is never claimed by a worker: the reader fetches it, if it needs it at all.
  const auto deferred = [&](size_t i) {
    return opt.Deferred != nullptr && opt.Metadata == nullptr && (*opt.Deferred)[i] &&
           !repeats.Repeats(index.Chunks[i].ID);
  };
  UnTarIndexStats unused_stats;
  UnTarIndexStats& stats = opt.Stats != nullptr ? *opt.Stats : unused_stats;
  // A chunk from the seed when it is there and whole, else from the store. With `defer`, the
  // comparison of a fetched chunk with its identity may be left to the caller (`unchecked`).
  // A fetch of it already `begun` is taken instead, deferring the comparison.
  auto produce = [&](size_t i, bool defer, bool& unchecked,
                     std::unique_ptr<FetchInFlight> begun = nullptr) -> Result<SharedBytes> {
    unchecked = false;
    const IndexChunk& entry = index.Chunks[i];
    if (opt.Seed != nullptr && !begun) {
      if (std::optional<SharedBytes> local = opt.Seed->Read(entry.ID, entry.Size)) {
        if (opt.Origins != nullptr) {
          opt.Origins->Seeded(i);
        }
        stats.SeededChunks.fetch_add(1, std::memory_order_relaxed);
        stats.SeededBytes.fetch_add(entry.Size, std::memory_order_relaxed);
        return std::move(*local);
      }
    }
    Result<SharedBytes> fetched = begun   ? TakeFetched(*begun, entry, unchecked)
                                  : defer ? FetchChunkUnchecked(s, entry, unchecked)
                                          : FetchChunk(s, entry);
    if (fetched) {
      stats.DownloadedChunks.fetch_add(1, std::memory_order_relaxed);
      stats.DownloadedBytes.fetch_add(entry.Size, std::memory_order_relaxed);
    }
    return fetched;
  };
  // A later use of a chunk the index lists more than once.
  auto repeat = [&](size_t i, const Context& gctx) -> Result<SharedBytes> {
    const IndexChunk& entry = index.Chunks[i];
    bool interrupted = false;
    if (std::optional<SharedBytes> kept = repeats.Take(entry.ID, gctx, interrupted)) {
      stats.RepeatedChunks.fetch_add(1, std::memory_order_relaxed);
      stats.RepeatedBytes.fetch_add(entry.Size, std::memory_order_relaxed);
      return std::move(*kept);
    }
    if (interrupted) {
      return Fail(Error::Interrupted());
    }
    bool unchecked = false;
    return produce(i, false, unchecked);
  };

  // Each worker takes a run of consecutive chunks: first the first uses in it, fetched one after
  // the other and checked together, then the later uses, which may wait for first uses of the
  // same run (kept only once checked) or of earlier runs.
  for (int w = 0; w < n; ++w) {
    group.Go([&](const Context& gctx) -> Result<void> {
      std::vector<Fetched> fetched;
      std::vector<size_t> firsts;
      std::deque<std::unique_ptr<FetchInFlight>> ahead;
      while (auto run = window.Claim(gctx)) {
        const auto [first, end] = *run;
        fetched.clear();
        firsts.clear();
        for (size_t i = first; i < end; ++i) {
          if (repeats.IsFirst(i) && !deferred(i)) {
            firsts.push_back(i);
          }
        }
        size_t begun = 0;
        for (size_t k = 0; k < firsts.size(); ++k) {
          const size_t i = firsts[k];
          Fetched& f = fetched.emplace_back();
          f.at = i;
          // Without a seed to look in first, the next fetches of the run are begun ahead.
          std::unique_ptr<FetchInFlight> fetch;
          if (opt.Seed == nullptr) {
            for (; begun < firsts.size() && begun <= k + kUnTarIndexFetchesAhead; ++begun) {
              ahead.push_back(s.StartGetChunk(index.Chunks[firsts[begun]].ID));
            }
            fetch = std::move(ahead.front());
            ahead.pop_front();
          }
          f.data = produce(i, true, f.unchecked, std::move(fetch));
          if (!f.data) {
            // The chunks after it are never needed: the extraction fails. Fetches begun for them
            // are abandoned.
            ahead.clear();
            break;
          }
        }
        CheckFetched(index, fetched);
        std::optional<Error> error;
        for (Fetched& f : fetched) {
          const ChunkID& id = index.Chunks[f.at].ID;
          if (repeats.Repeats(id)) {
            repeats.Keep(id, f.data);
          }
          if (!f.data && !error) {
            error = f.data.error();
          }
          window.Put(f.at, std::move(f.data));
        }
        if (error) {
          return Fail(std::move(*error));
        }
        for (size_t i = first; i < end; ++i) {
          if (repeats.IsFirst(i) || deferred(i)) {
            continue;
          }
          Result<SharedBytes> later = repeat(i, gctx);
          if (!later) {
            Error e = later.error();
            window.Put(i, std::move(later));
            return Fail(std::move(e));
          }
          window.Put(i, std::move(later));
        }
      }
      return {};
    });
  }

  // Extractor: the only user of fs, reading the chunks in index order on its own thread.
  group.Go([&](const Context& gctx) -> Result<void> {
    std::optional<MetadataHasher> hasher;
    if (opt.Metadata != nullptr) {
      hasher.emplace(opt.Observer);
    }
    ChunkSource src(gctx, window, index, pb, hasher ? &*hasher : nullptr, deferred, opt.Unread,
                    [&](size_t i) -> Result<SharedBytes> {
                      bool unchecked = false;
                      return produce(i, false, unchecked);
                    });
    // The decoder reads its source to the end, and the source ends only after the last chunk:
    // a success here means the whole archive was extracted.
    Result<void> res =
        UnTar(gctx, src, fs, hasher ? static_cast<NodeObserver*>(&*hasher) : opt.Observer);
    window.Stop();
    if (res && hasher) {
      *opt.Metadata = hasher->Finish();
    }
    return res;
  });

  QEL_TRY(group.Wait());
  return {};
}

}  // namespace qel::castore
