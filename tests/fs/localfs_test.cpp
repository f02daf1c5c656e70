/*
 * Checks the directory reader made by NewLocalFS, along with the path functions and the device
 * number packing. Tests build a tree in a temporary directory and pull nodes with Next, directly
 * or through WalkAll, until it returns an empty optional or an error. A walker thread runs ahead
 * of the caller, so later tests check that stopping, replacing or destroying a reader ends it.
 * Injected attribute faults are program-wide and are cleared right after the call they are meant
 * for. Tests that need user attributes, root or a mount skip themselves where these are not
 * available.
 */
#include "qel/castore/fs/localfs.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/base/core/io.hpp"
#include "qel/castore/fs/filesystem.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using LocalFSTest = qel::testing::TempDirTest;

// Every node the reader yields, with the contents of regular files read and closed.
struct Walked {
  File file;
  std::string contents;
};

// Drains the reader. An error fails the test and returns the nodes seen so far, so callers check
// the count before they index.
std::vector<Walked> WalkAll(LocalFS& fs) {
  std::vector<Walked> out;
  for (;;) {
    auto next = fs.Next();
    if (!next) {
      ADD_FAILURE() << "Next: " << next.error().message();
      return out;
    }
    if (!*next) {
      return out;
    }
    Walked w{std::move(**next), {}};
    // Data is null for a node without open contents, such as a directory, link or pipe.
    if (w.file.Data) {
      auto bytes = ReadAll(*w.file.Data);
      EXPECT_TRUE(bytes.has_value());
      if (bytes) {
        w.contents.assign(bytes->begin(), bytes->end());
      }
      // Closed as soon as it is read, so a long walk does not pile up open files.
      auto closed = w.file.Close();
      EXPECT_TRUE(closed.has_value()) << closed.error().message();
    }
    out.push_back(std::move(w));
  }
}

// The functions work on text alone; none of these paths has to exist.
TEST(PathTest, LexicalRules) {
  struct Case {
    std::string in, clean, base, dir;
  };
  // A trailing slash ends the directory part but is ignored for the base, so "a/b/" has base "b"
  // and directory "a/b". The base is taken before cleaning: "a/.." cleans to "." but its base is
  // "..".
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", "a", "."},
      {"/a", "/a", "a", "/"},
      {"a/b/", "a/b", "b", "a/b"},
      {"//a//b//", "/a/b", "b", "/a/b"},
      {"a/./b/../c", "a/c", "c", "a/b/.."},
      {"../../x", "../../x", "x", "../.."},
      {"/../x", "/x", "x", "/.."},
      {"a/..", ".", "..", "a"},
      {"./", ".", ".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(BaseName(c.in), c.base);
    // The `dir` column holds the directory part as cut from the input, and is cleaned here. For
    // "a/./b/../c" it is "a/b/..", which cleans to "a".
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir));
  }
  // Joining cleans the result and ignores empty parts. Two empty parts give an empty string, not
  // the "." that CleanPath gives for one.
  EXPECT_EQ(JoinPath("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(JoinPath("/r", "."), "/r");
  EXPECT_EQ(JoinPath(".", "a"), "a");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST_F(LocalFSTest, WalksDepthFirstInByteOrderWithoutFollowingLinks) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/a", "lower", 0640);
  MakeFile(root + "/B", "", 0600);
  MakeDir(root + "/d", 0750);
  MakeFile(root + "/d/x", "inside", 0644);
  MakeDir(root + "/d/e", 0700);
  MakeSymlink("d", root + "/link");
  MakeFile(root + "/z", "last", 0644);
  // The walk must not enter the linked directory: its contents would appear twice.
  LocalFS fs = NewLocalFS(root + "/", {});
  auto walked = WalkAll(fs);

  struct Want {
    std::string path, name;
    bool dir, regular, symlink;
    uint32_t perm;
    std::string contents, target;
  };
  // A directory comes before its children, and siblings are sorted by byte value, so "B" precedes
  // "a". The paths show no trace of the slash added to the root above. The root's 0700 is the mode
  // the temporary directory comes with, as this test does not set it.
  const Want want[] = {
      {root, dir_.path().filename().string(), true, false, false, 0700, "", ""},
      {root + "/B", "B", false, true, false, 0600, "", ""},
      {root + "/a", "a", false, true, false, 0640, "lower", ""},
      {root + "/d", "d", true, false, false, 0750, "", ""},
      {root + "/d/e", "e", true, false, false, 0700, "", ""},
      {root + "/d/x", "x", false, true, false, 0644, "inside", ""},
      {root + "/link", "link", false, false, true, 0777, "", "d"},
      {root + "/z", "z", false, true, false, 0644, "last", ""},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(walked.size(), std::size(want));
  for (size_t i = 0; i < walked.size(); ++i) {
    const File& f = walked[i].file;
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(f.Path, want[i].path);
    EXPECT_EQ(f.Name, want[i].name);
    EXPECT_EQ(f.IsDir(), want[i].dir);
    EXPECT_EQ(f.IsRegular(), want[i].regular);
    EXPECT_EQ(f.IsSymlink(), want[i].symlink);
    EXPECT_EQ(f.Mode.Perm(), want[i].perm);
    EXPECT_EQ(walked[i].contents, want[i].contents);
    EXPECT_EQ(f.LinkTarget, want[i].target);
    if (f.IsRegular()) {
      // Size is reported by the reader separately from Data, so it is compared with the bytes the
      // file was created with.
      EXPECT_EQ(f.Size, want[i].contents.size());
    }
    EXPECT_EQ(f.Uid, static_cast<int64_t>(::getuid()));
  }
  // The end is reported again on every later call.
  for (int i = 0; i < 2; ++i) {
    auto again = fs.Next();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

TEST_F(LocalFSTest, OnlyRegularFilesCarryOpenContents) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/f", "x");
  MakeFifo(root + "/p");
  MakeSymlink("f", root + "/l");
  LocalFS fs = NewLocalFS(root, {});
  for (auto& w : WalkAll(fs)) {
    SCOPED_TRACE(w.file.Path);
    // Checks both directions at once: "f" must have contents, and the root, the pipe and the link
    // must not. A reader that followed the link would return "x" for it.
    EXPECT_EQ(w.file.Name == "f", !w.contents.empty());
  }
  // A named pipe is yielded with its type (the archiver decides to skip it) and never opened:
  // opening it would block.
  LocalFS again = NewLocalFS(root + "/p", {});
  auto pipe = again.Next();
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  ASSERT_TRUE(pipe->has_value());
  EXPECT_EQ((*pipe)->Mode.Type(), NodeMode::kNamedPipe);
  EXPECT_EQ((*pipe)->Data, nullptr);
}

TEST_F(LocalFSTest, TimesKeepNanosecondsAndNoTimeClearsThem) {
  const std::string root = dir_.path().string();
  struct Case {
    std::string name;
    int64_t ns;
  };
  // Times before 1970 need rounding down when split. -1000000000123 is stored as -1001 s and
  // 999999877 ns, and the reader has to put the two together to the same number.
  const Case cases[] = {
      {"now", 1'700'000'000'123'456'789},
      {"epoch", 0},
      {"before1970", -1'000'000'000'123},
      {"just-before", -1},
  };
  for (const auto& c : cases) {
    MakeFile(root + "/" + c.name, c.name);
    // Set after the file is written, since writing would change the time again.
    SetMtime(root + "/" + c.name, c.ns);
  }
  for (bool no_time : {false, true}) {
    LocalFSOptions options;
    options.NoTime = no_time;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (no_time ? " NoTime" : ""));
      LocalFS fs = NewLocalFS(root + "/" + c.name, options);
      auto f = fs.Next();
      ASSERT_TRUE(f.has_value() && f->has_value());
      // With NoTime all files report 0. The "epoch" file gives 0 either way, so it is the other
      // cases that show the option working.
      EXPECT_EQ((*f)->ModTime.time_since_epoch().count(), no_time ? 0 : c.ns);
    }
  }
}

TEST_F(LocalFSTest, ReadsTheNodesOwnExtendedAttributes) {
  const std::string root = dir_.path().string();
  if (!UserXattrsSupported(root)) {
    GTEST_SKIP() << "the filesystem of " << root << " does not take user.* attributes";
  }
  MakeFile(root + "/f", "x");
  SetXattr(root + "/f", "user.b", "2");
  SetXattr(root + "/f", "user.a", "");
  // The length is passed because the value starts with a zero byte; without it the string would
  // end there and be empty.
  SetXattr(root + "/f", "user.bin", std::string("\0\xff", 2));
  MakeSymlink("f", root + "/l");
  LocalFS fs = NewLocalFS(root, {});
  auto walked = WalkAll(fs);
  // In walk order these are the root, "f" and "l", which the indexes below rely on.
  ASSERT_EQ(walked.size(), 3u);
  const File& f = walked[1].file;
  // at() throws for a missing key, so an attribute with an empty value cannot be confused with one
  // that was dropped.
  EXPECT_EQ(f.Xattrs.at("user.a"), "");
  EXPECT_EQ(f.Xattrs.at("user.b"), "2");
  EXPECT_EQ(f.Xattrs.at("user.bin"), std::string("\0\xff", 2));
  // A link reports its own attributes, never those of its target.
  const File& l = walked[2].file;
  EXPECT_TRUE(l.IsSymlink());
  EXPECT_EQ(l.Xattrs.count("user.a"), 0u);
  EXPECT_EQ(l.Xattrs.count("user.b"), 0u);
}

TEST_F(LocalFSTest, AttributeListingUnsupportedMeansNoneOtherFailuresStayErrors) {
  const std::string root = dir_.path().string();
  MakeFile(root + "/f", "x");
  struct Case {
    const char* name;
    int err;
    std::string want_error;  // empty: success without attributes
  };
  // The reader's messages are in lower case, unlike the text strerror gives for the same codes.
  const Case cases[] = {
      {"not supported", ENOTSUP, ""},
      {"i/o error", EIO, "llistxattr " + root + "/f: input/output error"},
      {"permission", EACCES, "llistxattr " + root + "/f: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the reader exists, so it is in place whenever the walker reaches the file. The
    // path must be spelled as the reader will pass it on.
    FailXattrListing(root + "/f", c.err);
    LocalFS fs = NewLocalFS(root + "/f", {});
    auto f = fs.Next();
    // Cleared before the checks: a failing ASSERT leaves the test at once and would leave the
    // fault active for later tests.
    ClearXattrFaults();
    if (c.want_error.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      ASSERT_TRUE(f->has_value());
      EXPECT_TRUE((*f)->Xattrs.empty());
      // Missing attribute support must not cost the file its contents.
      EXPECT_NE((*f)->Data, nullptr);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), c.want_error);
    }
  }
}

// An attribute removed between the listing and the reading is left out; any other failure to
// read one is an error.
TEST_F(LocalFSTest, AttributeGoneBeforeItIsReadIsSkipped) {
  const std::string root = dir_.path().string();
  if (!UserXattrsSupported(root)) {
    GTEST_SKIP() << "the filesystem of the temporary directory has no user attributes";
  }
  MakeFile(root + "/f", "x");
  SetXattr(root + "/f", "user.a", "1");
  SetXattr(root + "/f", "user.b", "2");
  struct Case {
    const char* name;
    int err;
    std::string want_error;  // empty: success with user.a only
  };
  const Case cases[] = {
      {"removed meanwhile", ENODATA, ""},
      {"i/o error", EIO, "lgetxattr " + root + "/f user.b: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only user.b fails. user.a stays readable, which shows that skipping one attribute does not
    // drop the others.
    FailXattrRead(root + "/f", "user.b", c.err);
    LocalFS fs = NewLocalFS(root + "/f", {});
    auto f = fs.Next();
    ClearXattrFaults();
    if (c.want_error.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      ASSERT_TRUE(f->has_value());
      // Compares the whole map, so user.b must be absent rather than present with an empty value.
      EXPECT_EQ((*f)->Xattrs, (Xattrs{{"user.a", "1"}}));
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), c.want_error);
    }
  }
}

TEST_F(LocalFSTest, ReportsTheErrorsOfTheWalk) {
  const std::string root = dir_.path().string();
  {
    LocalFS fs = NewLocalFS(root + "/missing", {});
    auto f = fs.Next();
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "lstat " + root + "/missing: no such file or directory");
  }
  // Permission checks do not apply to root, so the failing reads run unprivileged.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // The chmod above lets the unprivileged user search the temporary directory. Without it the
  // lstat of the entry would already be refused, and the message would not start with "open".
  MakeDir(root + "/closed", 0);
  MakeFile(root + "/secret", "x", 0);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {root + "/closed", "open " + root + "/closed: permission denied"},
      {root + "/secret", "open " + root + "/secret: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The reader is made inside the body because fork copies only the calling thread: a walker
    // started by the parent would not exist in the child. The outcome is returned as text, the
    // only thing that crosses back.
    std::string got = RunUnprivileged([&]() -> std::string {
      LocalFS fs = NewLocalFS(c.path, {});
      auto f = fs.Next();
      return f.has_value() ? "no error" : f.error().message();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LocalFSTest, DeviceNumbersUseTheSplitOfTheArchive) {
  {
    LocalFS fs = NewLocalFS("/dev/null", {});
    auto f = fs.Next();
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_TRUE((*f)->IsDevice());
    // A character device carries both type bits; the block device below carries kDevice alone.
    EXPECT_EQ((*f)->Mode.Type(), NodeMode::kDevice | NodeMode::kCharDevice);
    EXPECT_EQ((*f)->DevMajor, 1u);
    EXPECT_EQ((*f)->DevMinor, 3u);
  }
  // The checks on /dev/null need no privilege and have already run, so only the rest is skipped.
  if (!IsRoot()) {
    GTEST_SKIP() << "creating device nodes needs root";
  }
  const std::string root = dir_.path().string();
  // A minor number above 255 lives in two places of the kernel's device number.
  ASSERT_EQ(::mknod((root + "/blk").c_str(), S_IFBLK | 0600, ::makedev(259, 70000)), 0);
  // 70000 is 0x11170. Its low byte 0x70 and the remaining 0x111 are stored apart, so a reader that
  // took only the low byte would report 112.
  LocalFS fs = NewLocalFS(root + "/blk", {});
  auto f = fs.Next();
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->Mode.Type(), NodeMode::kDevice);
  EXPECT_EQ((*f)->DevMajor, 259u);
  EXPECT_EQ((*f)->DevMinor, 70000u);
}

TEST(MkdevTest, MatchesTheKernelLayout) {
  struct Case {
    uint64_t major, minor;
  };
  // Small pairs fit the low bits: 0xfff and 0xff are the largest that do. 70000 splits the minor
  // number, and the last pair splits both, so each half of the layout is exercised.
  const Case cases[] = {{0, 0}, {1, 3}, {8, 1}, {259, 70000}, {0xfff, 0xff}, {0x1234, 0x123456}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    EXPECT_EQ(mkdev(c.major, c.minor),
              ::makedev(static_cast<unsigned>(c.major), static_cast<unsigned>(c.minor)));
  }
  // Written out as a number, so that one result does not depend on makedev: 1 shifted by 8 bits,
  // plus 3.
  EXPECT_EQ(mkdev(1, 3), 0x103u);
}

TEST_F(LocalFSTest, StoppingTheReaderEndsTheWalkerAndLaterCallsFail) {
  const std::string root = dir_.path().string();
  // More entries than the walker may run ahead of its reader.
  for (int i = 0; i < 1000; ++i) {
    MakeFile(root + "/f" + std::to_string(i), "x");
  }
  LocalFS fs = NewLocalFS(root, {});
  // Taking one node makes sure the walk is under way before it is stopped.
  auto first = fs.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // The walker now waits to hand over further entries; Stop must cancel that wait and join it
  // (a walker that cannot be cancelled would hang here).
  fs.Stop();
  auto after = fs.Next();
  ASSERT_FALSE(after.has_value());
  // A stopped reader answers with an error and not with the empty optional of a finished walk, so
  // a caller cannot take a partial walk for a complete one.
  EXPECT_EQ(after.error().kind(), ErrorKind::Interrupted);
  // Stopping a second time must return as well, with no walker left to join.
  fs.Stop();
}

TEST_F(LocalFSTest, DroppingAReaderMidWalkJoinsTheWalker) {
  const std::string root = dir_.path().string();
  MakeDir(root + "/d");
  // More entries than the walker may run ahead of its reader, so it is still walking when
  // dropped.
  for (int i = 0; i < 1000; ++i) {
    MakeFile(root + "/d/f" + std::to_string(i), "x");
  }
  // Replaces the reader at different points: before the first Next, after the root, after "d", and
  // after the first file in it.
  for (int taken = 0; taken < 4; ++taken) {
    SCOPED_TRACE(taken);
    LocalFS fs = NewLocalFS(root, {});
    for (int i = 0; i < taken; ++i) {
      ASSERT_TRUE(fs.Next().has_value());
    }
    // Moving over a reader stops the walker of the one it replaces.
    fs = NewLocalFS(root, {});
    // Shows that the replacement works after the move. It is then destroyed in the middle of its
    // own walk, which covers the destructor too.
    ASSERT_TRUE(fs.Next().has_value());
  }
}

TEST_F(LocalFSTest, OneFileSystemLeavesOutDirectoriesOfOtherDevices) {
  const std::string root = dir_.path().string();
  MakeDir(root + "/a");
  MakeDir(root + "/m");
  MakeFile(root + "/z", "x");
  if (::mount("none", (root + "/m").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Unmounts on each way out of the test, including a failed ASSERT. The readers live inside the
  // loop below, so they are gone by then and hold nothing open on the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{root + "/m"};
  // Created after the mount, so these entries are on the tmpfs and not in the directory beneath
  // it.
  MakeDir(root + "/m/inner");
  MakeFile(root + "/m/inner/f", "x");

  struct Case {
    bool one_file_system;
    std::vector<std::string> want;
  };
  // With the option on, the mount point "/m" itself is left out, not just its contents, and the
  // walk carries on with "/z".
  const Case cases[] = {
      {false, {"", "/a", "/m", "/m/inner", "/m/inner/f", "/z"}},
      {true, {"", "/a", "/z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.one_file_system);
    LocalFSOptions options;
    options.OneFileSystem = c.one_file_system;
    LocalFS fs = NewLocalFS(root, options);
    std::vector<std::string> got;
    for (auto& w : WalkAll(fs)) {
      // Cutting off the root's path leaves an empty string for the root itself, the first entry of
      // each expected list.
      got.push_back(w.file.Path.substr(root.size()));
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace qel::castore
