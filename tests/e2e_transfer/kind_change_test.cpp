// pull and reset between versions where a path changes kind, with the real qel against a real
// qel-server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::WriteFile;

// Version 0.0.1 holds a directory d, a link l, a file f and a directory e; 0.0.2 turns d into a
// link, l and f into directories and e into a file, and adds a directory n.
class KindChangeTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    const std::string v1 = Path("work/v1");
    WriteFile(v1 + "/t", "target\n");
    WriteFile(v1 + "/d/inside", "of d\n");
    fs::create_symlink("t", v1 + "/l");
    WriteFile(v1 + "/f", "a file\n");
    WriteFile(v1 + "/e/inside", "of e\n");
    Push("v1", "0.0.1");
    const std::string v2 = Path("work/v2");
    WriteFile(v2 + "/t", "target\n");
    fs::create_symlink("t", v2 + "/d");
    WriteFile(v2 + "/l/x", "in l\n");
    WriteFile(v2 + "/f/y", "in f\n");
    WriteFile(v2 + "/e", "now a file\n");
    WriteFile(v2 + "/n/z", "in n\n");
    Push("v2", "0.0.2");
    for (const std::string version : {"0.0.1", "0.0.2"}) {
      ASSERT_EQ(Qel({"clone", "x.y.z", version, "-d", "fresh-" + version}).status, 0);
      fresh_[version] = DescribeTree(Path("work/fresh-" + version));
    }
  }

  std::map<std::string, std::map<std::string, Entry>> fresh_;
};

TEST_F(KindChangeTest, PullAndResetReplaceWhatThePreviousVersionPutThere) {
  struct Case {
    std::string name;
    std::string from;                                    // the version cloned first
    std::function<void(const std::string& dir)> change;  // what the user did to it (may be null)
    std::vector<std::string> args;                       // run in the clone
    // Empty: the command ends as a fresh clone of `to`. Else the whole message of its failure,
    // "DIR" standing for the clone's path; nothing is removed then.
    std::string error;
    std::string to;
    std::string named = {};  // the path the failure names, relative to the clone
    // Entries of the version held before that the version brought do not replace: a download
    // keeps them, unless with --delete.
    std::vector<std::string> left = {};
  };
  const std::string hint = " (--delete replaces it)";
  const Case cases[] = {
      {"pull, each kind to another", "0.0.1", nullptr, {"pull"}, "", "0.0.2"},
      {"reset, each kind back",
       "0.0.2",
       nullptr,
       {"reset", "0.0.1"},
       "",
       "0.0.1",
       "",
       {"n", "n/z"}},
      {"a user's file in a directory that becomes a link",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/d/mine", "mine\n"); },
       {"pull"},
       "cannot replace DIR/d by a symbolic link: DIR/d/mine is not what the previous version put "
       "there" +
           hint,
       "",
       "d"},
      {"the same with --delete",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/d/mine", "mine\n"); },
       {"pull", "--delete"},
       "",
       "0.0.2"},
      {"a user's file where a directory comes",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/n", "mine\n"); },
       {"pull"},
       "cannot replace DIR/n by a directory: DIR/n is not what the previous version put there" +
           hint,
       "",
       "n"},
      {"the version's file changed where a directory comes",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/f", "changed by its user\n"); },
       {"pull"},
       "cannot replace DIR/f by a directory: DIR/f is not what the previous version put there" +
           hint,
       "",
       "f"},
      {"the same with --delete",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/f", "changed by its user\n"); },
       {"pull", "--delete"},
       "",
       "0.0.2"},
      {"the version's link pointed elsewhere where a directory comes",
       "0.0.1",
       [](const std::string& d) {
         fs::remove(d + "/l");
         fs::create_symlink("/etc", d + "/l");
       },
       {"pull"},
       "cannot replace DIR/l by a directory: DIR/l is not what the previous version put there" +
           hint,
       "",
       "l"},
      {"a user's directory in a directory that becomes a link, on reset",
       "0.0.2",
       [](const std::string& d) { WriteFile(d + "/l/sub/mine", "mine\n"); },
       {"reset", "0.0.1"},
       "cannot replace DIR/l by a symbolic link: DIR/l/sub is not what the previous version put "
       "there" +
           hint,
       "",
       "l"},
      {"the same with --delete",
       "0.0.2",
       [](const std::string& d) { WriteFile(d + "/l/sub/mine", "mine\n"); },
       {"reset", "0.0.1", "--delete"},
       "",
       "0.0.1"},
      {"without an entry record",
       "0.0.1",
       [](const std::string& d) { fs::remove(d + "/.qel/entries"); },
       {"pull"},
       "cannot replace DIR/d by a symbolic link: no entry record shows what the previous version "
       "put at DIR/d" +
           hint,
       "",
       "d"},
      {"without an entry record, with --delete",
       "0.0.1",
       [](const std::string& d) { fs::remove(d + "/.qel/entries"); },
       {"pull", "--delete"},
       "",
       "0.0.2"},
      // A file of the version replaces whatever has its name, a directory with all it holds.
      {"a user's file in a directory that becomes a file",
       "0.0.1",
       [](const std::string& d) { WriteFile(d + "/e/mine", "mine\n"); },
       {"pull"},
       "",
       "0.0.2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(n++);
    const std::string dir = Path("work/" + name);
    ASSERT_EQ(Qel({"clone", "x.y.z", c.from, "-d", name}).status, 0);
    if (c.change) {
      c.change(dir);
    }
    const std::map<std::string, Entry> before = DescribeTree(dir);

    Outcome r = Qel(c.args, {.cwd = dir});
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "x.y.z:" + c.to + "@prod\n");
      std::map<std::string, Entry> expected = fresh_[c.to];
      for (const std::string& path : c.left) {
        expected[path] = fresh_[c.from][path];
      }
      EXPECT_EQ(DescribeTree(dir), expected);
      EXPECT_FALSE(fs::exists(dir + "/.qel/incomplete"));
      continue;
    }
    std::string message = c.error;
    for (size_t at; (at = message.find("DIR")) != std::string::npos;) {
      message.replace(at, 3, dir);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failure(c.args[0], message));
    // Nothing the user made or changed is gone, nor anything at or below the path named.
    const std::map<std::string, Entry> after = DescribeTree(dir);
    const std::map<std::string, Entry>& held = fresh_[c.from];
    for (const auto& [path, entry] : before) {
      const bool users = !held.contains(path) || held.at(path) != entry;
      const bool named = path == c.named || path.starts_with(c.named + "/");
      if (users || named) {
        auto it = after.find(path);
        EXPECT_TRUE(it != after.end() && it->second == entry) << path << " was not kept";
      }
    }
  }
}

}  // namespace
}  // namespace qel::e2e
