#include "qel/castore/remote/untarindex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_store.hpp"
#include "object_server.hpp"
#include "test_data.hpp"
#include "tree.hpp"

#include "qel/base/concurrency/pipe.hpp"
#include "qel/base/core/context.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/remotehttp.hpp"
#include "qel/castore/remote/remotehttpindex.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using testing::FakeStore;
namespace fs = std::filesystem;

constexpr uint64_t kSmallMin = 64;
constexpr uint64_t kSmallAvg = 256;
constexpr uint64_t kSmallMax = 1024;

// Records what the extraction does with its progress bar.
class FakeBar final : public ProgressBar {
 public:
  int64_t Add(int64_t n) override { return count += n; }
  void Finish() override { ++finishes; }
  int64_t Increment() override { return ++count; }
  void Set(int64_t n) override { count = n; }
  void SetTotal(int64_t n) override {
    total = n;
    ++set_totals;
  }
  void Start() override { ++starts; }
  Result<size_t> Write(ByteSpan b) override { return b.size(); }

  std::atomic<int64_t> count{0};
  std::atomic<int64_t> total{-1};
  std::atomic<int> set_totals{0};
  std::atomic<int> starts{0};
  std::atomic<int> finishes{0};
};

// Passes every node to a LocalFS, except that CreateFile fails with "disk full".
class FailingFileWriter final : public FilesystemWriter {
 public:
  explicit FailingFileWriter(std::string root) : fs_(std::move(root), LocalFSOptions{}) {}
  Result<void> CreateDevice(const NodeDevice& n) override { return fs_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override { return fs_.CreateDir(n); }
  Result<void> CreateFile(const NodeFile&) override { return Fail("disk full"); }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return fs_.CreateSymlink(n); }
  Result<void> Finish() override { return fs_.Finish(); }

 private:
  LocalFS fs_;
};

// Passes every node to a LocalFS, but reads file contents slowly, so the fetchers run ahead of
// the extraction as far as they are allowed to.
class SlowReadingWriter final : public FilesystemWriter {
 public:
  explicit SlowReadingWriter(std::string root) : fs_(std::move(root), LocalFSOptions{}) {}
  Result<void> CreateDevice(const NodeDevice& n) override { return fs_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override { return fs_.CreateDir(n); }
  Result<void> CreateFile(const NodeFile& n) override {
    if (n.Data == nullptr) {
      return fs_.CreateFile(n);
    }
    SlowSource slow(*n.Data);
    NodeFile copy = n;
    copy.Data = &slow;
    return fs_.CreateFile(copy);
  }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return fs_.CreateSymlink(n); }
  Result<void> Finish() override { return fs_.Finish(); }

 private:
  class SlowSource final : public ByteSource {
   public:
    explicit SlowSource(ByteSource& src) : src_(src) {}
    Result<size_t> Read(MutableByteSpan buf) override {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return src_.Read(buf);
    }

   private:
    ByteSource& src_;
  };

  LocalFS fs_;
};

// A tree, its archive cut into small chunks, and a store holding those chunks.
class UnTarIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(20'000); }

  void Build(size_t big_file_size) {
    testing::MakeTree(src_.path() / "tree", big_file_size);
    archive_ = testing::ArchiveOf(src_.path() / "tree");
    SpanSource in(archive_);
    auto chunker = NewChunker(in, kSmallMin, kSmallAvg, kSmallMax);
    ASSERT_TRUE(chunker.has_value());
    FakeStore pushed;
    auto idx = ChunkStream(Context(), *chunker, pushed, 4);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    index_ = std::move(*idx);
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      store_.Put(ChunkAt(i), PlainOf(i));
    }
  }

  Result<void> Extract(Store& s, int n, ProgressBar* pb = nullptr, const Context& ctx = Context()) {
    LocalFS out(target(), LocalFSOptions{});
    return UnTarIndex(ctx, out, s, n, pb, index_);
  }

  std::string target() const { return dst_ / "out"; }
  ChunkID ChunkAt(size_t i) const { return index_.Chunks.at(i).ID; }
  Bytes PlainOf(size_t i) const {
    const IndexChunk& c = index_.Chunks.at(i);
    return Bytes(archive_.begin() + static_cast<ptrdiff_t>(c.Start),
                 archive_.begin() + static_cast<ptrdiff_t>(c.Start + c.Size));
  }

  testing::TempDir src_;
  testing::TempDir dst_;
  Bytes archive_;
  Index index_;
  FakeStore store_;
};

TEST_F(UnTarIndexTest, RebuildsTheTreeWithAnyWorkerCount) {
  ASSERT_GT(index_.Chunks.size(), 50u);
  const auto want = testing::Describe(src_.path() / "tree");
  for (int n : {1, 3, 10}) {
    SCOPED_TRACE(n);
    fs::remove_all(target());
    FakeBar bar;
    auto res = Extract(store_, n, &bar);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(testing::Describe(target()), want);
    EXPECT_EQ(bar.total, static_cast<int64_t>(index_.Chunks.size()));
    EXPECT_EQ(bar.count, static_cast<int64_t>(index_.Chunks.size()));
    EXPECT_EQ(bar.starts, 1);
    EXPECT_EQ(bar.finishes, 1);
  }
}

TEST_F(UnTarIndexTest, IndexWithoutChunksCreatesNothing) {
  index_.Chunks.clear();
  FakeStore empty;
  FakeBar bar;
  auto res = Extract(empty, 4, &bar);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(empty.gets(), 0u);
  EXPECT_EQ(bar.total, 0);
  EXPECT_EQ(bar.set_totals, 1);
  EXPECT_EQ(bar.starts, 1);
  EXPECT_EQ(bar.finishes, 1);
  EXPECT_EQ(bar.count, 0);
}

TEST_F(UnTarIndexTest, SlowFirstChunkStillGivesTheStreamInIndexOrder) {
  // Few enough chunks that the other workers can fetch half of them while the first is held
  // (the worker that holds it has the chunks right after it to fetch once it is released).
  FakeStore store;
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    store.Put(ChunkAt(i), PlainOf(i));
  }
  const size_t n = index_.Chunks.size();
  store.HoldGet(ChunkAt(0), n / 2);
  FakeBar bar;
  auto res = Extract(store, static_cast<int>(n), &bar);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(testing::Describe(target()), testing::Describe(src_.path() / "tree"));
  auto order = store.fetch_order();
  ASSERT_EQ(order.size(), n);
  auto first = std::find(order.begin(), order.end(), ChunkAt(0));
  EXPECT_GE(first - order.begin(), static_cast<ptrdiff_t>(n / 2));
}

TEST_F(UnTarIndexTest, BadChunksFailTheExtraction) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> spoil;
    std::string want;
    ErrorKind want_kind;
  };
  // Near the end: three workers hold at most the window of three runs and two chunks, so by
  // the time the bad chunk is fetched, whatever the timing, the extraction is past the first
  // file.
  constexpr int kWorkers = 3;
  const size_t window = kWorkers * kUnTarIndexRun + 2;
  ASSERT_GT(index_.Chunks.size(), window + 10);
  const size_t mid = index_.Chunks.size() - 2;
  const ChunkID id = ChunkAt(mid);
  Bytes shorter = PlainOf(mid);
  shorter.pop_back();
  const Case cases[] = {
      {"missing chunk", [&](FakeStore& s) { s.FailGetWith(id, Error::NoSuchObject("chunk-name")); },
       "object chunk-name missing from store", ErrorKind::NoSuchObject},
      {"corrupted chunk", [&](FakeStore& s) { s.Put(id, PlainOf(mid + 1)); },
       "chunk id " + id.String() + " does not match its hash " + ChunkAt(mid + 1).String(),
       ErrorKind::ChunkInvalid},
      {"short chunk",
       [&](FakeStore& s) {
         s.SetSkipVerify(true);
         s.Put(id, shorter);
       },
       "unexpected size for chunk " + id.String(), ErrorKind::Other},
  };
  // Checked by the store as it fetches, or by the extraction, several chunks at once.
  for (bool store_checks : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(store_checks ? "the store checks" : "the extraction checks");
      fs::remove_all(target());
      FakeStore store;
      store.LeaveChecksToCaller(!store_checks);
      for (size_t i = 0; i < index_.Chunks.size(); ++i) {
        store.Put(ChunkAt(i), PlainOf(i));
      }
      c.spoil(store);
      FakeBar bar;
      auto res = Extract(store, kWorkers, &bar);
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.want);
      EXPECT_EQ(res.error().kind(), c.want_kind);
      EXPECT_EQ(bar.finishes, 1);
      // What came before the bad chunk is already on disk.
      EXPECT_TRUE(fs::exists(fs::path(target()) / "a.txt"));
    }
  }
}

TEST_F(UnTarIndexTest, FailedFetchIsTheErrorReturnedEvenWhenTheExtractorStopsFirst) {
  // The assembler and the extractor both stop because of a failed fetch; whichever of the three
  // tasks ends first, the fetch's error must be the one returned, never a bare "interrupted".
  // The losing interleaving cannot be forced from outside, so it is given many chances.
  const ChunkID first = ChunkAt(0);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(target());
    FakeStore store;
    store.FailGetWith(first, Error::NoSuchObject("chunk-name"));
    auto res = Extract(store, 1);
    ASSERT_FALSE(res.has_value());
    ASSERT_EQ(res.error().message(), "object chunk-name missing from store");
  }
}

TEST_F(UnTarIndexTest, WriterFailureStopsFetchingPromptly) {
  // The first file comes first in the archive; a big file after it gives many more chunks.
  fs::remove_all(src_.path() / "tree");
  Build(1 << 20);
  ASSERT_GT(index_.Chunks.size(), 2000u);
  FakeStore store;
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    store.Put(ChunkAt(i), PlainOf(i));
  }
  const size_t n = 2;
  FailingFileWriter writer(target());
  auto res = UnTarIndex(Context(), writer, store, static_cast<int>(n), nullptr, index_);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "disk full");
  // The window's chunks (n runs, the chunk being written and one behind it) and the runs the
  // workers had claimed when it stopped.
  EXPECT_LE(store.gets(), 2 * n * kUnTarIndexRun + 2);
}

TEST_F(UnTarIndexTest, FetchesRunAheadOfTheExtractionByAtMostTheWindow) {
  for (int n : {1, 3}) {
    SCOPED_TRACE(n);
    fs::remove_all(target());
    FakeStore store;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      store.Put(ChunkAt(i), PlainOf(i));
    }
    // The bar counts the chunks the extraction has reached, the one being written included;
    // every chunk fetched beyond them is held in memory.
    FakeBar bar;
    std::atomic<int64_t> started{0};
    std::atomic<int64_t> most_ahead{0};
    store.OnGet([&](const ChunkID&) {
      int64_t ahead = ++started - bar.count;
      int64_t seen = most_ahead;
      while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
      }
    });
    SlowReadingWriter writer(target());
    auto res = UnTarIndex(Context(), writer, store, n, &bar, index_);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(testing::Describe(target()), testing::Describe(src_.path() / "tree"));
    // At most n runs and two chunks are held; until the extraction reaches the first chunk,
    // all of them are ahead of it.
    EXPECT_LE(most_ahead, static_cast<int64_t>(static_cast<size_t>(n) * kUnTarIndexRun + 2));
    // The fetchers do run ahead: the extraction is not fed one chunk at a time.
    EXPECT_GT(most_ahead, 1);
  }
}

TEST_F(UnTarIndexTest, CancellationIsInterruptedNeverSuccess) {
  struct Case {
    const char* name;
    size_t cancel_at_get;  // 0: cancelled before the call
  };
  const Case cases[] = {{"before the start", 0}, {"midway", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    CancelSource cancel;
    FakeStore store;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      store.Put(ChunkAt(i), PlainOf(i));
    }
    std::atomic<size_t> gets{0};
    store.OnGet([&](const ChunkID&) {
      if (++gets == c.cancel_at_get) {
        cancel.Cancel();
      }
    });
    if (c.cancel_at_get == 0) {
      cancel.Cancel();
    }
    FakeBar bar;
    auto res = Extract(store, 2, &bar, cancel.context());
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(res.error().message(), "interrupted");
    EXPECT_EQ(bar.finishes, 1);
    EXPECT_LT(store.gets(), index_.Chunks.size());
  }
}

TEST_F(UnTarIndexTest, WorkerCountBelowOneIsRefused) {
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    FakeBar bar;
    auto res = Extract(store_, n, &bar);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(),
              "invalid number of workers " + std::to_string(n) + ": must be at least 1");
    EXPECT_FALSE(fs::exists(target()));
  }
}

// Passes every node to a LocalFS but the file `skipped`, whose contents it leaves unread and,
// when given `unread`, declares so.
class SkippingWriter final : public FilesystemWriter {
 public:
  SkippingWriter(std::string root, std::string skipped, UnreadContents* unread, uint64_t start,
                 uint64_t end)
      : fs_(std::move(root), LocalFSOptions{}),
        skipped_(std::move(skipped)),
        unread_(unread),
        start_(start),
        end_(end) {}
  Result<void> CreateDevice(const NodeDevice& n) override { return fs_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override { return fs_.CreateDir(n); }
  Result<void> CreateFile(const NodeFile& n) override {
    if (n.Name != skipped_) {
      return fs_.CreateFile(n);
    }
    if (unread_ != nullptr) {
      unread_->Set(start_, end_);
    }
    return {};
  }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return fs_.CreateSymlink(n); }
  Result<void> Finish() override { return fs_.Finish(); }

 private:
  LocalFS fs_;
  std::string skipped_;
  UnreadContents* unread_;
  uint64_t start_, end_;
};

// A deferred chunk is never fetched ahead: the stream fetches it when it gets there, and not at
// all when the writer declared its bytes unread. Whatever the deferral says, the tree that is
// written is the archive's.
TEST_F(UnTarIndexTest, DeferredChunksAreFetchedOnlyWhenTheirBytesAreRead) {
  // Where big.bin's contents lie in the stream, and the chunks wholly inside them.
  uint64_t start = 0;
  uint64_t end = 0;
  {
    SpanSource src(archive_);
    EntryRecorder recorder;
    LocalFS scratch(dst_ / "scratch", LocalFSOptions{});
    ASSERT_TRUE(UnTar(Context(), src, scratch, &recorder).has_value());
    for (const RecordedEntry& e : recorder.entries()) {
      if (e.Name == "big.bin") {
        start = e.End - e.Size;
        end = e.End;
      }
    }
  }
  ASSERT_GT(end, start);
  std::vector<bool> deferred(index_.Chunks.size(), false);
  size_t inside = 0;
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    const IndexChunk& c = index_.Chunks[i];
    if (c.Start >= start && c.Start + c.Size <= end) {
      deferred[i] = true;
      ++inside;
    }
  }
  ASSERT_GT(inside, 10u);
  const auto want = testing::Describe(src_.path() / "tree");

  struct Case {
    const char* name;
    bool skip;  // the writer leaves big.bin unread and says so
    size_t gets;
  };
  const Case cases[] = {
      {"contents left unread", true, index_.Chunks.size() - inside},
      {"contents read after all", false, index_.Chunks.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    FakeStore store;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      store.Put(ChunkAt(i), PlainOf(i));
    }
    UnreadContents unread;
    SkippingWriter out(target(), c.skip ? "big.bin" : "", &unread, start, end);
    auto res = UnTarIndex(Context(), out, store, 3, nullptr, index_,
                          UnTarIndexOptions{.Deferred = &deferred, .Unread = &unread});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(store.gets(), c.gets);
    auto expected = want;
    if (c.skip) {
      expected.erase("big.bin");
    }
    EXPECT_EQ(testing::Describe(target()), expected);
  }
}

TEST_F(UnTarIndexTest, BadChunksFromTheHttpStoreFailTheExtraction) {
  // The HTTP store leaves the check to the extraction, which decodes and hashes several chunks
  // at once: its failures read as the store's own.
  const size_t mid = index_.Chunks.size() / 2;
  const ChunkID id = ChunkAt(mid);
  auto other = Compress(PlainOf(mid + 1));
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    std::optional<std::string> object;  // none: the chunk is missing
    ChunkID sum;
  };
  const Case cases[] = {
      {"another chunk's bytes", std::string(other->span().begin(), other->span().end()),
       ChunkAt(mid + 1)},
      {"bytes that do not decode", "not a zstd frame", ChunkID{}},
      {"missing", std::nullopt, ChunkID{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    testing::ObjectServer server;
    auto url = ParseURL(server.URL());
    ASSERT_TRUE(url.has_value());
    auto store = NewRemoteHTTPStore(*url, StoreOptions{});
    ASSERT_TRUE(store.has_value());
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      auto packed = Compress(PlainOf(i));
      ASSERT_TRUE(packed.has_value());
      if (i != mid) {
        server.PutObject("/" + (*store)->nameFromID(ChunkAt(i)),
                         std::string(packed->span().begin(), packed->span().end()));
      } else if (c.object) {
        server.PutObject("/" + (*store)->nameFromID(ChunkAt(i)), *c.object);
      }
    }
    auto res = Extract(**store, 3);
    ASSERT_FALSE(res.has_value());
    if (!c.object) {
      EXPECT_EQ(res.error().kind(), ErrorKind::NoSuchObject);
      EXPECT_EQ(res.error().message(),
                "object " + (*store)->nameFromID(id) + " missing from store");
      continue;
    }
    EXPECT_EQ(res.error().kind(), ErrorKind::ChunkInvalid);
    EXPECT_EQ(res.error().message(),
              "chunk id " + id.String() + " does not match its hash " + c.sum.String());
  }
}

TEST(RoundTripTest, TreeThroughTheHttpStoresComesBackIdentical) {
  testing::TempDir src;
  testing::TempDir dst;
  testing::MakeTree(src.path() / "tree", 300'000);
  testing::ObjectServer server;

  auto chunk_url = ParseURL(server.URL() + "/chunk/x.y.z");
  auto index_url = ParseURL(server.URL() + "/index");
  ASSERT_TRUE(chunk_url.has_value());
  ASSERT_TRUE(index_url.has_value());
  StoreOptions chunk_opt;
  chunk_opt.HTTPAuth = "token";
  chunk_opt.ErrorRetry = 3;
  auto chunks = NewRemoteHTTPStore(*chunk_url, chunk_opt);
  ASSERT_TRUE(chunks.has_value());
  StoreOptions index_opt;
  index_opt.HTTPAuth = "token";
  auto indexes = NewRemoteHTTPIndexStore(*index_url, index_opt);
  ASSERT_TRUE(indexes.has_value());

  // Push: the archive flows through a pipe from the archiving thread into the chunk stream.
  Result<Index> pushed = Fail("not run");
  {
    auto [archive_reader, archive_writer] = Pipe();
    LocalFS tree((src.path() / "tree").string(), LocalFSOptions{});
    Result<void> tar_result;
    std::thread archiver([&, w = &archive_writer] {
      tar_result = Tar(Context(), *w, tree);
      w->Close();
    });
    auto chunker = NewChunker(archive_reader, 16 * 1024, 64 * 1024, 256 * 1024);
    ASSERT_TRUE(chunker.has_value());
    pushed = ChunkStream(Context(), *chunker, **chunks, 10);
    archiver.join();
    ASSERT_TRUE(tar_result.has_value()) << tar_result.error().message();
  }
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  pushed->Index.FeatureFlags |= 0xB000000010001F22;
  ASSERT_TRUE((*indexes)->StoreIndex("v1", *pushed).has_value());

  // Clone.
  auto fetched = (*indexes)->GetIndex("v1");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(fetched->Chunks, pushed->Chunks);
  LocalFS out(dst / "out", LocalFSOptions{});
  FakeBar bar;
  auto res = UnTarIndex(Context(), out, **chunks, 10, &bar, *fetched);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(testing::Describe(dst.path() / "out"), testing::Describe(src.path() / "tree"));
  EXPECT_EQ(bar.count, static_cast<int64_t>(fetched->Chunks.size()));
  EXPECT_EQ(server.Count("GET"), fetched->Chunks.size() + 1);
}

}  // namespace
}  // namespace qel::castore
