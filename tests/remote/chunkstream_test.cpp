/*
 * Checks how a stream is cut into chunks, probed and uploaded by several workers, and indexed.
 * StreamInto puts a chunker over the data and hands it to ChunkStream, which asks the store about
 * each distinct chunk and uploads those it lacks. The tests then compare the index with the
 * expected one and look at the store's counts of probes and uploads. ChunkStorage, which is also
 * tested alone, remembers the chunks already handled. The last tests take the same path over HTTP
 * to a test server.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_store.hpp"
#include "object_server.hpp"
#include "test_data.hpp"

#include "qel/base/core/context.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/remotehttp.hpp"

namespace qel::castore {
namespace {

using testing::FakeStore;

// Sizes in bytes. The empty and the all-zero stream use these bounds, the other streams the small
// ones below.
constexpr uint64_t kMin = 16 * 1024;
constexpr uint64_t kAvg = 64 * 1024;
constexpr uint64_t kMax = 256 * 1024;

// Small chunks so that a small stream gives many of them.
constexpr uint64_t kSmallMin = 64;
constexpr uint64_t kSmallAvg = 256;
constexpr uint64_t kSmallMax = 1024;

// Passes no counters, so ChunkStream has to work without them. Tests that need counters or a
// source of their own call ChunkStream directly.
Result<Index> StreamInto(const Bytes& data, WriteStore& store, int n,
                         const Context& ctx = Context(), uint64_t min = kSmallMin,
                         uint64_t avg = kSmallAvg, uint64_t max = kSmallMax) {
  SpanSource src(data);
  auto chunker = NewChunker(src, min, avg, max);
  EXPECT_TRUE(chunker.has_value());
  return ChunkStream(ctx, *chunker, store, n);
}

TEST(ChunkStreamTest, EmptyStreamGivesAnEmptyIndexAndNoTraffic) {
  FakeStore store;
  auto idx = StreamInto(Bytes{}, store, 4, Context(), kMin, kAvg, kMax);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_TRUE(idx->Chunks.empty());
  // The header is filled in even when there are no chunks: the three sizes are those the chunker
  // was made with.
  EXPECT_EQ(idx->Index.FeatureFlags, 0xA000000000000000u);
  EXPECT_EQ(idx->Index.ChunkSizeMin, kMin);
  EXPECT_EQ(idx->Index.ChunkSizeAvg, kAvg);
  EXPECT_EQ(idx->Index.ChunkSizeMax, kMax);
  EXPECT_EQ(store.has(), 0u);
  EXPECT_EQ(store.stores(), 0u);
}

TEST(ChunkStreamTest, RepeatedChunkIsProbedOnceAndUploadedAtMostOnce) {
  FakeStore store;
  // All-zero data is cut only at the maximum size here: 3 * 262144 = 786432, and the remaining
  // 213568 bytes are the fourth chunk. The first three are equal, so several of the ten workers
  // may meet the same chunk at once, and it must still be probed only once.
  const Bytes zeros(1'000'000, 0);
  auto idx = StreamInto(zeros, store, 10, Context(), kMin, kAvg, kMax);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  ASSERT_EQ(idx->Chunks.size(), 4u);
  const uint64_t want_sizes[] = {262144, 262144, 262144, 213568};
  uint64_t start = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(idx->Chunks[i].Start, start);
    EXPECT_EQ(idx->Chunks[i].Size, want_sizes[i]);
    start += want_sizes[i];
  }
  EXPECT_EQ(idx->Chunks[0].ID, idx->Chunks[1].ID);
  EXPECT_EQ(idx->Chunks[0].ID, idx->Chunks[2].ID);
  EXPECT_EQ(idx->Chunks[0].ID, Digest.Sum(ByteSpan(zeros).first(262144)));
  // Two distinct chunks: one probe and one upload each.
  EXPECT_EQ(store.has(), 2u);
  EXPECT_EQ(store.stores(), 2u);
}

// Around a FakeStore: the scheduling policy of the threads that store chunks, seen as each upload
// is waited for when `in_flight`, else as each chunk is stored at once.
class PolicyRecordingStore final : public WriteStore {
 public:
  // Chooses the path StartStoreChunk takes and so where the policy is recorded: in Upload::Wait
  // when true, in StoreChunk when false.
  explicit PolicyRecordingStore(bool in_flight) : in_flight_(in_flight) {}

  Result<void> Close() override { return inner_.Close(); }
  Result<Chunk> GetChunk(const ChunkID& id) override { return inner_.GetChunk(id); }
  Result<Chunk> GetChunkUnchecked(const ChunkID& id, bool& unchecked) override {
    return inner_.GetChunkUnchecked(id, unchecked);
  }
  Result<bool> HasChunk(const ChunkID& id) override { return inner_.HasChunk(id); }
  Result<void> StoreChunk(Chunk chunk) override {
    Record();
    return inner_.StoreChunk(std::move(chunk));
  }
  Result<std::unique_ptr<StoreInFlight>> StartStoreChunk(
      Chunk chunk, const std::function<Result<void>()>& before_sending) override {
    if (!in_flight_) {
      return WriteStore::StartStoreChunk(std::move(chunk), before_sending);
    }
    QEL_TRY(before_sending());
    // Goes straight to the inner store, past this class's own StoreChunk, which would record the
    // policy at the start of the upload instead of at the wait.
    QEL_TRY(inner_.StoreChunk(std::move(chunk)));
    return std::unique_ptr<StoreInFlight>(std::make_unique<Upload>(*this));
  }
  std::string String() const override { return inner_.String(); }

  std::set<int> policies() {
    std::scoped_lock lock(mu_);
    return policies_;
  }

 private:
  // The chunk is already in the inner store when this object is made, so Wait only records which
  // kind of thread waits. It keeps a reference, so the store must outlive each upload.
  struct Upload final : StoreInFlight {
    explicit Upload(PolicyRecordingStore& owner) : store(owner) {}
    Result<void> Wait() override {
      store.Record();
      return {};
    }
    PolicyRecordingStore& store;
  };

  // Asks for the policy of the calling thread, so it has to run on the worker itself. Workers may
  // call it at the same time, hence the lock, and the set keeps one entry per policy however many
  // chunks pass.
  void Record() {
    int policy = -1;
    sched_param param{};
    EXPECT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    std::scoped_lock lock(mu_);
    policies_.insert(policy);
  }

  const bool in_flight_;
  FakeStore inner_;
  std::mutex mu_;
  std::set<int> policies_;
};

// A worker that waits for a server's answers runs as batch work, so that it does not take the
// processor from the server that sent an answer while the other processor idles. One whose store
// finishes each chunk at once, and the caller's own thread, are left alone.
TEST(ChunkStreamTest, WorkersWaitingForUploadsRunAsBatchThreads) {
  struct Case {
    const char* name;
    bool in_flight;
    std::set<int> want;
  };
  const Case cases[] = {
      {"uploads in flight", true, {SCHED_BATCH}},
      {"stored at once", false, {SCHED_OTHER}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyRecordingStore store(c.in_flight);
    auto idx = StreamInto(testing::PseudoRandomBytes(100 * 1024, 5), store, 4);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    // 100 KiB in chunks of at most 1024 bytes make at least 100 of them. The sets below must be
    // equal, so a single chunk recorded under another policy fails the test.
    ASSERT_GT(idx->Chunks.size(), 50u);
    EXPECT_EQ(store.policies(), c.want);
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
  }
}

TEST(ChunkStreamTest, ChunksTheStoreHoldsCostOneProbeAndNoUpload) {
  const Bytes data = testing::PseudoRandomBytes(64 * 1024, 11);
  const Index want = testing::ExpectedIndex(data, kSmallMin, kSmallAvg, kSmallMax);
  FakeStore store;
  std::set<std::string> distinct;
  for (const IndexChunk& c : want.Chunks) {
    store.Put(c.ID, Bytes(data.begin() + static_cast<ptrdiff_t>(c.Start),
                          data.begin() + static_cast<ptrdiff_t>(c.Start + c.Size)));
    // A chunk that occurs twice is probed once, so probes are compared with the distinct IDs and
    // not with the number of index entries.
    distinct.insert(c.ID.String());
  }
  auto idx = StreamInto(data, store, 4);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->Chunks, want.Chunks);
  EXPECT_EQ(store.has(), distinct.size());
  EXPECT_EQ(store.stores(), 0u);
}

TEST(ChunkStreamTest, IndexIsInStreamOrderWhateverTheWorkerCount) {
  const Bytes data = testing::PseudoRandomBytes(256 * 1024, 5);
  const Index want = testing::ExpectedIndex(data, kSmallMin, kSmallAvg, kSmallMax);
  ASSERT_GT(want.Chunks.size(), 200u);
  for (int n : {1, 2, 8}) {
    SCOPED_TRACE(n);
    FakeStore store;
    auto idx = StreamInto(data, store, n);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    EXPECT_EQ(idx->Chunks, want.Chunks);
    EXPECT_EQ(idx->Index.ChunkSizeMax, kSmallMax);
    EXPECT_EQ(store.stores(), want.Chunks.size());  // random data: every chunk is new
    // With one worker the uploads follow the stream, so their order can be compared as well. With
    // more workers only the order of the index is fixed.
    if (n == 1) {
      std::vector<ChunkID> ids;
      for (const IndexChunk& c : want.Chunks) {
        ids.push_back(c.ID);
      }
      EXPECT_EQ(store.store_order(), ids);
    }
  }
}

TEST(ChunkStreamTest, StreamsOfAFewChunksAreIndexedAndStoredWhole) {
  // Chunks travel to the workers in small groups: a stream whose last group is not full must
  // lose none of its chunks, and the order must hold across groups.
  struct Case {
    size_t bytes;
    int workers;
  };
  // At 64 to 1024 bytes a chunk, with only the last one allowed to be shorter, 100 bytes make one
  // or two chunks and 20000 bytes at least 20.
  const Case cases[] = {{100, 1}, {1500, 2}, {3000, 3}, {5000, 1}, {9000, 4}, {20000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, " << c.workers << " workers");
    const Bytes data = testing::PseudoRandomBytes(c.bytes, 21);
    const Index want = testing::ExpectedIndex(data, kSmallMin, kSmallAvg, kSmallMax);
    FakeStore store;
    auto idx = StreamInto(data, store, c.workers);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    EXPECT_EQ(idx->Chunks, want.Chunks);
    // Random data: every chunk is distinct, and each one must have arrived.
    EXPECT_EQ(store.stores(), want.Chunks.size());
    // stores() counts uploads and size() the chunks held, so the two checks together rule out a
    // lost chunk as well as one uploaded twice.
    EXPECT_EQ(store.size(), want.Chunks.size());
  }
}

TEST(ChunkStreamTest, StoreFailuresFailTheStream) {
  struct Case {
    const char* name;
    bool fail_has;
  };
  const Case cases[] = {{"upload fails", false}, {"probe fails", true}};
  const Bytes data = testing::PseudoRandomBytes(128 * 1024, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    if (c.fail_has) {
      store.FailHasWith(Error("probe refused"));
    } else {
      store.FailStoreWith(Error("upload refused"));
    }
    // 128 KiB in chunks of at most 1024 bytes make at least 128, so fewer than 100 probes mean
    // that the stream was left before its end. The store's own message has to come through
    // unchanged.
    auto idx = StreamInto(data, store, 4);
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error().message(), c.fail_has ? "probe refused" : "upload refused");
    // Feeding stopped early: far from every chunk was probed.
    EXPECT_LT(store.has(), 100u);
  }
}

TEST(ChunkStreamTest, ChunkerReadErrorWins) {
  const Bytes data = testing::PseudoRandomBytes(64 * 1024, 4);
  // The store is not told to fail here, so the error has to come from the source. Taking it for
  // the end of the stream would give a plausible index of only the part read so far.
  testing::FailingSource src(data, Error("disk on fire"));
  auto chunker = NewChunker(src, kSmallMin, kSmallAvg, kSmallMax);
  ASSERT_TRUE(chunker.has_value());
  FakeStore store;
  auto idx = ChunkStream(Context(), *chunker, store, 3);
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().message(), "disk on fire");
}

TEST(ChunkStreamTest, CancellationMidwayIsInterruptedNeverAShorterIndex) {
  const Bytes data = testing::PseudoRandomBytes(256 * 1024, 8);
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    CancelSource cancel;
    FakeStore store;
    int probes = 0;
    // Cancels during the fifth probe. 256 KiB make at least 256 chunks, so nearly all of the
    // stream is still ahead, and a success would mean an index with its end missing.
    store.OnHas([&] {
      if (++probes == 5) {
        cancel.Cancel();
      }
    });
    auto idx = StreamInto(data, store, n, cancel.context());
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(idx.error().message(), "interrupted");
  }
}

TEST(ChunkStreamTest, WorkerCountBelowOneIsRefusedBeforeReading) {
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    const Bytes data(1000, 1);
    // If the source were read, its error could take the place of the expected message. The zero
    // count of reads below shows that the worker count is checked first.
    testing::FailingSource src(data, Error("never read"));
    auto chunker = NewChunker(src, kSmallMin, kSmallAvg, kSmallMax);
    ASSERT_TRUE(chunker.has_value());
    FakeStore store;
    auto idx = ChunkStream(Context(), *chunker, store, n);
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error().message(),
              "invalid number of workers " + std::to_string(n) + ": must be at least 1");
    EXPECT_EQ(src.reads(), 0u);
  }
}

TEST(ChunkStorageTest, FailedUploadIsRetriedLaterButFailedProbeIsNot) {
  {
    FakeStore store;
    // Fails the first upload only. The failed call has probed and tried once, and the second call
    // does both again: 2 probes, 2 tries, 1 chunk held.
    store.FailStoreWith(Error("once"), 1);
    ChunkStorage storage(store);
    EXPECT_FALSE(storage.StoreChunk(NewChunk(SharedBytes(Bytes{1, 2, 3}))).has_value());
    EXPECT_TRUE(storage.StoreChunk(NewChunk(SharedBytes(Bytes{1, 2, 3}))).has_value());
    EXPECT_EQ(store.has(), 2u);
    EXPECT_EQ(store.stores(), 2u);
    EXPECT_EQ(store.size(), 1u);
  }
  {
    FakeStore store;
    // Fails the first probe only. The second call succeeds without a new probe or an upload, so
    // its success does not show that the store holds the chunk. A caller has to stop at the first
    // error, as StoreFailuresFailTheStream expects of ChunkStream.
    store.FailHasWith(Error("once"), 1);
    ChunkStorage storage(store);
    EXPECT_FALSE(storage.StoreChunk(NewChunk(SharedBytes(Bytes{1, 2, 3}))).has_value());
    EXPECT_TRUE(storage.StoreChunk(NewChunk(SharedBytes(Bytes{1, 2, 3}))).has_value());
    EXPECT_EQ(store.has(), 1u);
    EXPECT_EQ(store.stores(), 0u);
  }
}

TEST(ChunkStorageTest, StoreChunkSaysWhetherThisCallUploaded) {
  FakeStore store;
  const Bytes held = {4, 5, 6};
  store.Put(Digest.Sum(ByteSpan(held)), held);
  // One ChunkStorage serves the whole table, so the order of the cases counts: the second gives
  // false because the first has uploaded the same bytes. False is a success without an upload, not
  // an error.
  ChunkStorage storage(store);
  struct Case {
    const char* name;
    Bytes plain;
    bool uploaded;
  };
  const Case cases[] = {
      {"new chunk", {1, 2, 3}, true},
      {"the same chunk again", {1, 2, 3}, false},
      {"a chunk the store holds", {4, 5, 6}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = storage.StoreChunk(NewChunk(SharedBytes(c.plain)));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, c.uploaded);
  }
}

TEST(ChunkStreamTest, CountersAddUpToTheIndexAndTheStore) {
  struct Case {
    const char* name;
    Bytes data;
    bool store_holds_every_other;
  };
  const Case cases[] = {
      {"empty stream", Bytes{}, false},
      {"repeated chunks are reused", Bytes(20'000, 0), false},
      {"chunks the store holds are reused", testing::PseudoRandomBytes(64 * 1024, 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Index want = testing::ExpectedIndex(c.data, kSmallMin, kSmallAvg, kSmallMax);
    FakeStore store;
    std::set<std::string> seen;
    uint64_t want_new = 0;
    uint64_t want_reused = 0;
    uint64_t want_uploaded = 0;
    for (size_t i = 0; i < want.Chunks.size(); ++i) {
      const IndexChunk& ic = want.Chunks[i];
      const bool held = c.store_holds_every_other && i % 2 == 0;
      if (held) {
        store.Put(ic.ID, Bytes(c.data.begin() + static_cast<ptrdiff_t>(ic.Start),
                               c.data.begin() + static_cast<ptrdiff_t>(ic.Start + ic.Size)));
      }
      // A chunk counts as reused if the store holds it or if it came up earlier in the stream.
      // insert reports false in .second for a known ID, so of three equal chunks that are not
      // held, one is new and two are reused.
      if (held || !seen.insert(ic.ID.String()).second) {
        ++want_reused;
      } else {
        ++want_new;
        want_uploaded += ic.Size;
      }
    }
    SpanSource src(c.data);
    auto chunker = NewChunker(src, kSmallMin, kSmallAvg, kSmallMax);
    ASSERT_TRUE(chunker.has_value());
    UploadCounters counters;
    auto idx = ChunkStream(Context(), *chunker, store, 4, &counters);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    // Bytes read cover the whole stream, reused chunks included, while bytes uploaded add up the
    // new chunks alone.
    EXPECT_EQ(counters.bytes_read.load(), c.data.size());
    EXPECT_EQ(counters.chunks_new.load(), want_new);
    EXPECT_EQ(counters.chunks_reused.load(), want_reused);
    EXPECT_EQ(counters.chunks_new.load(), store.stores());
    EXPECT_EQ(counters.bytes_uploaded.load(), want_uploaded);
  }
}

TEST(ChunkStreamTest, PushOverHttpReusesConnections) {
  testing::ObjectServer server;
  StoreOptions opt;
  opt.ErrorRetry = 3;
  auto u = ParseURL(server.URL() + "/chunk/x.y.z");
  ASSERT_TRUE(u.has_value());
  auto store = NewRemoteHTTPStore(*u, opt);
  ASSERT_TRUE(store.has_value());
  const Bytes data = testing::PseudoRandomBytes(300 * 1024, 21);
  const Index want = testing::ExpectedIndex(data, kSmallMin, kSmallAvg, kSmallMax);
  // At least 1000 chunks mean at least 2000 requests, a HEAD and a PUT for each. With a connection
  // per request there would be as many connections, which the limit below is there to exclude.
  ASSERT_GE(want.Chunks.size(), 1000u);

  auto idx = StreamInto(data, **store, 10);
  ASSERT_TRUE(idx.has_value()) << idx.error().message();
  EXPECT_EQ(idx->Chunks, want.Chunks);
  EXPECT_EQ(server.Count("HEAD"), want.Chunks.size());
  EXPECT_EQ(server.Count("PUT"), want.Chunks.size());
  EXPECT_EQ(server.ObjectCount(), want.Chunks.size());
  // Per worker, one connection for each upload in flight and one for its next probe.
  EXPECT_LE(server.Connections(), 10 * (kUploadsInFlight + 1));
  for (const auto& s : server.Requests()) {
    EXPECT_FALSE(s.expect.has_value());
  }
}

TEST(ChunkStreamTest, RefusedUploadsOverHttpFailTheStreamAndEachWorkerStopsAtTheFirstItSees) {
  struct Case {
    const char* name;
    size_t bytes;
    int workers;
  };
  // A worker learns how an upload ended only when it needs room for another one, or as it ends:
  // the last chunk's refusal must still fail the stream, and a worker stops at the first refusal
  // it learns of.
  const Case cases[] = {
      {"a single chunk", 100, 1},
      {"many chunks, one worker", 64 * 1024, 1},
      {"many chunks, four workers", 64 * 1024, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ObjectServer server;
    // Each PUT gets this answer, so the first upload a worker learns about is already a refusal.
    server.SetPutReply(400, "no room");
    auto u = ParseURL(server.URL() + "/chunk/x.y.z");
    ASSERT_TRUE(u.has_value());
    auto store = NewRemoteHTTPStore(*u, StoreOptions{});
    ASSERT_TRUE(store.has_value());
    const Bytes data = testing::PseudoRandomBytes(c.bytes, 22);
    auto idx = StreamInto(data, **store, c.workers);
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error().message(), "no room");
    EXPECT_GE(server.Count("PUT"), 1u);
    // A worker has at most kUploadsInFlight uploads open when it learns of its first refusal and
    // starts none after it, so the bound is that number times the workers.
    EXPECT_LE(server.Count("PUT"), static_cast<size_t>(c.workers) * kUploadsInFlight);
  }
}

}  // namespace
}  // namespace qel::castore
