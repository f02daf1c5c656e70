/*
 * Checks that TarIndex archives a directory tree, cuts the archive into chunks in a store and
 * returns an index from which the tree can be rebuilt. The fixture makes a fresh source tree for
 * each test, and Upload runs TarIndex on it against a FakeStore. The success path feeds that store
 * and index to UnTarIndex and compares both trees. The failure paths expect the original error
 * message back from a refusing store, a cancelled context or a missing root.
 */
#include "qel/castore/remote/tarindex.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_store.hpp"
#include "tree.hpp"

#include "qel/base/core/context.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/untarindex.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using testing::FakeStore;

class TarIndexTest : public ::testing::Test {
 protected:
  // Large enough for several chunks of the upload's sizes (average 64 KiB).
  void SetUp() override { testing::MakeTree(src_.path() / "tree", 600'000); }

  Result<Index> Upload(FakeStore& store, int n, const Context& ctx = Context()) {
    LocalFS fs(src_.path() / "tree", LocalFSOptions{});
    return TarIndex(ctx, fs, store, n);
  }

  testing::TempDir src_;
  testing::TempDir dst_;
};

TEST_F(TarIndexTest, StoredChunksRebuildTheTreeAndTheIndexDescribesAnArchive) {
  for (int n : {1, 4}) {
    SCOPED_TRACE(n);
    FakeStore store;
    auto index = Upload(store, n);
    ASSERT_TRUE(index.has_value()) << index.error().message();
    // 600,000 bytes at an average of 64 KiB give about nine chunks, so the bound leaves room for
    // uneven cuts.
    EXPECT_GT(index->Chunks.size(), 3u);
    // Relies on the big file's pseudo-random contents: chunks with equal bytes would share one ID.
    EXPECT_EQ(store.size(), index->Chunks.size());
    EXPECT_EQ(index->Index.FeatureFlags, kChunkStreamFeatureFlags | TarFeatureFlags);
    EXPECT_EQ(index->Index.ChunkSizeMin, kTarIndexChunkSizeMin);
    EXPECT_EQ(index->Index.ChunkSizeAvg, kTarIndexChunkSizeAvg);
    EXPECT_EQ(index->Index.ChunkSizeMax, kTarIndexChunkSizeMax);

    // Both rounds share dst_, so each extracts into its own directory and cannot pass on files the
    // other left.
    const std::string target = dst_.path() / ("out" + std::to_string(n));
    LocalFS out(target, LocalFSOptions{});
    auto extracted = UnTarIndex(Context(), out, store, 2, nullptr, *index);
    ASSERT_TRUE(extracted.has_value()) << extracted.error().message();
    EXPECT_EQ(testing::Describe(target), testing::Describe(src_.path() / "tree"));
  }
}

TEST_F(TarIndexTest, FailuresEndTheUploadWithTheirError) {
  struct Case {
    const char* name;
    bool cancel;
    bool failing_store;
    std::string want;
  };
  const Case cases[] = {
      {"store refuses the chunks", false, true, "disk full"},
      {"cancelled before the start", true, false, "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    if (c.failing_store) {
      store.FailStoreWith(Error("disk full"));
    }
    // Made anew for each case, since a cancelled source would also stop the cases after it.
    CancelSource cancel;
    if (c.cancel) {
      cancel.Cancel();
    }
    // Returns at all only when the archiving thread, blocked on the pipe, was released.
    auto index = Upload(store, 3, cancel.context());
    ASSERT_FALSE(index.has_value());
    EXPECT_EQ(index.error().message(), c.want);
  }
}

TEST_F(TarIndexTest, AnUnreadableTreeIsTheErrorReturned) {
  FakeStore store;
  // Constructing a LocalFS on a missing root reports nothing here; the error comes out of
  // TarIndex.
  LocalFS fs(src_.path() / "missing", LocalFSOptions{});
  auto index = TarIndex(Context(), fs, store, 2);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message(),
            "lstat " + (src_.path() / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace qel::castore
