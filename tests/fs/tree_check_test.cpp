/*
 * Checks the comparison of an unpacked tree with the version it came from, and the clean-up of
 * what does not belong to it. The first three tests are tables over pure functions: which aspects
 * of a node differ, how a difference is printed, and how paths are ordered. The mirror tests work
 * on a real directory, where ExtraEntries finds the surplus paths and RemoveEntries takes such a
 * list and deletes them.
 */
#include "qel/castore/fs/tree_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "qel/castore/fs/mirror.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::TempDirTest;
using qel::testing::WriteFile;

// The node's type lies in the mode bits, and a mode without type bits is a regular file. The name
// is the same for all nodes, so it plays no part in the comparisons.
TreeNode Node(uint32_t mode, int64_t mtime_s, uint64_t size = 0, std::string target = "") {
  TreeNode n;
  n.Name = "n";
  n.Mode = NodeMode(mode);
  n.MTime = TimeFromUnix(mtime_s, 0);
  n.Size = size;
  n.Target = std::move(target);
  return n;
}

TEST(CompareNodesTest, JudgesWhatADownloadRestores) {
  constexpr uint32_t kDir = NodeMode::kDir;
  constexpr uint32_t kLink = NodeMode::kSymlink;
  constexpr uint32_t kBlock = NodeMode::kDevice;
  // A character device carries the device bit as well, so telling it from a block device takes
  // both bits.
  constexpr uint32_t kChar = NodeMode::kDevice | NodeMode::kCharDevice;
  TreeNode dev = Node(kBlock | 0600, 10);
  dev.Major = 8;
  dev.Minor = 1;
  TreeNode other_dev = dev;
  other_dev.Minor = 2;
  struct Case {
    const char* name;
    TreeNode version;
    TreeNode local;
    unsigned want;
  };
  // A different type hides other differences: the file in place of a directory also differs in
  // mode, time and size, yet only kDiffType is wanted. A version time of 0 waives mode and time
  // for a file but not its length.
  const Case cases[] = {
      {"equal files", Node(0644, 10, 5), Node(0644, 10, 5), 0},
      {"file length", Node(0644, 10, 5), Node(0644, 10, 6), kDiffContent},
      {"file mode", Node(0644, 10, 5), Node(0600, 10, 5), kDiffMode},
      {"setuid bit", Node(NodeMode::kSetuid | 0755, 10, 5), Node(0755, 10, 5), kDiffMode},
      {"file time", Node(0644, 10, 5), Node(0644, 11, 5), kDiffMTime},
      {"all at once", Node(0644, 10, 5), Node(0600, 11, 6), kDiffContent | kDiffMode | kDiffMTime},
      {"epoch file: neither mode nor time", Node(0755, 0, 5), Node(0644, 99, 5), 0},
      {"epoch file: still its length", Node(0755, 0, 5), Node(0644, 99, 4), kDiffContent},
      {"directory mode", Node(kDir | 0750, 10), Node(kDir | 0755, 10), kDiffMode},
      {"directory time is not compared", Node(kDir | 0750, 10), Node(kDir | 0750, 99), 0},
      {"link target", Node(kLink | 0777, 10, 0, "a"), Node(kLink | 0777, 10, 0, "b"), kDiffTarget},
      {"link mode and time are not compared", Node(kLink | 0777, 10, 0, "a"),
       Node(kLink | 0755, 99, 0, "a"), 0},
      {"file where a directory was", Node(kDir | 0755, 10), Node(0600, 11, 3), kDiffType},
      {"link where a file was", Node(0644, 10, 1, ""), Node(kLink | 0777, 10, 0, "x"), kDiffType},
      {"device numbers", dev, other_dev, kDiffDevice},
      {"character device where a block device was", dev, Node(kChar | 0600, 10), kDiffType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version goes first. The epoch cases put the zero time on that side, so swapping the
    // arguments would change their meaning.
    EXPECT_EQ(CompareNodes(c.version, c.local), c.want);
  }
}

TEST(DifferenceLineTest, NamesPathAndAspectsInAFixedOrder) {
  struct Case {
    Difference d;
    std::string want;
  };
  // The flags are combined as mtime, content, mode but must print as content, mode, mtime. A
  // newline in a name is escaped and the name quoted, which keeps a difference on one line, while
  // a plain space needs no quotes.
  const Case cases[] = {
      {{Difference::Kind::Missing, "bin/tool", 0}, "missing bin/tool"},
      {{Difference::Kind::Extra, "new dir", 0}, "extra new dir"},
      {{Difference::Kind::Changed, "a", kDiffMTime | kDiffContent | kDiffMode},
       "changed a (content, mode, mtime)"},
      {{Difference::Kind::Changed, "l", kDiffTarget}, "changed l (link target)"},
      {{Difference::Kind::Changed, "d", kDiffType}, "changed d (type)"},
      {{Difference::Kind::Changed, "dev", kDiffDevice}, "changed dev (device)"},
      {{Difference::Kind::Missing, "two\nlines", 0}, "missing 'two\\nlines'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DifferenceLine(c.d), c.want);
  }
}

TEST(WalkOrderLessTest, ComparesElementByElement) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Comparing whole strings would put "a.txt" before "a/b", since '.' (0x2e) sorts below '/'
  // (0x2f). By elements, "a" is a prefix of "a.txt" and comes first, so a directory's contents
  // stay ahead of its next sibling.
  const Case cases[] = {
      {".", "a", true},        {"a", ".", false},    {".", ".", false},    {"B", "a", true},
      {"a", "a", false},       {"a", "a/b", true},   {"a/b", "a", false},  {"a/b", "a.txt", true},
      {"a.txt", "a/b", false}, {"a/z/z", "b", true}, {"x/a", "x/b", true}, {"x/b/c", "x/ba", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(WalkOrderLess(c.a, c.b), c.less);
  }
}

class MirrorTest : public TempDirTest {
 protected:
  // Files of the version, a user's additions, the directory's own record, and a link that
  // leads outside the tree.
  void SetUp() override {
    root_ = dir_ / "tree";
    WriteFile(root_ + "/keep/f", "f\n");
    WriteFile(root_ + "/keep/added", "added\n");
    WriteFile(root_ + "/extra-dir/sub/x", "x\n");
    WriteFile(root_ + "/.qel/manifest.json", "{}\n");
    WriteFile(dir_ / "outside/precious", "precious\n");
    // Its target holds a file that must survive, so any code that follows the link when listing or
    // deleting is caught.
    fs::create_symlink(dir_ / "outside", root_ + "/link");
  }
  std::string root_;
  // Directories are listed as well as files, and "." stands for the root itself.
  const std::unordered_set<std::string> version_ = {".", "keep", "keep/f"};
};

TEST_F(MirrorTest, ExtraEntriesListsTheTopmostOfWhatTheVersionLacks) {
  auto extra = ExtraEntries(root_, version_, ".qel");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  // "extra-dir" stands for all beneath it, so "extra-dir/sub/x" is not listed. "keep/added"
  // appears by itself because its parent belongs to the version, and ".qel" is left out because
  // its name was passed in.
  EXPECT_EQ(*extra, (std::vector<std::string>{"extra-dir", "keep/added", "link"}));
}

TEST_F(MirrorTest, RemoveEntriesKeepsTheRecordLinkTargetsAndDirectoryTimes) {
  // Access time first, then modification time. They are set after the fixture has filled "keep",
  // as creating files there would have updated them.
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/keep").c_str(), times, 0), 0);
  // Deleting "keep/added" makes the system update the modification time of "keep", so the old
  // value has to be put back for the last check to hold.
  auto removed = RemoveEntries(root_, {"extra-dir", "keep/added", "link"});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();

  // The same listing that found the three entries must now come back empty.
  auto left = ExtraEntries(root_, version_, ".qel");
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(ReadFile(root_ + "/keep/f"), "f\n");
  EXPECT_EQ(ReadFile(root_ + "/.qel/manifest.json"), "{}\n");
  // Only the link itself may go, not what it points to.
  EXPECT_EQ(ReadFile(dir_ / "outside/precious"), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
}

}  // namespace
}  // namespace qel::castore
