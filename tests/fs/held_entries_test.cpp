// Telling what a download left from what its users made since, and the writer replacing an
// entry of another kind only when it is told it may.
#include "qel/castore/fs/held_entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using HeldEntriesTest = qel::testing::TempDirTest;

constexpr int64_t kTime = 1'700'000'000'000'000'000;

// Extracts the tree at `src` into `out` as a download does, and returns what it recorded.
std::vector<RecordedEntry> Download(const std::string& src, const std::string& out) {
  Result<Bytes> archive = TarTree(src);
  EXPECT_TRUE(archive.has_value());
  SpanSource in(*archive);
  LocalFS fs = NewLocalFS(out, LocalFSOptions{.NoSameOwner = true});
  EntryRecorder recorder;
  EXPECT_TRUE(UnTar(Context(), in, fs, &recorder).has_value());
  return recorder.entries();
}

void Stamp(std::vector<RecordedEntry>& entries, const std::string& out, const std::string& name) {
  for (RecordedEntry& e : entries) {
    struct stat st {};
    if (e.Name == name && ::lstat((out + "/" + name).c_str(), &st) == 0) {
      e.Inode = st.st_ino;
      e.ChangeTime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    }
  }
}

TEST_F(HeldEntriesTest, OnlyWhatTheDownloadLeftIsHeld) {
  const std::string src = dir_ / "src";
  MakeDir(src);
  MakeDir(src + "/d");
  MakeDir(src + "/d/sub");
  MakeFile(src + "/d/f", "f\n");
  MakeFile(src + "/d/sub/g", "g\n");
  MakeFile(src + "/t", "t\n");
  MakeFile(src + "/epoch", "epoch\n", 0755);
  MakeSymlink("t", src + "/l");
  SetMtime(src + "/d/f", kTime);
  SetMtime(src + "/t", kTime);
  SetMtime(src + "/epoch", 0);

  struct Case {
    const char* what;
    // What its user did to the downloaded tree at `out`, and to the record `r` of it.
    std::function<void(const std::string& out, std::vector<RecordedEntry>& r)> change;
    std::string name;     // the entry asked about
    std::string refused;  // the path the answer names, relative to `out`; empty: held
  };
  const auto rewrite_keeping_time = [](const std::string& path, const std::string& text) {
    MakeFile(path, text);
    SetMtime(path, kTime);
  };
  const Case cases[] = {
      {"a directory as downloaded", nullptr, "d", ""},
      {"a file added in it", [](const auto& out, auto&) { MakeFile(out + "/d/mine", "m"); }, "d",
       "d/mine"},
      {"a directory added deeper", [](const auto& out, auto&) { MakeDir(out + "/d/sub/new"); }, "d",
       "d/sub/new"},
      {"a file in it of another size",
       [](const auto& out, auto&) { MakeFile(out + "/d/f", "changed\n"); }, "d", "d/f"},
      {"a file in it of another mode",
       [](const auto& out, auto&) { ASSERT_EQ(::chmod((out + "/d/f").c_str(), 0600), 0); }, "d",
       "d/f"},
      {"a file the download stamped, untouched",
       [](const auto& out, auto& r) { Stamp(r, out, "d/f"); }, "d", ""},
      {"a file the download stamped, rewritten with its size and time kept",
       [&](const auto& out, auto& r) {
         Stamp(r, out, "d/f");
         rewrite_keeping_time(out + "/d/f", "F\n");
       },
       "d", "d/f"},
      {"a link as downloaded", nullptr, "l", ""},
      {"a link pointed elsewhere",
       [](const auto& out, auto&) {
         std::filesystem::remove(out + "/l");
         MakeSymlink("/etc", out + "/l");
       },
       "l", "l"},
      {"a directory where the link was",
       [](const auto& out, auto&) {
         std::filesystem::remove(out + "/l");
         MakeDir(out + "/l");
       },
       "l", "l"},
      {"an entry the version never had", [](const auto& out, auto&) { MakeFile(out + "/n", "n"); },
       "n", "n"},
      // A download leaves such a file with the mode and time it was created with.
      {"a file archived at the epoch, as downloaded", nullptr, "epoch", ""},
      {"a file archived at the epoch, of another size",
       [](const auto& out, auto&) { MakeFile(out + "/epoch", "longer\n"); }, "epoch", "epoch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir_ / ("out" + std::to_string(n++));
    std::vector<RecordedEntry> record = Download(src, out);
    if (c.change) {
      c.change(out, record);
    }
    UniqueFd root(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());
    Result<void> held = HeldEntries(record).Holds(c.name, root.get(), c.name, out + "/" + c.name);
    if (c.refused.empty()) {
      EXPECT_TRUE(held.has_value()) << held.error().message();
    } else {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error().message(),
                out + "/" + c.refused + " is not what the previous version put there");
    }
  }
}

// The kind, name and contents or target of every node of `archive`.
std::vector<std::string> Shape(const Bytes& archive) {
  std::vector<std::string> out;
  for (const DecodedNode& n : Nodes(archive)) {
    out.push_back(n.kind + " " + n.name + " " + n.contents + n.target);
  }
  return out;
}

// The writer asks before it replaces an entry a plain extraction refuses - a directory where a
// link or device goes, anything but a directory where a directory goes - and removes it only
// when told it may. Nothing else is asked about.
TEST_F(HeldEntriesTest, TheWriterReplacesAnotherKindOnlyWhenAllowed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make_old;  // what is at x before
    std::function<void(const std::string& path)> make_new;  // what the archive has at x
    std::string kind;  // the new kind as the message names it; empty: nothing is asked
  };
  const auto dir_with_child = [](const std::string& p) {
    MakeDir(p);
    MakeFile(p + "/child", "c");
  };
  const auto file = [](const std::string& p) { MakeFile(p, "file\n"); };
  const auto link = [](const std::string& p) { MakeSymlink("elsewhere", p); };
  const auto dir = [](const std::string& p) {
    MakeDir(p);
    MakeFile(p + "/new", "n");
  };
  const Case cases[] = {
      {"a directory where a link goes", dir_with_child, link, "symbolic link"},
      {"a file where a directory goes", file, dir, "directory"},
      {"a link where a directory goes", link, dir, "directory"},
      {"a directory where a directory goes", dir_with_child, dir, ""},
      {"a file where a link goes", file, link, ""},
      {"a link where a file goes", link, file, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool allow : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (allow ? ", allowed" : ", refused"));
      const std::string base = dir_ / std::to_string(n++);
      MakeDir(base);
      MakeDir(base + "/src");
      c.make_new(base + "/src/x");
      Result<Bytes> archive = TarTree(base + "/src");
      ASSERT_TRUE(archive.has_value());
      const std::string out = base + "/out";
      MakeDir(out);
      c.make_old(out + "/x");
      Result<Bytes> before = TarTree(out);
      ASSERT_TRUE(before.has_value());

      LocalFS fs = NewLocalFS(out, LocalFSOptions{});
      std::vector<std::string> asked;
      fs.SetReplaceCheck([&](const std::string& name, int dirfd, const std::string& entry,
                             const std::string& path) -> Result<void> {
        struct stat st {};
        EXPECT_EQ(::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(path, out + "/" + name);
        asked.push_back(name);
        return allow ? Result<void>() : Fail("not mine to remove");
      });
      SpanSource in(*archive);
      Result<void> done = UnTar(Context(), in, fs);
      if (c.kind.empty()) {
        EXPECT_TRUE(done.has_value()) << done.error().message();
        EXPECT_TRUE(asked.empty());
        continue;
      }
      EXPECT_EQ(asked, std::vector<std::string>{"x"});
      if (allow) {
        EXPECT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(Shape(*TarTree(out)), Shape(*archive));
      } else {
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().message(),
                  "cannot replace " + out + "/x by a " + c.kind + ": not mine to remove");
        EXPECT_EQ(Shape(*TarTree(out)), Shape(*before));
      }
    }
  }
}

}  // namespace
}  // namespace qel::castore
