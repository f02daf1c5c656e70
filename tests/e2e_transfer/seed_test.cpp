// Downloads that take the chunks a directory already holds from it, with the real qel against a
// real qel-server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

#include "qel/castore/fs/entry_record.hpp"
#include "qel/manifest/manifest.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// The chunk identities of the GET requests among `lines`.
std::multiset<std::string> ChunkGets(const std::vector<AccessLine>& lines) {
  std::multiset<std::string> ids;
  for (const AccessLine& l : lines) {
    if (l.method == "GET" && l.path.starts_with("/chunk/")) {
      ids.insert(fs::path(l.path).stem().string());
    }
  }
  return ids;
}

// Files of a few chunks each, so that a change to one of them changes a few chunks only, owned
// by another user than the one who downloads (when the tests may give files away) and carrying
// an extended attribute or two (where the filesystem takes them): a download restores neither.
void MakeTree(const std::string& root, int variant) {
  fs::create_directories(root + "/data");
  for (int i = 0; i < 24; ++i) {
    WriteRandomFile(root + "/data/f" + std::to_string(i), 20'000 + 997 * i, i);
    SetMtime(root + "/data/f" + std::to_string(i), 1'600'000'000 + i, 5);
  }
  WriteRandomFile(root + "/big.bin", 700'000, 100);
  SetMtime(root + "/big.bin", 1'600'000'100);
  fs::create_directories(root + "/sub/empty");
  fs::create_symlink("../big.bin", root + "/sub/link");
  if (variant > 0) {
    WriteRandomFile(root + "/data/f7", 20'000 + 997 * 7, 1007);
    fs::remove(root + "/data/f20");
    WriteFile(root + "/data/new.txt", "new in this version\n");
  }
  ::setxattr((root + "/data/f3").c_str(), "user.origin", "builder", 7, 0);
  ::setxattr((root + "/sub").c_str(), "user.kind", "folder", 6, 0);
  if (::geteuid() == 0) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 12345, 12345), 0) << e.path();
    }
    ASSERT_EQ(::lchown(root.c_str(), 12345, 12345), 0);
  }
}

// Two versions of the tree pushed, and the chunks the second has and the first lacks.
class SeedTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    MakeTree(Path("work/v1"), 0);
    Push("v1", "0.0.1");
    const std::set<std::string> first = StoredChunks();
    MakeTree(Path("work/v2"), 1);
    Push("v2", "0.0.2");
    for (const std::string& id : StoredChunks()) {
      if (!first.contains(id)) {
        new_in_v2_.insert(id);
      }
    }
    ASSERT_FALSE(new_in_v2_.empty());
    ASSERT_LT(new_in_v2_.size(), first.size());
    const size_t mark = Mark();
    ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.2", "-d", "fresh2"}).status, 0);
    fresh_v2_ = DescribeTree(Path("work/fresh2"));
    const std::multiset<std::string> v2 = ChunkGets(RequestsSince(mark));
    for (const std::string& id : first) {
      if (!v2.contains(id)) {
        v1_only_.insert(id);
      }
    }
    ASSERT_FALSE(v1_only_.empty());
  }

  // Clones version 0.0.1 into `dir` (relative to the working directory).
  void CloneV1(const std::string& dir) {
    Outcome r = Qel({"clone", "x.y.z", "0.0.1", "-d", dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  std::set<std::string> new_in_v2_;
  std::set<std::string> v1_only_;
  std::map<std::string, Entry> fresh_v2_;
};

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(SeedTest, PullOfAnUntouchedDirectoryFetchesOnlyTheNewChunks) {
  CloneV1("dir");
  const ino_t same = InodeOf(Path("work/dir/data/f0"));
  const ino_t changed = InodeOf(Path("work/dir/data/f7"));
  const size_t mark = Mark();
  Outcome r = Qel({"pull"}, {.cwd = Path("work/dir")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "x.y.z:0.0.2@prod\n");
  EXPECT_EQ(r.err, "");
  const std::multiset<std::string> gets = ChunkGets(RequestsSince(mark));
  EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()), new_in_v2_);
  EXPECT_EQ(gets.size(), new_in_v2_.size());

  // Files the new version lacks stay, as after any pull; all else is what a fresh clone holds.
  std::map<std::string, Entry> expected = fresh_v2_;
  expected["data/f20"] = DescribeTree(Path("work/v1"))["data/f20"];
  EXPECT_EQ(DescribeTree(Path("work/dir")), expected);
  EXPECT_EQ(manifest::LoadManifest(Path("work/dir"))->Version, "0.0.2");
  // A file the new version has as the directory held it is left as it was; a changed one is
  // written anew.
  EXPECT_EQ(InodeOf(Path("work/dir/data/f0")), same);
  EXPECT_NE(InodeOf(Path("work/dir/data/f7")), changed);
}

TEST_F(SeedTest, ResetBackTakesTheOldChunksFromTheDirectory) {
  CloneV1("dir");
  ASSERT_EQ(Qel({"pull"}, {.cwd = Path("work/dir")}).status, 0);
  const size_t mark = Mark();
  Outcome r = Qel({"reset", "0.0.1", "-d", "dir", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::multiset<std::string> gets = ChunkGets(RequestsSince(mark));
  EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()), v1_only_);
  EXPECT_EQ(gets.size(), v1_only_.size());
  // The verbose line counts what the service sent.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(
      r.out, counts,
      std::regex(
          R"(chunks: (\d+) \(\d+ bytes\) taken from the directory, (\d+) \(\d+ bytes\) downloaded)")))
      << r.out;
  EXPECT_EQ(counts[2].str(), std::to_string(gets.size()));
  EXPECT_NE(counts[1].str(), "0");

  std::map<std::string, Entry> expected = DescribeTree(Path("work/v1"));
  expected["data/new.txt"] = fresh_v2_["data/new.txt"];
  EXPECT_EQ(DescribeTree(Path("work/dir")), expected);
}

// Whatever happened to the directory since its download, the pull ends as a fresh clone would,
// plus a file of its own, which stays.
TEST_F(SeedTest, LocalDamageEndsAsAFreshCloneWould) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> damage;
  };
  const Case cases[] = {
      {"a file edited, its time put back",
       [](const std::string& d) {
         WriteRandomFile(d + "/data/f3", 20'000 + 997 * 3, 555);
         SetMtime(d + "/data/f3", 1'600'000'003, 5);
       }},
      {"a file truncated", [](const std::string& d) { fs::resize_file(d + "/big.bin", 1000); }},
      {"a file deleted", [](const std::string& d) { fs::remove(d + "/data/f5"); }},
      {"a file made unreadable",
       [](const std::string& d) { fs::permissions(d + "/data/f6", fs::perms::none); }},
      {"a directory where a file was",
       [](const std::string& d) {
         fs::remove(d + "/data/f8");
         WriteFile(d + "/data/f8/inside", "x");
       }},
      {"a symlink where a file was",
       [](const std::string& d) {
         fs::remove(d + "/data/f9");
         fs::create_symlink("f10", d + "/data/f9");
       }},
      {"a named pipe where a file was",
       [](const std::string& d) {
         fs::remove(d + "/data/f11");
         ASSERT_EQ(::mkfifo((d + "/data/f11").c_str(), 0644), 0);
       }},
      {"the entry record damaged",
       [](const std::string& d) {
         std::string record = ReadFile(d + "/.qel/entries");
         record[record.size() / 2] ^= 1;
         WriteFile(d + "/.qel/entries", record);
       }},
      {"the entry record gone", [](const std::string& d) { fs::remove(d + "/.qel/entries"); }},
  };
  std::map<std::string, Entry> expected = fresh_v2_;
  expected["data/f20"] = DescribeTree(Path("work/v1"))["data/f20"];
  expected["extra.txt"] = Entry{.type = 'f', .mode = 0644, .content = "mine\n"};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "damaged" + std::to_string(n++);
    CloneV1(name);
    const std::string dir = Path("work/" + name);
    c.damage(dir);
    WriteFile(dir + "/extra.txt", "mine\n");
    ::chmod((dir + "/extra.txt").c_str(), 0644);
    SetMtime(dir + "/extra.txt", 1'500'000'000);
    expected["extra.txt"].mtime_ns = 1'500'000'000'000'000'000;
    Outcome r = Qel({"pull"}, {.cwd = dir});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "x.y.z:0.0.2@prod\n");
    EXPECT_EQ(DescribeTree(dir), expected);
  }
}

// Any directory holding a similar tree serves a fresh clone the same way: one a download left,
// or the very tree that was pushed.
TEST_F(SeedTest, CloneSeededFromASiblingFetchesOnlyTheNewChunks) {
  CloneV1("sibling");
  struct Case {
    const char* seed;
  };
  const Case cases[] = {{"sibling"}, {"v1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string target = "seeded" + std::to_string(n++);
    const size_t mark = Mark();
    Outcome r = Qel({"clone", "x.y.z", "0.0.2", "-d", target, "--seed", c.seed});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "x.y.z:0.0.2@prod\n");
    const std::multiset<std::string> gets = ChunkGets(RequestsSince(mark));
    EXPECT_EQ(std::set<std::string>(gets.begin(), gets.end()), new_in_v2_);
    EXPECT_EQ(DescribeTree(Path("work/" + target)), fresh_v2_);
  }
}

TEST_F(SeedTest, NoSeedFetchesEveryChunk) {
  const size_t before_fresh = Mark();
  ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.2", "-d", "again"}).status, 0);
  const std::multiset<std::string> all = ChunkGets(RequestsSince(before_fresh));
  ASSERT_GT(all.size(), new_in_v2_.size());

  CloneV1("dir");
  size_t mark = Mark();
  Outcome pull = Qel({"pull", "--no-seed"}, {.cwd = Path("work/dir")});
  ASSERT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_EQ(ChunkGets(RequestsSince(mark)), all);

  mark = Mark();
  Outcome clone = Qel({"clone", "x.y.z", "0.0.2", "-d", "unseeded", "--seed", "dir", "--no-seed"});
  ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
  EXPECT_EQ(ChunkGets(RequestsSince(mark)), all);
  EXPECT_EQ(DescribeTree(Path("work/unseeded")), fresh_v2_);
}

// The chunks a pull needs from the service are missing: it fails after seeding, and the
// directory still names, and records, the version it held.
TEST_F(SeedTest, AFailedPullLeavesTheOldManifestAndRecord) {
  CloneV1("dir");
  const std::string manifest_before = ReadFile(Path("work/dir/.qel/manifest.json"));
  WithObjectStore([&](qel::server::ObjectStore& store) {
    std::vector<std::string> victims;
    auto listed = store.List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
      if (new_in_v2_.contains(fs::path(name).stem().string())) {
        victims.emplace_back(name);
      }
      return Result<void>();
    });
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(victims.empty());
    for (const std::string& v : victims) {
      ASSERT_TRUE(store.Remove(v).has_value());
    }
  });
  Outcome r = Qel({"pull"}, {.cwd = Path("work/dir")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("missing from store"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(Path("work/dir/.qel/manifest.json")), manifest_before);
  auto m = manifest::LoadManifest(Path("work/dir"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, "0.0.1");
  EXPECT_TRUE(castore::LoadEntryRecord(Path("work/dir"), *m).has_value());
  // Nothing of the download is left in .qel but what was there (and the mark of a download
  // that did not finish, once it had begun to write).
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Path("work/dir/.qel"))) {
    names.insert(e.path().filename().string());
  }
  names.erase("incomplete");
  EXPECT_EQ(names, (std::set<std::string>{"entries", "manifest.json"}));
}

// The download records the version's entries as archived: owners and attributes included,
// though the files it wrote have neither.
TEST_F(SeedTest, TheRecordKeepsWhatTheDownloadDoesNotRestore) {
  CloneV1("dir");
  auto m = manifest::LoadManifest(Path("work/dir"));
  ASSERT_TRUE(m.has_value());
  auto record = castore::LoadEntryRecord(Path("work/dir"), *m);
  ASSERT_TRUE(record.has_value());
  std::map<std::string, castore::RecordedEntry> by_name;
  for (const castore::RecordedEntry& e : *record) {
    by_name[e.Name] = e;
  }
  ASSERT_TRUE(by_name.contains("data/f3"));
  ASSERT_TRUE(by_name.contains("sub/link"));
  EXPECT_EQ(by_name["sub/link"].Target, "../big.bin");
  EXPECT_EQ(by_name["big.bin"].Size, 700'000u);
  if (::geteuid() == 0) {
    EXPECT_EQ(by_name["data/f3"].UID, 12345);
    EXPECT_EQ(by_name["data/f3"].GID, 12345);
    struct stat st {};
    ASSERT_EQ(::lstat(Path("work/dir/data/f3").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  char value[16];
  if (::getxattr(Path("work/v1/data/f3").c_str(), "user.origin", value, sizeof value) > 0) {
    ASSERT_TRUE(by_name["data/f3"].Xattrs.has_value());
    EXPECT_EQ(by_name["data/f3"].Xattrs->at("user.origin"), "builder");
  }
}

// A tree holding the same contents several times: a fresh clone asks for each chunk once.
TEST_F(TransferTest, CloneFetchesARepeatedChunkOnce) {
  fs::create_directories(Path("work/src/c"));
  for (const char* name : {"a.bin", "b.bin", "c/d.bin"}) {
    WriteRandomFile(Path("work/src/") + name, 600'000, 42);
  }
  Push("src", "0.0.1");
  const size_t mark = Mark();
  Outcome r = Qel({"clone", "x.y.z", "-d", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::multiset<std::string> gets = ChunkGets(RequestsSince(mark));
  EXPECT_EQ(gets.size(), std::set<std::string>(gets.begin(), gets.end()).size());
  EXPECT_EQ(gets.size(), StoredChunks().size());
  EXPECT_EQ(DescribeTree(Path("work/out")), DescribeTree(Path("work/src")));
}

}  // namespace
}  // namespace qel::e2e
