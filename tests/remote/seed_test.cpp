#include "qel/castore/remote/seed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fake_store.hpp"
#include "test_data.hpp"
#include "tree.hpp"

#include "qel/base/core/context.hpp"
#include "qel/castore/chunk/chunker.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/castore/remote/chunkstorage.hpp"
#include "qel/castore/remote/untarindex.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using testing::FakeStore;
namespace fs = std::filesystem;

constexpr uint64_t kMin = 64;
constexpr uint64_t kAvg = 256;
constexpr uint64_t kMax = 1024;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A tree, its archive cut into small chunks, and a store holding them.
// Runs `change` on the file `f` and gives it back its access and modification times.
void ChangeKeepingTimes(const std::string& f, const std::function<void()>& change) {
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  change();
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeTree(tree(), 20'000);
    testing::WriteFile(fs::path(tree()) / "dir/second.bin",
                       Text(testing::PseudoRandomBytes(9000, 3)));
  }

  // Archives the tree at `root` as it is now and stores its chunks.
  void Push(const std::string& root) {
    archive_ = testing::ArchiveOf(root);
    SpanSource in(archive_);
    auto chunker = NewChunker(in, kMin, kAvg, kMax);
    ASSERT_TRUE(chunker.has_value());
    auto idx = ChunkStream(Context(), *chunker, store_, 2);
    ASSERT_TRUE(idx.has_value()) << idx.error().message();
    index_ = std::move(*idx);
  }

  Bytes PlainOf(size_t i) const {
    const IndexChunk& c = index_.Chunks.at(i);
    return Bytes(archive_.begin() + static_cast<ptrdiff_t>(c.Start),
                 archive_.begin() + static_cast<ptrdiff_t>(c.Start + c.Size));
  }

  std::set<std::string> DistinctIDs() const {
    std::set<std::string> ids;
    for (const IndexChunk& c : index_.Chunks) {
      ids.insert(c.ID.String());
    }
    return ids;
  }

  ChunkSeed SeedOfTree(const std::string& root) {
    LocalFS reader(root, LocalFSOptions{});
    return NewChunkSeed(Context(), reader, root, index_);
  }

  std::string tree() const { return src_ / "tree"; }

  // Extracts the pushed version into `out` and returns what a download records of it.
  std::vector<RecordedEntry> ExtractRecorded(const std::string& out) {
    LocalFS writer(out, LocalFSOptions{.NoSameOwner = true});
    EntryRecorder recorder;
    Result<void> done = UnTarIndex(Context(), writer, store_, 2, nullptr, index_,
                                   UnTarIndexOptions{.Observer = &recorder});
    EXPECT_TRUE(done.has_value()) << done.error().message();
    return recorder.entries();
  }

  // Copies the extracted tree `from` to `to`; a copy keeps no times unless told, so the files get
  // back the times `entries` recorded for them.
  static void CopyWithRecordedTimes(const std::string& from, const std::string& to,
                                    const std::vector<RecordedEntry>& entries) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const RecordedEntry& e : entries) {
      if (e.IsFile) {
        const int64_t ns = e.MTime.time_since_epoch().count();
        const struct timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (to + "/" + e.Name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
            << e.Name;
      }
    }
  }

  qel::testing::TempDir src_;
  qel::testing::TempDir dst_;
  Bytes archive_;
  Index index_;
  FakeStore store_;
};

TEST_F(SeedTest, TheSameTreeHoldsEveryChunkAndReadsThemBackExactly) {
  Push(tree());
  ChunkSeed seed = SeedOfTree(tree());
  EXPECT_EQ(seed.Chunks(), DistinctIDs().size());
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = seed.Read(index_.Chunks[i].ID, index_.Chunks[i].Size);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i));
  }
}

// What happens to the tree between the seed pass and the reads must never yield wrong bytes:
// the chunks of a file that changed are simply not there any more.
TEST_F(SeedTest, ChangesAfterThePassCostChunksNeverCorrectness) {
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> change;
  };
  const Case cases[] = {
      {"edited in place, same size",
       [](const std::string& f) {
         qel::testing::WriteFile(f, Text(testing::PseudoRandomBytes(20'000, 5)));
       }},
      {"truncated", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 100), 0); }},
      {"removed", [](const std::string& f) { fs::remove(f); }},
      {"replaced by a named pipe",
       [](const std::string& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
       }},
      {"replaced by a link to an identical copy",
       [](const std::string& f) {
         fs::copy_file(f, f + ".copy");
         fs::remove(f);
         fs::create_symlink("big.bin.copy", f);
       }},
      {"replaced by a directory",
       [](const std::string& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  Push(tree());
  ChunkSeed seed_before = SeedOfTree(tree());
  ASSERT_EQ(seed_before.Chunks(), DistinctIDs().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dst_ / c.what;
    fs::copy(tree(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The copy is pushed as it is (its times are its own), then seeded, then changed.
    Push(copy);
    ChunkSeed seed = SeedOfTree(copy);
    ASSERT_EQ(seed.Chunks(), DistinctIDs().size());
    c.change(copy + "/big.bin");

    size_t missing = 0;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      auto got = seed.Read(index_.Chunks[i].ID, index_.Chunks[i].Size);
      if (!got) {
        ++missing;
        continue;
      }
      ASSERT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
    }
    EXPECT_GT(missing, 0u);
    EXPECT_LT(missing, index_.Chunks.size());
  }
}

// Chunks the tree does not hold are not found, and a tree that changed before the pass still
// gives the chunks of what it kept.
TEST_F(SeedTest, AnotherTreeGivesOnlyTheChunksItShares) {
  Push(tree());
  const std::string other = dst_ / "other";
  fs::copy(tree(), other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(fs::path(other) / "big.bin");
  ChunkSeed seed = SeedOfTree(other);
  EXPECT_GT(seed.Chunks(), 0u);
  EXPECT_LT(seed.Chunks(), DistinctIDs().size());
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    if (auto got = seed.Read(index_.Chunks[i].ID, index_.Chunks[i].Size)) {
      ASSERT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
    }
  }
}

// A download does not give files their archived owners, so the tree it leaves archives
// differently; archived as its entry record says, it gives back every chunk.
TEST_F(SeedTest, ARecordedDownloadGivesEveryChunkWhateverItsOwners) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs to give files another owner";
  }
  for (const auto& e : fs::recursive_directory_iterator(tree())) {
    ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0) << e.path();
  }
  ASSERT_EQ(::lchown(tree().c_str(), 12345, 12345), 0);
  Push(tree());

  const std::string out = dst_ / "out";
  const std::vector<RecordedEntry> recorded = ExtractRecorded(out);
  ASSERT_FALSE(recorded.empty());
  struct stat st {};
  ASSERT_EQ(::lstat((out + "/big.bin").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);

  ChunkSeed as_it_is = SeedOfTree(out);
  EXPECT_LT(as_it_is.Chunks(), DistinctIDs().size());
  std::unique_ptr<FilesystemReader> reader = NewRecordReader(out, recorded);
  ChunkSeed as_recorded = NewChunkSeed(Context(), *reader, out, index_);
  EXPECT_EQ(as_recorded.Chunks(), DistinctIDs().size());
}

// Laid out again from the record and the recorded version's index, without reading the tree,
// the stream gives every chunk back exactly; a file changed since loses its chunks, never more.
TEST_F(SeedTest, ARecordedDownloadIsLaidOutAgainWithoutReadingIt) {
  ASSERT_EQ(::setxattr((tree() + "/a.txt").c_str(), "user.one", "1", 1, 0) == 0 || errno == ENOTSUP,
            true);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((tree() + "/a.txt").c_str(), 12345, 23456), 0);
  }
  fs::create_directories(fs::path(tree()) / "dir/sub/deeper/deepest");
  Push(tree());
  const std::string out = dst_ / "out";
  const std::vector<RecordedEntry> recorded = ExtractRecorded(out);
  ASSERT_FALSE(recorded.empty());

  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> change;
    bool all;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"a file edited, its status kept",
       [](const std::string& d) {
         const std::string f = d + "/big.bin";
         ChangeKeepingTimes(
             f, [&] { qel::testing::WriteFile(f, Text(testing::PseudoRandomBytes(20'000, 6))); });
       },
       false},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/big.bin"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dst_ / (std::string("copy ") + c.what);
    ASSERT_NO_FATAL_FAILURE(CopyWithRecordedTimes(out, copy, recorded));
    c.change(copy);
    ChunkSeed seed = NewRecordedChunkSeed(copy, recorded, index_, index_);
    if (c.all) {
      EXPECT_EQ(seed.Chunks(), DistinctIDs().size());
    }
    size_t found = 0;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      if (auto got = seed.Read(index_.Chunks[i].ID, index_.Chunks[i].Size)) {
        ++found;
        ASSERT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
      }
    }
    if (c.all) {
      EXPECT_EQ(found, index_.Chunks.size());
    } else {
      EXPECT_GT(found, 0u);
      EXPECT_LT(found, index_.Chunks.size());
    }
  }
}

// Where a file's contents lie in the stream a recorder saw.
struct Payload {
  uint64_t start = 0;
  uint64_t size = 0;
};
Payload PayloadOf(const std::vector<RecordedEntry>& entries, const std::string& name) {
  for (const RecordedEntry& e : entries) {
    if (e.Name == name && e.IsFile) {
      return Payload{e.End - e.Size, e.Size};
    }
  }
  ADD_FAILURE() << name << " not recorded";
  return Payload{};
}

// Extracts the pushed version into `out` through a KeepIdenticalWriter and returns the record,
// stamped with the state the writer left each file in.
std::vector<RecordedEntry> ExtractStamped(Store& store, const Index& index, const std::string& out,
                                          const ChunkSeed* seed = nullptr,
                                          ChunkOrigins* origins = nullptr,
                                          UnTarIndexStats* stats = nullptr,
                                          std::optional<ChunkID>* metadata = nullptr) {
  LocalFS writer(out, LocalFSOptions{.NoSameOwner = true});
  EntryRecorder recorder;
  KeepIdenticalWriter keep(writer, out, origins, &recorder);
  Result<void> done = UnTarIndex(Context(), keep, store, 2, nullptr, index,
                                 UnTarIndexOptions{.Observer = &keep,
                                                   .Seed = seed,
                                                   .Origins = origins,
                                                   .Stats = stats,
                                                   .Metadata = metadata});
  EXPECT_TRUE(done.has_value()) << done.error().message();
  std::vector<RecordedEntry> entries = recorder.entries();
  // Past the file clock's tick (a few milliseconds at most) in which the files were written, as
  // at the end of a real download, so every file gets stamped.
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  keep.Stamp(entries);
  return entries;
}

// A file last changed within the file clock's current tick is not stamped: a change in that same
// tick would leave its change time as noted, so it could not vouch for its contents later.
TEST_F(SeedTest, FilesChangedWithinTheCurrentClockTickAreNotStamped) {
  Push(tree());
  const std::string out = dst_ / "out";
  LocalFS writer(out, LocalFSOptions{.NoSameOwner = true});
  EntryRecorder recorder;
  KeepIdenticalWriter keep(writer, out, nullptr, &recorder);
  ASSERT_TRUE(
      UnTarIndex(Context(), keep, store_, 2, nullptr, index_, UnTarIndexOptions{.Observer = &keep})
          .has_value());
  struct stat st {};
  ASSERT_EQ(::stat((out + "/big.bin").c_str(), &st), 0);
  const int64_t changed =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  struct Case {
    const char* what;
    int64_t tick;
    bool stamped;
  };
  const Case cases[] = {
      {"tick began at the change", changed, false},
      {"tick began after the change", changed + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RecordedEntry> entries = recorder.entries();
    keep.StampAt(entries, c.tick);
    bool found = false;
    for (const RecordedEntry& e : entries) {
      if (e.Name == "big.bin") {
        found = true;
        EXPECT_EQ(e.ChangeTime, c.stamped ? changed : 0);
        EXPECT_EQ(e.Inode, c.stamped ? static_cast<uint64_t>(st.st_ino) : 0u);
      }
    }
    EXPECT_TRUE(found);
  }
}

// A file nobody touched since the download that stamped it is read without hashing; any change,
// even one that keeps its size and times, moves its change time and costs it that trust, so
// bytes it no longer holds are never handed out.
TEST_F(SeedTest, OnlyFilesUntouchedSinceTheDownloadAreReadWithoutHashing) {
  Push(tree());
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> change;
    bool trusted;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"edited, size and times kept",
       [&](const std::string& f) {
         ChangeKeepingTimes(
             f, [&] { qel::testing::WriteFile(f, Text(testing::PseudoRandomBytes(20'000, 6))); });
       },
       false},
      {"replaced by a copy with the same times",
       [&](const std::string& f) {
         ChangeKeepingTimes(f, [&] {
           fs::copy_file(f, f + ".copy");
           fs::rename(f + ".copy", f);
         });
       },
       false},
      {"its times set again to the same values",
       [&](const std::string& f) { ChangeKeepingTimes(f, [] {}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dst_ / c.what;
    std::vector<RecordedEntry> entries = ExtractStamped(store_, index_, out);
    c.change(out + "/big.bin");
    ChunkSeed seed = NewRecordedChunkSeed(out, entries, index_, index_);
    const Payload big = PayloadOf(entries, "big.bin");
    size_t inside = 0;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      const IndexChunk& chunk = index_.Chunks[i];
      if (chunk.Start >= big.start && chunk.Start + chunk.Size <= big.start + big.size) {
        ++inside;
        const SeedLocation* loc = seed.Find(chunk.ID);
        ASSERT_NE(loc, nullptr) << "chunk " << i;
        EXPECT_EQ(loc->unchanged, c.trusted) << "chunk " << i;
      }
      if (auto got = seed.Read(chunk.ID, chunk.Size)) {
        ASSERT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
      }
    }
    EXPECT_GT(inside, 0u);
  }
}

// A tree archived and cut by this very process vouches for what it read, as long as each file
// shows the status it had while it was read, belongs to the user and may be written by no one
// else: anyone who may write a file could change it without moving its change time.
TEST_F(SeedTest, ATreeReadOnceVouchesForItsFilesOnlyWhileTheyAreAsTheyWere) {
  Push(tree());
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> before;  // before the seed is made
    std::function<void(const std::string& file)> after;   // after, before it is read
    bool vouched;                                         // whether big.bin may vouch for its bytes
    bool read;  // whether the chunks inside big.bin are read from it
  };
  const auto edit = [&](const std::string& f) {
    ChangeKeepingTimes(
        f, [&] { qel::testing::WriteFile(f, Text(testing::PseudoRandomBytes(20'000, 6))); });
  };
  const auto mode = [](mode_t m) {
    return [m](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), m), 0); };
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"untouched", nothing, nothing, true, true},
      {"edited afterwards, size and times kept", nothing, edit, true, false},
      {"writable by its group", mode(0664), nothing, false, true},
      {"writable by anyone", mode(0646), nothing, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = src_ / ("copy" + std::to_string(n++));
    fs::copy(tree(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.before(copy + "/big.bin");
    // Past the file clock's tick in which the copy was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ChunkSeed seed = SeedOfTree(copy);
    c.after(copy + "/big.bin");
    size_t inside = 0;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      const IndexChunk& chunk = index_.Chunks[i];
      // The copy's directories have times of their own: the chunks of their entries differ.
      const SeedLocation* loc = seed.Find(chunk.ID);
      if (loc == nullptr) {
        continue;
      }
      std::optional<SharedBytes> got = seed.Read(chunk.ID, chunk.Size);
      if (got) {
        ASSERT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
      }
      if (loc->pieces.size() != 1 || loc->pieces[0].file < 0 ||
          !seed.FilePath(loc->pieces[0].file).ends_with("/big.bin")) {
        continue;
      }
      ++inside;
      EXPECT_EQ(seed.FileAt(loc->pieces[0].file).unchanged, c.vouched) << "chunk " << i;
      EXPECT_EQ(got.has_value(), c.read) << "chunk " << i;
    }
    EXPECT_GT(inside, 5u);
  }
}

// The archive's own bytes, laid out again from the record, are trusted only when they hash as the
// extraction that wrote the record read them.
TEST_F(SeedTest, TheArchivesOwnBytesAreTrustedOnlyWhenTheyHashAsTheyWereRead) {
  Push(tree());
  const std::string out = dst_ / "out";
  std::optional<ChunkID> metadata;
  std::vector<RecordedEntry> entries =
      ExtractStamped(store_, index_, out, nullptr, nullptr, nullptr, &metadata);
  // Everything outside the files' contents, in order.
  std::string own;
  uint64_t at = 0;
  for (const RecordedEntry& e : entries) {
    if (e.IsFile) {
      own.append(archive_.begin() + static_cast<ptrdiff_t>(at),
                 archive_.begin() + static_cast<ptrdiff_t>(e.End - e.Size));
      at = e.End;
    }
  }
  own.append(archive_.begin() + static_cast<ptrdiff_t>(at), archive_.end());
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata,
            Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(own.data()), own.size())));

  ChunkID other = *metadata;
  other.bytes[0] ^= 1;
  struct Case {
    const char* what;
    std::optional<ChunkID> metadata;
    bool trusted;
  };
  const Case cases[] = {
      {"as read", metadata, true},
      {"another digest", other, false},
      {"none", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChunkSeed seed = NewRecordedChunkSeed(out, entries, index_, index_, c.metadata);
    size_t mixed = 0;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      const SeedLocation* loc = seed.Find(index_.Chunks[i].ID);
      ASSERT_NE(loc, nullptr) << "chunk " << i;
      if (!loc->mem.empty()) {
        ++mixed;
        EXPECT_EQ(loc->unchanged, c.trusted) << "chunk " << i;
      }
      auto got = seed.Read(index_.Chunks[i].ID, index_.Chunks[i].Size);
      ASSERT_TRUE(got.has_value()) << "chunk " << i;
      EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), PlainOf(i)) << "chunk " << i;
    }
    EXPECT_GT(mixed, 0u);
  }
}

// A writer leaves out the second look only for bytes read from the very file and place it would
// compare them with.
TEST_F(SeedTest, OriginsNameTheFileAndPlaceEachSeededByteCameFrom) {
  Push(tree());
  const std::string out = dst_ / "out";
  std::vector<RecordedEntry> first = ExtractStamped(store_, index_, out);
  ChunkSeed seed = NewRecordedChunkSeed(out, first, index_, index_);
  ChunkOrigins origins(index_, seed);
  UnTarIndexStats stats;
  std::vector<RecordedEntry> second = ExtractStamped(store_, index_, out, &seed, &origins, &stats);
  EXPECT_EQ(stats.DownloadedChunks.load(), 0u);
  EXPECT_EQ(testing::Describe(out), testing::Describe(tree()));
  // Every file was kept, so the second record shows the files as the first left them.
  EXPECT_EQ(second, first);

  const Payload big = PayloadOf(first, "big.bin");
  const std::string big_path = out + "/big.bin";
  const uint64_t stream_end = index_.Chunks.back().Start + index_.Chunks.back().Size;
  struct Case {
    const char* what;
    uint64_t start, size;
    std::string path;
    uint64_t offset;
    bool from;
  };
  const Case cases[] = {
      {"a whole file at its place", big.start, big.size, big_path, 0, true},
      {"part of it at its place", big.start + 100, 5000, big_path, 100, true},
      {"part of it at another place", big.start + 100, 5000, big_path, 101, false},
      {"another file", big.start, 100, out + "/dir/sub/deep.bin", 0, false},
      {"the records before the contents", big.start - 16, 100, big_path, 0, false},
      {"past the stream's end", stream_end, 10, big_path, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(origins.ReadFrom(c.start, c.size, c.path, c.offset), c.from);
  }
}

// A recorded file that no longer looks as the extraction left it is not read at all.
TEST_F(SeedTest, RecordReaderLeavesOutFilesThatChanged) {
  Push(tree());
  const std::string out = dst_ / "out";
  const std::vector<RecordedEntry> recorded = ExtractRecorded(out);
  ASSERT_FALSE(recorded.empty());
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"other mode", [](const std::string& f) { fs::permissions(f, fs::perms(0600)); }},
      {"other time",
       [](const std::string& f) {
         fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(1));
       }},
      {"other size", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 5), 0); }},
      {"a link",
       [](const std::string& f) {
         fs::remove(f);
         fs::create_symlink("a.txt", f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dst_ / c.what;
    ASSERT_NO_FATAL_FAILURE(CopyWithRecordedTimes(out, copy, recorded));
    auto yielded = [&] {
      std::unique_ptr<FilesystemReader> reader = NewRecordReader(copy, recorded);
      std::set<std::string> paths;
      for (;;) {
        auto f = reader->Next();
        EXPECT_TRUE(f.has_value());
        if (!f || !*f) {
          return paths;
        }
        paths.insert((*f)->Path);
      }
    };
    const std::set<std::string> before = yielded();
    c.change(copy + "/big.bin");
    const std::set<std::string> after = yielded();
    EXPECT_TRUE(before.contains(copy + "/big.bin"));
    EXPECT_FALSE(after.contains(copy + "/big.bin"));
    EXPECT_EQ(after.size() + 1, before.size());
  }
}

// A chunk the index lists more than once is fetched once, kept in memory or in the spill file;
// with neither, each use fetches it again.
TEST_F(SeedTest, RepeatedChunksAreFetchedOncePerExtraction) {
  const std::string repeated = Text(testing::PseudoRandomBytes(30'000, 11));
  for (const char* name : {"r1", "r2", "r3"}) {
    qel::testing::WriteFile(fs::path(tree()) / name, repeated);
  }
  Push(tree());
  const size_t distinct = DistinctIDs().size();
  ASSERT_LT(distinct + 20, index_.Chunks.size());
  struct Case {
    const char* what;
    uint64_t memory;
    bool spill;
    bool once;
  };
  const Case cases[] = {
      {"in memory", kRepeatMemory, false, true},
      {"spilled", 0, true, true},
      {"no room", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    for (size_t i = 0; i < index_.Chunks.size(); ++i) {
      store.Put(index_.Chunks[i].ID, PlainOf(i));
    }
    const std::string out = dst_ / c.what;
    const std::string spill = dst_ / (std::string(c.what) + "-spill");
    fs::create_directories(spill);
    LocalFS writer(out, LocalFSOptions{});
    UnTarIndexStats stats;
    ASSERT_TRUE(
        UnTarIndex(Context(), writer, store, 3, nullptr, index_,
                   UnTarIndexOptions{
                       .SpillDir = c.spill ? spill : "", .RepeatMemory = c.memory, .Stats = &stats})
            .has_value());
    EXPECT_EQ(testing::Describe(out), testing::Describe(tree()));
    EXPECT_EQ(store.gets(), c.once ? distinct : index_.Chunks.size());
    EXPECT_EQ(stats.DownloadedChunks.load() + stats.RepeatedChunks.load(), index_.Chunks.size());
    // The spill file has no name: nothing is left behind.
    EXPECT_TRUE(fs::is_empty(spill));
  }
}

// Chunks come from the seed when it has them; the store is asked only for the others.
TEST_F(SeedTest, ExtractionTakesSeededChunksAndFetchesTheRest) {
  Push(tree());
  const std::string other = dst_ / "other";
  fs::copy(tree(), other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(fs::path(other) / "big.bin");
  ChunkSeed seed = SeedOfTree(other);
  ASSERT_GT(seed.Chunks(), 0u);

  FakeStore store;
  for (size_t i = 0; i < index_.Chunks.size(); ++i) {
    store.Put(index_.Chunks[i].ID, PlainOf(i));
  }
  const std::string out = dst_ / "out";
  LocalFS writer(out, LocalFSOptions{});
  UnTarIndexStats stats;
  ASSERT_TRUE(UnTarIndex(Context(), writer, store, 3, nullptr, index_,
                         UnTarIndexOptions{.Seed = &seed, .Stats = &stats})
                  .has_value());
  EXPECT_EQ(testing::Describe(out), testing::Describe(tree()));
  EXPECT_EQ(store.gets(), DistinctIDs().size() - seed.Chunks());
  EXPECT_EQ(stats.DownloadedChunks.load(), store.gets());
  EXPECT_EQ(stats.SeededChunks.load() + stats.DownloadedChunks.load() + stats.RepeatedChunks.load(),
            index_.Chunks.size());
}

}  // namespace
}  // namespace qel::castore
