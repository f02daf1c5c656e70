// Versions whose index or archive stream a hostile pusher made, cloned and verified by the real
// qel against a real qel-server on loopback. How much memory they take is measured by
// bench/hostile/run.sh; here each must end with the expected tree, a record no larger than the
// tree's, and nothing written outside the directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crafted.hpp"
#include "fixture.hpp"
#include "tree.hpp"

#include "qel/base/core/endian.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/writer.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::WriteFile;

constexpr int64_t kTime = 1'700'000'000;

// The records of a node named `name` in the directory the stream is in: its file name and entry,
// then `contents` as its payload, or nothing more (a directory) when `dir`.
std::string NodeRecords(const std::string& name, bool dir, const std::string& contents = "") {
  VectorSink sink;
  castore::FormatEncoder enc(sink);
  castore::FormatFilename filename;
  filename.Name = name;
  filename.Header.Size = 17 + name.size();
  EXPECT_TRUE(enc.Encode(filename).has_value());
  castore::FormatEntry entry;
  entry.FeatureFlags = castore::TarFeatureFlags;
  entry.Mode = castore::NodeMode(dir ? castore::NodeMode::kDir | 0755 : 0644);
  entry.MTime = castore::TimeFromUnix(kTime, 0);
  EXPECT_TRUE(enc.Encode(entry).has_value());
  if (!dir) {
    uint8_t header[16];
    PutU64LE(header, 16 + contents.size());
    PutU64LE(header + 8, castore::CaFormatPayload);
    EXPECT_TRUE(sink.Write(ByteSpan(header, sizeof header)).has_value());
    EXPECT_TRUE(
        sink.Write(ByteSpan(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()))
            .has_value());
  }
  const Bytes& out = sink.bytes();
  return std::string(out.begin(), out.end());
}

// Version 0.0.1 is a tiny tree, the root and one file, cloned once into "plain".
class HostileTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    WriteFile(Path("work/tiny/a"), "hello\n");
    ::chmod(Path("work/tiny/a").c_str(), 0644);
    SetMtime(Path("work/tiny/a"), kTime);
    Push("tiny", "0.0.1");
    ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", "plain"}).status, 0);
    index_ = FetchIndex(*server_, "0.0.1");
    stream_ = FetchStream(*server_, "0.0.1");
    ASSERT_EQ(index_.Chunks.size(), 1u);
  }

  castore::Index index_;
  std::string stream_;
};

TEST_F(HostileTest, AHostileStreamEndsAsItsTreeWithinTheDirectory) {
  std::map<std::string, Entry> with_b = DescribeTree(Path("work/plain"));
  with_b["b"] =
      Entry{.type = 'f', .mode = 0644, .mtime_ns = kTime * 1'000'000'000, .content = "more\n"};
  struct Case {
    std::string name;
    std::string version;
    // The version's chunk list, its chunks uploaded.
    std::function<std::vector<castore::IndexChunk>()> chunks;
    std::map<std::string, Entry> tree;  // what the clone holds
    size_t entries;                     // entries its record keeps
    uint64_t record_extra;  // bytes its record may take beyond the tiny tree's own record
    std::string error;      // what a failing clone says, in part; empty: succeeds
  };
  const Case cases[] = {
      {"data after its root's end", "0.0.2",
       [&] {
         // Decoded as more nodes in the root, which the decoder is back in.
         std::vector<castore::IndexChunk> chunks = index_.Chunks;
         const std::string trailer = NodeRecords("b", false, "more\n");
         for (const castore::IndexChunk& c : PutStream(*server_, trailer, trailer.size())) {
           chunks.push_back(c);
         }
         return chunks;
       },
       // One entry more than the tiny tree.
       with_b, 3, 200, ""},
      {"a stream repeated a thousand times", "0.0.3",
       [&] {
         std::vector<castore::IndexChunk> chunks;
         for (int i = 0; i < 1000; ++i) {
           chunks.push_back(index_.Chunks[0]);
         }
         return chunks;
       },
       DescribeTree(Path("work/plain")), 2, 0, ""},
      {"an index far larger than its tree", "0.0.4",
       [&] { return PutStream(*server_, stream_, 1); }, DescribeTree(Path("work/plain")), 2, 0, ""},
      {"a directory nested in the last without end",
       "0.0.5",
       [&] {
         // The root's entry, then a directory named by 250 bytes, twenty times over: its path
         // passes 4096 bytes at the seventeenth.
         std::vector<castore::IndexChunk> chunks = PutStream(*server_, stream_.substr(0, 64), 64);
         const std::string nested = NodeRecords(std::string(250, 'd'), true);
         const castore::IndexChunk again = PutStream(*server_, nested, nested.size())[0];
         for (int i = 0; i < 20; ++i) {
           chunks.push_back(again);
         }
         return chunks;
       },
       {},
       0,
       0,
       "longer than 4096 bytes"},
  };
  const auto plain_record = fs::file_size(Path("work/plain/.qel/entries"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitChunks(*server_, c.version, c.chunks(), index_);
    const std::string name = "clone-" + c.version;
    const std::string dir = Path("work/" + name);
    const auto outside = DescribeOutside(Path("work"), name);

    Outcome r = Qel({"clone", "x.y.z", c.version, "-d", name});
    EXPECT_EQ(DescribeOutside(Path("work"), name), outside);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.starts_with("[E] invalid archive format : path '")) << r.out;
      EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir + "/.qel/manifest.json"));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "x.y.z:" + c.version + "@prod\n");
    EXPECT_EQ(DescribeTree(dir), c.tree);
    // The record holds the entries, one per path, and nothing that grows with the index.
    EXPECT_EQ(RecordOf(dir).Entries.size(), c.entries);
    EXPECT_LE(fs::file_size(dir + "/.qel/entries"), plain_record + c.record_extra);

    Outcome verified = Qel({"verify", "-d", name, "--strict"});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.out, "x.y.z:" + c.version + "@prod: no differences\n");
    EXPECT_EQ(DescribeOutside(Path("work"), name), outside);
  }
}

// A record may vouch for the bytes of the files a download left, which are then read without
// being hashed again - but only a record no one else may have written. One rewritten to vouch for
// a tampered file, where another user could have written it, is no reason to keep that file:
// pull ends as a fresh clone would. So does a pull that finds a record not describing its own
// chunks, which it ignores.
TEST_F(TransferTest, PullTakesNothingUnhashedFromARecordOthersMayWrite) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", "fresh"}).status, 0);
  const std::map<std::string, Entry> fresh = DescribeTree(Path("work/fresh"));

  struct Case {
    std::string name;
    std::function<void(const std::string& dir, castore::DownloadRecord& r)> rewrite;
    std::function<void(const std::string& dir)> expose;  // after the record is written
    bool ignored;  // whether the pull's verbose log says it ignores the record
  };
  const auto mode = [](const std::string& path, mode_t m) {
    ASSERT_EQ(::chmod(path.c_str(), m), 0) << path;
  };
  const Case cases[] = {
      {"the record writable by its group", nullptr,
       [&](const std::string& d) { mode(d + "/.qel/entries", 0664); }, false},
      {"its directory writable by anyone", nullptr,
       [&](const std::string& d) { mode(d + "/.qel", 0777); }, false},
      // Only a privileged test can give a file away.
      {"the record another user's", nullptr,
       [](const std::string& d) {
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown((d + "/.qel/entries").c_str(), 12345, 12345), 0);
         }
       },
       false},
      {"its chunk list swapped",
       [](const std::string&, castore::DownloadRecord& r) {
         ASSERT_GE(r.Chunks.size(), 2u);
         std::swap(r.Chunks[0], r.Chunks[1]);
       },
       nullptr, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(n++);
    const std::string dir = Path("work/" + name);
    ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", name}).status, 0);
    // A file tampered with, its size and times kept, and the record rewritten to vouch for every
    // file as it is now.
    struct stat before {};
    ASSERT_EQ(::lstat((dir + "/README").c_str(), &before), 0);
    WriteFile(dir + "/README", "SAMPLE TREE, VARIANT 0\n");
    SetMtime(dir + "/README", before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
    castore::DownloadRecord record = RecordOf(dir);
    for (castore::RecordedEntry& e : record.Entries) {
      struct stat st {};
      if (e.IsFile && ::lstat((dir + "/" + e.Name).c_str(), &st) == 0) {
        e.Inode = st.st_ino;
        e.ChangeTime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
      }
    }
    if (c.rewrite) {
      c.rewrite(dir, record);
    }
    WriteRecord(dir, record);
    if (c.expose) {
      c.expose(dir);
    }

    Outcome r = Qel({"--verbose", "pull", "--force"}, {.cwd = dir});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("entry record of x.y.z:0.0.1@prod in " + dir +
                         " ignored: its chunk "
                         "list is not the version's index") != std::string::npos,
              c.ignored)
        << r.out;
    EXPECT_EQ(DescribeTree(dir), fresh);
  }
}

}  // namespace
}  // namespace qel::e2e
