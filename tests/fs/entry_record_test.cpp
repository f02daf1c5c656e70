#include "qel/castore/fs/entry_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using EntryRecordTest = qel::testing::TempDirTest;

constexpr int64_t kTime = 1'700'000'000'000'000'000;

// Extracts `archive` into `root` and returns what the extraction recorded.
std::vector<RecordedEntry> ExtractRecording(const Bytes& archive, const std::string& root) {
  LocalFS fs = NewLocalFS(root, LocalFSOptions{.NoSameOwner = true});
  SpanSource src(archive);
  EntryRecorder recorder;
  EXPECT_TRUE(UnTar(Context(), src, fs, &recorder).has_value());
  return recorder.entries();
}

manifest::Manifest Version(std::string version) {
  return manifest::Manifest{.Name = "x.y.z",
                            .Branch = "prod",
                            .Version = std::move(version),
                            .System = "linux.amd64",
                            .GitHash = "abc",
                            .BuildTime = 1700000000,
                            .Description = ""};
}

// The extents follow the record sizes of the archive format: an entry is 64 bytes, a file
// name 17 + its length, a payload 16 + the file's length, a link target 17 + its length.
TEST_F(EntryRecordTest, RecordsEveryNodeWithItsPlaceInTheStream) {
  RecordWriter w;
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  SpanSource five(hello);
  w.Add(EntryRecord(S_IFDIR | 0755, kTime));  // root [0, 64)
  w.Add(FilenameRecord("a"));                 // 64 + 18
  w.Add(EntryRecord(S_IFREG | 0640, kTime + 1));
  w.Add(FormatUser{.Header = {.Size = 21, .Type = CaFormatUser}, .Name = "root"});  // skipped
  w.Add(PayloadRecord(five, 5));                  // ends at 64 + 18 + 64 + 21 + 21 = 188
  w.Add(FilenameRecord("fifo"));                  // a skipped node: a name and nothing else
  w.Add(FilenameRecord("d"));                     // 188 + 21 = 209; d starts here
  w.Add(EntryRecord(S_IFDIR | 0700, kTime + 2));  // ends at 209 + 18 + 64 = 291
  w.Add(FilenameRecord("l"));                     // 291
  w.Add(EntryRecord(S_IFLNK | 0777, kTime + 3));
  w.Add(SymlinkRecord("../a"));  // 291 + 18 + 64 + 21 = 394
  w.Add(GoodbyeRecord());
  w.Add(GoodbyeRecord());

  std::vector<RecordedEntry> got = ExtractRecording(w.bytes(), dir_ / "out");
  struct Case {
    std::string name;
    uint64_t offset, end, size;
    bool is_file;
    std::string target;
  };
  const Case cases[] = {
      {".", 0, 64, 0, false, ""},
      {"a", 64, 188, 5, true, ""},
      {"d", 209, 291, 0, false, ""},
      {"d/l", 291, 394, 0, false, "../a"},
  };
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].Name, cases[i].name);
    EXPECT_EQ(got[i].Offset, cases[i].offset);
    EXPECT_EQ(got[i].End, cases[i].end);
    EXPECT_EQ(got[i].Size, cases[i].size);
    EXPECT_EQ(got[i].IsFile, cases[i].is_file);
    EXPECT_EQ(got[i].Target, cases[i].target);
    EXPECT_EQ(got[i].MTime.time_since_epoch().count(), kTime + static_cast<int64_t>(i));
  }
}

// A stream that goes on after its root's end, or repeats itself, is recorded one entry per path:
// the node written last at a path, in the place of the first. The record grows with the tree,
// not with the stream.
TEST_F(EntryRecordTest, AStreamThatRepeatsItselfIsRecordedOncePerPath) {
  const Bytes first{'o', 'n', 'e'};
  const Bytes second{'t', 'w', 'o', '!'};
  SpanSource one(first);
  SpanSource two(second);
  const Bytes last{'b'};
  SpanSource b(last);
  RecordWriter w;
  w.Add(EntryRecord(S_IFDIR | 0755, kTime));
  w.Add(FilenameRecord("a"));
  w.Add(EntryRecord(S_IFREG | 0644, kTime));
  w.Add(PayloadRecord(one, 3));
  w.Add(GoodbyeRecord());
  // The root again, and "a" with other contents and time.
  w.Add(EntryRecord(S_IFDIR | 0755, kTime + 1));
  w.Add(FilenameRecord("a"));
  w.Add(EntryRecord(S_IFREG | 0600, kTime + 2));
  w.Add(PayloadRecord(two, 4));
  w.Add(GoodbyeRecord());
  // A node after the end of that root.
  w.Add(FilenameRecord("b"));
  w.Add(EntryRecord(S_IFREG | 0644, kTime + 3));
  w.Add(PayloadRecord(b, 1));

  LocalFS fs = NewLocalFS(dir_ / "out", LocalFSOptions{.NoSameOwner = true});
  SpanSource src(w.bytes());
  EntryRecorder recorder;
  ASSERT_TRUE(UnTar(Context(), src, fs, &recorder).has_value());
  EXPECT_TRUE(recorder.Repeated());
  const std::vector<RecordedEntry>& got = recorder.entries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, ".");
  EXPECT_EQ(got[0].MTime.time_since_epoch().count(), kTime + 1);
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[1].Size, 4u);
  EXPECT_EQ(got[1].Mode, NodeMode(0600));
  // Where the second "a" lies: after the first root (64 + 18 + 64 + 19 + 40) and the second
  // root's entry.
  EXPECT_EQ(got[1].Offset, 205u + 64);
  EXPECT_EQ(got[2].Name, "b");
  EXPECT_EQ(qel::testing::ReadFile(dir_ / "out/a"), "two!");
  EXPECT_EQ(qel::testing::ReadFile(dir_ / "out/b"), "b");

  // A stream that names each path once is no repetition.
  Result<Bytes> archived = TarTree(dir_ / "out");
  ASSERT_TRUE(archived.has_value());
  SpanSource again(*archived);
  EntryRecorder plain;
  LocalFS copy = NewLocalFS(dir_ / "copy", LocalFSOptions{.NoSameOwner = true});
  ASSERT_TRUE(UnTar(Context(), again, copy, &plain).has_value());
  EXPECT_FALSE(plain.Repeated());
  EXPECT_EQ(plain.entries().size(), 3u);
}

// Owners and attributes are recorded as archived, whatever the extraction applied.
TEST_F(EntryRecordTest, KeepsArchivedOwnersAndAttributes) {
  RecordWriter w;
  const Bytes empty;
  SpanSource none(empty);
  FormatEntry root = EntryRecord(S_IFDIR | 0755, kTime);
  root.UID = 12345;
  root.GID = 23456;
  w.Add(root);
  w.Add(FilenameRecord("f"));
  FormatEntry file = EntryRecord(S_IFREG | 0600, kTime);
  file.UID = 777;
  file.GID = 888;
  w.Add(file);
  std::string attr = std::string("user.one") + '\0' + "value";
  w.Add(FormatXAttr{.Header = {.Size = 16 + attr.size() + 1, .Type = CaFormatXAttr},
                    .NameAndValue = attr});
  w.Add(PayloadRecord(none, 0));
  w.Add(GoodbyeRecord());

  std::vector<RecordedEntry> got = ExtractRecording(w.bytes(), dir_ / "out");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UID, 12345);
  EXPECT_EQ(got[0].GID, 23456);
  EXPECT_FALSE(got[0].Xattrs.has_value());
  EXPECT_EQ(got[1].UID, 777);
  EXPECT_EQ(got[1].GID, 888);
  EXPECT_EQ(got[1].Mode, NodeMode(0600));
  ASSERT_TRUE(got[1].Xattrs.has_value());
  EXPECT_EQ(got[1].Xattrs->at("user.one"), "value");
}

std::vector<RecordedEntry> SampleEntries() {
  RecordedEntry root;
  root.Name = ".";
  root.Mode = NodeMode(NodeMode::kDir | 0755);
  root.MTime = Time(std::chrono::nanoseconds(-5));
  root.End = 64;
  RecordedEntry file;
  file.Name = "dir/f";
  file.Mode = NodeMode(0644);
  file.UID = 12345;
  file.GID = -1;
  file.MTime = Time(std::chrono::nanoseconds(kTime));
  file.Xattrs = Xattrs{{"user.a", std::string("v\0w", 3)}, {"user.b", ""}};
  file.Size = 1 << 20;
  file.Inode = 0x1234'5678'9abcULL;
  file.ChangeTime = -kTime;
  file.Offset = 64;
  file.End = 1000;
  file.IsFile = true;
  RecordedEntry link;
  link.Name = "l";
  link.Mode = NodeMode(NodeMode::kSymlink | 0777);
  link.Target = "dir/f";
  link.Offset = 1000;
  link.End = 1100;
  RecordedEntry dev;
  dev.Name = "dev";
  dev.Mode = NodeMode(NodeMode::kDevice | 0600);
  dev.Major = 8;
  dev.Minor = 1;
  return {root, file, link, dev};
}

TEST_F(EntryRecordTest, LoadsWhatWasStoredForTheSameVersion) {
  ASSERT_EQ(::mkdir((dir_ / ".qel").c_str(), 0755), 0);
  const std::vector<RecordedEntry> entries = SampleEntries();
  std::vector<IndexChunk> chunks(3);
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].ID.bytes.fill(static_cast<uint8_t>(i + 1));
    chunks[i].Size = 1000 * (i + 1);
  }
  ChunkID metadata;
  metadata.bytes.fill(0xab);
  ASSERT_TRUE(StoreEntryRecord(dir_.path().string(), Version("1.0"), entries, chunks, metadata));
  auto loaded = LoadEntryRecord(dir_.path().string(), Version("1.0"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, entries);
  // The chunks come back in order, each starting where the one before ends.
  auto whole = LoadDownloadRecord(dir_.path().string(), Version("1.0"));
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->Chunks.size(), 3u);
  EXPECT_EQ(whole->Chunks[1].ID, chunks[1].ID);
  EXPECT_EQ(whole->Chunks[2].Start, 3000u);
  EXPECT_EQ(whole->Chunks[2].Size, 3000u);
  EXPECT_EQ(whole->Metadata, metadata);
  EXPECT_FALSE(Exists(dir_ / ".qel/entries.tmp"));
}

// A record written before files got their inode and change time still reads, with neither known.
TEST_F(EntryRecordTest, ReadsRecordsWithoutInodesAndChangeTimes) {
  RecordedEntry root;
  root.Name = ".";
  root.Mode = NodeMode(NodeMode::kDir | 0755);
  root.End = 64;
  root.Inode = 7;
  root.ChangeTime = 9;
  std::string older = EncodeEntryRecord(Version("1.0"), {root});
  // From the end: the digest, the flag saying no stream digest follows, the chunk count, and the
  // entry's inode and change time.
  older.resize(older.size() - 32 - 8);
  older.erase(older.size() - 8 - 16, 16);
  const std::string magic = "qel entry record 2\n";
  ASSERT_TRUE(older.starts_with(magic));
  older.replace(0, magic.size(), "qel entry record 1\n");
  const ChunkID sum =
      Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(older.data()), older.size()));
  older.append(reinterpret_cast<const char*>(sum.bytes.data()), sum.bytes.size());

  auto got = DecodeEntryRecord(older, Version("1.0"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  root.Inode = 0;
  root.ChangeTime = 0;
  EXPECT_EQ(got->front(), root);
}

// Anything but a whole record written for exactly this version is no record at all.
TEST_F(EntryRecordTest, RefusesRecordsThatAreNotWholeOrNotThisVersions) {
  const manifest::Manifest written = Version("1.0");
  const std::string encoded = EncodeEntryRecord(written, SampleEntries());
  auto with = [&](auto change) {
    manifest::Manifest m = written;
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    std::string data;
    manifest::Manifest asked;
  };
  std::string flipped = encoded;
  flipped[flipped.size() / 2] ^= 1;
  const Case cases[] = {
      {"other version", encoded, with([](auto& m) { m.Version = "1.1"; })},
      {"other branch", encoded, with([](auto& m) { m.Branch = "dev"; })},
      {"other system", encoded, with([](auto& m) { m.System = ""; })},
      {"other name", encoded, with([](auto& m) { m.Name = "x.y.w"; })},
      {"other build time", encoded, with([](auto& m) { m.BuildTime += 1; })},
      {"cut short", encoded.substr(0, encoded.size() - 1), written},
      {"cut in the middle", encoded.substr(0, encoded.size() / 2), written},
      {"a byte changed", flipped, written},
      {"empty", "", written},
      {"something else", "{\"name\":\"x.y.z\"}", written},
  };
  ASSERT_TRUE(DecodeEntryRecord(encoded, written).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeEntryRecord(c.data, c.asked).has_value());
  }
  // Only the identity is compared: the description and commit hash do not name the version.
  EXPECT_TRUE(DecodeEntryRecord(encoded, with([](auto& m) {
                                  m.Description = "other";
                                  m.GitHash = "def";
                                }))
                  .has_value());
}

TEST_F(EntryRecordTest, MissingOrOddRecordFilesAreNoRecord) {
  const std::string root = dir_.path().string();
  EXPECT_FALSE(LoadEntryRecord(root, Version("1.0")).has_value());
  ASSERT_EQ(::mkdir((dir_ / ".qel").c_str(), 0755), 0);
  // A link to a good record elsewhere is not followed.
  qel::testing::WriteFile(dir_ / "elsewhere", EncodeEntryRecord(Version("1.0"), SampleEntries()));
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), EntryRecordPath(root).c_str()), 0);
  EXPECT_FALSE(LoadEntryRecord(root, Version("1.0")).has_value());
  ASSERT_EQ(::unlink(EntryRecordPath(root).c_str()), 0);
  ASSERT_EQ(::mkdir(EntryRecordPath(root).c_str(), 0755), 0);
  EXPECT_FALSE(LoadEntryRecord(root, Version("1.0")).has_value());
}

// Only a record that no one but the user reading it may have written may vouch for bytes that
// are then not hashed again.
TEST_F(EntryRecordTest, ARecordIsPrivateOnlyWhenNoOneElseMayWriteIt) {
  const std::string root = dir_.path().string();
  const std::string qel = root + "/.qel";
  const std::string entries = EntryRecordPath(root);
  struct Case {
    const char* what;
    std::function<void()> expose;
    bool is_private;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"as a download writes it", [] {}, true},
      {"the record writable by its group", [&] { ASSERT_EQ(::chmod(entries.c_str(), 0664), 0); },
       false},
      {"the record writable by anyone", [&] { ASSERT_EQ(::chmod(entries.c_str(), 0646), 0); },
       false},
      {"its directory writable by its group", [&] { ASSERT_EQ(::chmod(qel.c_str(), 0775), 0); },
       false},
      {"its directory writable by anyone", [&] { ASSERT_EQ(::chmod(qel.c_str(), 0757), 0); },
       false},
      {"the record another user's", [&] { ASSERT_EQ(::chown(entries.c_str(), 12345, 12345), 0); },
       false, true},
      {"its directory another user's", [&] { ASSERT_EQ(::chown(qel.c_str(), 12345, 12345), 0); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !IsRoot()) {
      continue;
    }
    std::filesystem::remove_all(qel);
    ASSERT_EQ(::mkdir(qel.c_str(), 0755), 0);
    ASSERT_TRUE(StoreEntryRecord(root, Version("1.0"), SampleEntries()));
    c.expose();
    auto loaded = LoadDownloadRecord(root, Version("1.0"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Private, c.is_private);
  }
}

// A link left at the temporary name is replaced, so nothing outside the directory is written.
TEST_F(EntryRecordTest, StoreDoesNotFollowALinkAtTheTemporaryName) {
  ASSERT_EQ(::mkdir((dir_ / ".qel").c_str(), 0755), 0);
  qel::testing::WriteFile(dir_ / "outside", "keep");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / ".qel/entries.tmp").c_str()), 0);
  ASSERT_TRUE(StoreEntryRecord(dir_.path().string(), Version("1.0"), SampleEntries()));
  EXPECT_EQ(qel::testing::ReadFile(dir_ / "outside"), "keep");
  EXPECT_TRUE(LoadEntryRecord(dir_.path().string(), Version("1.0")).has_value());
}

}  // namespace
}  // namespace qel::castore
