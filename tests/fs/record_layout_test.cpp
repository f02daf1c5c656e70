// Whether an entry record describes a version's stream, and the stream it lays out.
#include "qel/castore/fs/record_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs_testing.hpp"

#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;

// A stream, what a download of it records, and an index of it cut at every entry and around
// every file's contents, so that every byte outside contents lies in a chunk of its own kind.
struct Recorded {
  Bytes stream;
  std::vector<RecordedEntry> entries;
  Index index;
  // Digest of the bytes outside file contents, joined in stream order into one run, so file data
  // has no influence on it.
  ChunkID metadata;
};

ChunkID SumOf(ByteSpan b) { return Digest.Sum(b); }

// Archives src, unpacks the archive into out with a recorder attached, and derives the index and
// digest from what the recorder saw. It uses EXPECT, since ASSERT cannot be used in a function
// that returns a value.
Recorded Record(const std::string& src, const std::string& out) {
  Recorded r;
  Result<Bytes> archived = TarTree(src);
  EXPECT_TRUE(archived.has_value());
  r.stream = archived.value_or(Bytes{});
  SpanSource in(r.stream);
  LocalFS fs = NewLocalFS(out, LocalFSOptions{.NoSameOwner = true});
  EntryRecorder recorder;
  EXPECT_TRUE(UnTar(Context(), in, fs, &recorder).has_value());
  r.entries = recorder.entries();
  // Seeding with 0 and the stream size makes the chunks cover the stream end to end. A set sorts
  // the cuts and merges equal ones, so an empty file, whose End - Size equals End, yields no
  // zero-length chunk.
  std::set<uint64_t> cuts{0, r.stream.size()};
  Bytes own;
  // Stream position just past the last file contents skipped. The slices taken from here are right
  // only while the entries come in stream order.
  uint64_t done = 0;
  for (const RecordedEntry& e : r.entries) {
    cuts.insert(e.Offset);
    if (e.IsFile) {
      cuts.insert(e.End - e.Size);
      cuts.insert(e.End);
      own.insert(own.end(), r.stream.begin() + static_cast<ptrdiff_t>(done),
                 r.stream.begin() + static_cast<ptrdiff_t>(e.End - e.Size));
      done = e.End;
    }
  }
  // The tail after the last file's contents belongs to the digest too; with no files at all this
  // is the whole stream.
  own.insert(own.end(), r.stream.begin() + static_cast<ptrdiff_t>(done), r.stream.end());
  r.metadata = SumOf(own);
  // Neighbouring cuts bound one chunk, so n cuts give n - 1 chunks. The cut at 0 keeps the set
  // from being empty, which makes the first std::next valid.
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    const uint64_t start = *it;
    const uint64_t size = *std::next(it) - start;
    r.index.Chunks.push_back(IndexChunk{
        SumOf(ByteSpan(r.stream.data() + start, static_cast<size_t>(size))), start, size});
  }
  return r;
}

// Returns a reference into the vector, so a case can alter the entry in place. The name must be
// present, and the reference lasts only until the vector reallocates.
RecordedEntry& Named(std::vector<RecordedEntry>& entries, const std::string& name) {
  auto it = std::ranges::find(entries, name, &RecordedEntry::Name);
  EXPECT_NE(it, entries.end()) << name;
  return *it;
}

TEST(RecordLayoutTest, OnlyARecordOfTheVersionsOwnStreamAgrees) {
  qel::testing::TempDir dir;
  MakeDir(dir / "src");
  MakeDir(dir / "src/d");
  MakeFile(dir / "src/a", "hello\n");
  MakeFile(dir / "src/d/b", std::string(1000, 'b'));
  MakeSymlink("a", dir / "src/l");
  const Recorded version = Record(dir / "src", dir / "out");
  MakeDir(dir / "other");
  MakeFile(dir / "other/a", "other\n");
  const Recorded other = Record(dir / "other", dir / "out-other");
  // The swap cases index chunks 0 to 2, so a shorter list has to end the test here.
  ASSERT_GT(version.index.Chunks.size(), 6u);

  struct Case {
    const char* name;
    // Changes the record (entries, chunks, digest); may be null.
    std::function<void(DownloadRecord&)> change;
    const Index* index;  // what it is checked against; null: its own chunk list
    std::string error;   // empty: it agrees
  };
  // These texts tell apart three ways to fail: positions that do not fit the chunks, bytes that
  // fit but hash differently, and names that do not form a tree rooted at the first entry.
  const std::string not_laid_out = "its entries do not lay out the stream of its chunks";
  const std::string not_hashing = "its entries do not hash to its chunks";
  const std::string not_a_tree = "its entries are not the nodes of one tree";
  const Case cases[] = {
      {"as the download wrote it", nullptr, &version.index, ""},
      {"as the download wrote it, on its own", nullptr, nullptr, ""},
      {"without its digest", [](DownloadRecord& r) { r.Metadata.reset(); }, &version.index, ""},
      {"against another version's index", nullptr, &other.index,
       "its chunk list is not the version's index"},
      {"another version's record", [&](DownloadRecord& r) { r.Entries = other.entries; },
       &version.index, not_laid_out},
      {"no chunk list", [](DownloadRecord& r) { r.Chunks.clear(); }, nullptr, "it lists no chunks"},
      {"two chunks swapped, against the index",
       [](DownloadRecord& r) { std::swap(r.Chunks[1], r.Chunks[2]); }, &version.index,
       "its chunk list is not the version's index"},
      {"two chunks of the entries swapped, on its own",
       [](DownloadRecord& r) {
         // Only the IDs trade places. Starts and sizes still cover the stream without a gap, so
         // the mismatch can show up only in the hashes.
         std::swap(r.Chunks[0].ID, r.Chunks[1].ID);
         // With the digest gone, the comparison with the chunk hashes alone has to notice the
         // swap.
         r.Metadata.reset();
       },
       nullptr, not_hashing},
      {"a setuid bit added",
       [](DownloadRecord& r) { Named(r.Entries, "a").Mode.bits |= NodeMode::kSetuid; },
       &version.index, not_hashing},
      {"a setuid bit added, its digest dropped",
       [](DownloadRecord& r) {
         // One more mode bit leaves the encoded entry at the same length, so the layout still fits
         // and only hashing reveals the change.
         Named(r.Entries, "a").Mode.bits |= NodeMode::kSetuid;
         r.Metadata.reset();
       },
       &version.index, not_hashing},
      {"a link pointed elsewhere",
       [](DownloadRecord& r) {
         // The target grows from 1 byte to 11, which shifts what follows by ten bytes. The result
         // is therefore a layout error and not a hash error.
         Named(r.Entries, "l").Target = "/etc/shadow";
         r.Metadata.reset();
       },
       &version.index, not_laid_out},
      {"an entry removed",
       [](DownloadRecord& r) {
         // Without this entry nothing accounts for its 1000 content bytes and the records around
         // them.
         std::erase_if(r.Entries, [](const RecordedEntry& e) { return e.Name == "d/b"; });
       },
       &version.index, not_laid_out},
      {"an entry twice", [](DownloadRecord& r) { r.Entries.push_back(Named(r.Entries, "l")); },
       &version.index, not_a_tree},
      {"an entry outside the root", [](DownloadRecord& r) { Named(r.Entries, "l").Name = "../l"; },
       &version.index, not_a_tree},
      {"a root that is not first", [](DownloadRecord& r) { std::swap(r.Entries[0], r.Entries[1]); },
       &version.index, not_a_tree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot leak into the next.
    DownloadRecord record{version.entries, version.index.Chunks, version.metadata};
    if (c.change) {
      c.change(record);
    }
    Result<void> agrees = CheckRecord(record, c.index);
    if (c.error.empty()) {
      EXPECT_TRUE(agrees.has_value()) << agrees.error().message();
    } else {
      // Must stop the test on failure, because the next line reads an error that a success does
      // not hold.
      ASSERT_FALSE(agrees.has_value());
      EXPECT_EQ(agrees.error().message(), c.error);
    }
  }
}

// The layout of a faithful record is the stream itself, byte for byte outside file contents,
// with each file's contents where the stream has them.
TEST(RecordLayoutTest, ARecordLaysOutItsStream) {
  qel::testing::TempDir dir;
  MakeDir(dir / "src");
  MakeDir(dir / "src/d");
  MakeFile(dir / "src/a", "hello\n");
  MakeFile(dir / "src/d/b", std::string(1000, 'b'));
  MakeDir(dir / "src/e");
  MakeSymlink("d/b", dir / "src/l");
  const Recorded r = Record(dir / "src", dir / "out");
  const RecordedLayout layout(r.entries);
  // Checked first, as the runs are expected to span the whole stream only when the layout is
  // complete.
  ASSERT_TRUE(layout.complete());
  EXPECT_EQ(layout.end(), r.stream.size());
  // Where the next run must start. Comparing it with each run's start rules out gaps and overlaps,
  // and the final comparison rules out a missing tail.
  uint64_t pos = 0;
  for (const RecordedLayout::Run& run : layout.runs()) {
    EXPECT_EQ(run.start, pos);
    if (run.kind == RecordedLayout::Run::Kind::kKnown) {
      // Two coordinates are in play: run.start is a position in the stream, run.offset one in the
      // layout's own bytes.
      EXPECT_EQ(std::memcmp(r.stream.data() + run.start, layout.bytes().data() + run.offset,
                            static_cast<size_t>(run.size)),
                0);
    } else {
      ASSERT_EQ(run.kind, RecordedLayout::Run::Kind::kContents);
      // The run names its file by index into the entries it was built from; at() throws if that
      // index is out of range.
      const RecordedEntry& e = r.entries.at(run.entry);
      EXPECT_TRUE(e.IsFile);
      // End is the position after the last content byte, so the six bytes of "a" start at End - 6.
      EXPECT_EQ(run.start, e.End - e.Size);
      EXPECT_EQ(run.size, e.Size);
    }
    pos = run.start + run.size;
  }
  EXPECT_EQ(pos, r.stream.size());
}

}  // namespace
}  // namespace qel::castore
