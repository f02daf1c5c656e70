// Mirror mode of pull and reset (--delete, --dry-run) with the real qel against a real
// qel-server on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crafted.hpp"
#include "fixture.hpp"
#include "tree.hpp"

#include "qel/manifest/manifest.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::WriteFile;

// Entries a user added to a fetched directory: a file, and a directory with contents.
void AddLocalExtras(const std::string& dir) {
  WriteFile(dir + "/local.txt", "mine\n");
  WriteFile(dir + "/localdir/sub/f", "f\n");
  WriteFile(dir + "/data/local-in-data", "d\n");
}

std::string HeldVersion(const std::string& dir) {
  auto m = manifest::LoadManifest(dir);
  EXPECT_TRUE(m.has_value());
  return m ? m->Version : "";
}

class MirrorTest : public TransferTest {
 protected:
  // Version 0.0.1 is the sample tree with "only-in-v1"; 0.0.2 another variant with
  // "only-in-v2". `dir` holds 0.0.1 plus the local extras.
  void TwoVersionsAndAClone(const std::string& dir) {
    MakeSampleTree(Path("work/v1"), 1);
    WriteFile(Path("work/v1/only-in-v1"), "one\n");
    Push("v1", "0.0.1");
    MakeSampleTree(Path("work/v2"), 2);
    WriteFile(Path("work/v2/only-in-v2"), "two\n");
    Push("v2", "0.0.2");
    ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-d", dir}).status, 0);
    AddLocalExtras(Path("work/" + dir));
  }
};

TEST_F(MirrorTest, DeleteRemovesWhatTheVersionLacksAndKeepsQel) {
  TwoVersionsAndAClone("dir");
  const std::string dir = Path("work/dir");

  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string tree;  // the source tree the directory must equal afterwards
  };
  const Step steps[] = {
      {"pull to a newer version", {"pull", "--delete"}, "x.y.z:0.0.2@prod\n", "v2"},
      {"reset back", {"reset", "0.0.1", "--delete"}, "x.y.z:0.0.1@prod\n", "v1"},
      {"reset to the version held",
       {"reset", "0.0.1", "--delete"},
       "x.y.z:0.0.1@prod (cached)\n",
       "v1"},
      {"pull again to the newer version", {"pull", "--delete"}, "x.y.z:0.0.2@prod\n", "v2"},
      {"pull cached", {"pull", "--delete"}, "x.y.z:0.0.2@prod (cached)\n", "v2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    AddLocalExtras(dir);
    Outcome r = Qel(s.args, {.cwd = dir});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(DescribeTree(dir), DescribeTree(Path("work/" + s.tree)));
    EXPECT_TRUE(fs::is_regular_file(dir + "/.qel/manifest.json"));
  }
}

TEST_F(MirrorTest, RemovedNamesAreOnTheVerboseLog) {
  TwoVersionsAndAClone("dir");
  Outcome r = Qel({"--verbose", "reset", "0.0.1", "--delete"}, {.cwd = Path("work/dir")});
  EXPECT_EQ(r.status, 0) << r.out;
  // The directory held the version: it is said first, then what was removed from it.
  const size_t cached = r.out.find("\nx.y.z:0.0.1@prod (cached)\n");
  const size_t removed =
      r.out.find("[V] removed data/local-in-data\n[V] removed local.txt\n[V] removed localdir\n");
  ASSERT_NE(cached, std::string::npos) << r.out;
  ASSERT_NE(removed, std::string::npos) << r.out;
  EXPECT_LT(cached, removed) << r.out;
}

TEST_F(MirrorTest, DryRunListsAndChangesNothing) {
  TwoVersionsAndAClone("dir");
  const std::string dir = Path("work/dir");
  const auto before = DescribeTree(dir);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"pull to a newer version",
       {"pull", "--delete", "--dry-run"},
       "would remove data/local-in-data\nwould remove local.txt\nwould remove localdir\n"
       "would remove only-in-v1\n"},
      {"reset to the version held",
       {"reset", "0.0.1", "--delete", "--dry-run"},
       "would remove data/local-in-data\nwould remove local.txt\nwould remove localdir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Qel(c.args, {.cwd = dir});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(DescribeTree(dir), before);
    EXPECT_EQ(HeldVersion(dir), "0.0.1");
  }
}

// The names mirror mode keeps come from the entry record only when it describes the stream of its
// own chunks: one rewritten to leave an entry of the version out would have that entry removed.
TEST_F(MirrorTest, ARecordRewrittenToLeaveAnEntryOutRemovesNothingOfTheVersion) {
  TwoVersionsAndAClone("dir");
  const std::string dir = Path("work/dir");
  ASSERT_EQ(Qel({"pull", "--delete"}, {.cwd = dir}).status, 0);
  castore::DownloadRecord record = RecordOf(dir);
  std::erase_if(record.Entries,
                [](const castore::RecordedEntry& e) { return e.Name == "only-in-v2"; });
  WriteRecord(dir, record);
  AddLocalExtras(dir);

  Outcome r = Qel({"pull", "--delete"}, {.cwd = dir});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "x.y.z:0.0.2@prod (cached)\n");
  EXPECT_EQ(DescribeTree(dir), DescribeTree(Path("work/v2")));
}

TEST_F(MirrorTest, DryRunWithoutDeleteIsRefused) {
  TwoVersionsAndAClone("dir");
  const std::string dir = Path("work/dir");
  const auto before = DescribeTree(dir);
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"pull", {"pull", "--dry-run"}},
      {"reset", {"reset", "0.0.2", "--dry-run"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const size_t mark = Mark();
    Outcome r = Qel(c.args, {.cwd = dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failure(c.command, "--dry-run is meaningful only with --delete"));
    EXPECT_EQ(Count(RequestsSince(mark), "GET", "/index/"), 0u);
    EXPECT_EQ(DescribeTree(dir), before);
  }
}

TEST_F(MirrorTest, AFailedDownloadRemovesNothing) {
  TwoVersionsAndAClone("dir");
  // Version 0.0.3 carries bytes the directory has nowhere, and its chunks are then lost.
  MakeSampleTree(Path("work/v3"), 3);
  WriteRandomFile(Path("work/v3/random.bin"), 300 * 1024, 7);
  Push("v3", "0.0.3");
  WithObjectStore([&](qel::server::ObjectStore& store) {
    std::vector<std::string> chunks;
    auto listed = store.List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
      chunks.emplace_back(name);
      return Result<void>();
    });
    ASSERT_TRUE(listed.has_value());
    for (const std::string& name : chunks) {
      ASSERT_TRUE(store.Remove(name).has_value());
    }
  });
  const std::string dir = Path("work/dir");
  const auto before = DescribeTree(dir);
  Outcome r = Qel({"pull", "--delete"}, {.cwd = dir});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.starts_with("[E] object ")) << r.out;
  const auto after = DescribeTree(dir);
  for (const char* kept : {"local.txt", "localdir/sub/f", "data/local-in-data", "only-in-v1"}) {
    EXPECT_TRUE(after.contains(kept)) << kept;
  }
  EXPECT_EQ(HeldVersion(dir), "0.0.1");
}

}  // namespace
}  // namespace qel::e2e
