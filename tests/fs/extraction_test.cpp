// Extraction as a download does it: a version's tree through VersionWriter into a LocalFS, and
// what must hold whatever the archive holds or whatever happens to the tree meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs_testing.hpp"

#include "qel/castore/fs/localfs.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/castore/fs/version_writer.hpp"

#include "support/temp_dir.hpp"

namespace qel::castore {
namespace {

using namespace testing;
using qel::testing::ReadFile;
using ExtractionTest = qel::testing::TempDirTest;

// Nanoseconds since the epoch: 1,700,000,000 s plus 123,456,789 ns. The part below a second makes
// a time cut to seconds or microseconds differ from the archived one.
constexpr int64_t kTime = 1'700'000'000'123'456'789;

LocalFSOptions DownloadOptions() {
  LocalFSOptions options;
  options.NoSameOwner = true;
  return options;
}

// Archive building, record by record; an empty name is the root's.
void Dir(RecordWriter& w, const std::string& name, uint32_t perm = 0755, int64_t mtime = kTime) {
  if (!name.empty()) {
    w.Add(FilenameRecord(name));
  }
  // The directory stays open after this: whatever is added next lies inside it until the matching
  // End. Leaving out that End is how the tests below build a cut archive.
  w.Add(EntryRecord(S_IFDIR | perm, mtime));
}
// The record carries no name here, so it closes the innermost open directory. A whole archive
// needs one for each Dir, the root included.
void End(RecordWriter& w) { w.Add(GoodbyeRecord()); }
// A file takes no End: its payload is its last record, so the next name added is a sibling in the
// same directory.
void File(RecordWriter& w, const std::string& name, const std::string& contents,
          uint32_t perm = 0644) {
  SpanSource data(ByteSpan(reinterpret_cast<const uint8_t*>(contents.data()), contents.size()));
  if (!name.empty()) {
    w.Add(FilenameRecord(name));
  }
  w.Add(EntryRecord(S_IFREG | perm)).Add(PayloadRecord(data, contents.size()));
}

// Every entry under `root` (relative path to contents, "<dir>" or "-> target"), `.qel` included.
std::map<std::string, std::string> Contents(const std::string& root) {
  std::map<std::string, std::string> out;
  // The iterator lists a link to a directory but does not descend into it, so a tree outside
  // `root` never leaks into the result.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    // Links are tested first because is_directory() follows them: a link to a directory would
    // otherwise be listed as "<dir>", and the swapped directory in the planted-links test would go
    // unnoticed.
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = ReadFile(e.path());
    }
  }
  return out;
}

// What one extraction came to. The two fields are independent: an empty stream gives no error and
// no start, a cut one gives an error after the start.
struct Extracted {
  std::string error;  // empty on success
  bool started = false;
};

// With `wrap`, the entries go to that writer and the `fs` made here receives none, so the wrapper
// has to bring its own LocalFS for the same root. All writers made here are destroyed before the
// caller looks at the tree, so what it checks includes whatever their destructors do.
Extracted ExtractVersion(const Bytes& archive, const std::string& root,
                         FilesystemWriter* wrap = nullptr) {
  LocalFS fs = NewLocalFS(root, DownloadOptions());
  Extracted out;
  // The callback stands for the moment a download would leave its mark. It returns success so that
  // extraction goes on, and the flag shows whether that moment came at all.
  VersionWriter version(wrap != nullptr ? *wrap : fs, ".qel", [&]() -> Result<void> {
    out.started = true;
    return {};
  });
  SpanSource src(archive);
  auto result = UnTar(Context(), src, version);
  if (!result) {
    out.error = result.error().message();
  }
  return out;
}

// The target already holds a version: a file of the user's and the directory's own record.
void PrepareTarget(const std::string& out) {
  MakeDir(out);
  MakeFile(out + "/keep", "user's");
  MakeDir(out + "/.qel");
  // "OLD" differs from the "NEW" that the crafted archives carry at the same path, so the contents
  // alone tell whose record survived.
  MakeFile(out + "/.qel/manifest.json", "OLD");
}

TEST_F(ExtractionTest, CraftedArchives) {
  const std::map<std::string, std::string> untouched = {
      {".qel", "<dir>"}, {".qel/manifest.json", "OLD"}, {"keep", "user's"}};
  // Merges a case's expected entries with those of the prepared target. insert() leaves existing
  // keys alone, so a path given in `extra` would win over the one in `untouched`.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(untouched.begin(), untouched.end());
    return extra;
  };
  struct Case {
    std::string name;
    std::function<void(RecordWriter&)> build;
    std::string error;  // empty: success
    bool started;       // whether the root was reached (and so the download's mark written)
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"a whole tree",
       [](RecordWriter& w) {
         Dir(w, "");
         Dir(w, "d");
         File(w, "g", "G");
         End(w);
         File(w, "f", "F");
         End(w);
       },
       "", true, with({{"d", "<dir>"}, {"d/g", "G"}, {"f", "F"}})},
      {"an empty stream", [](RecordWriter&) {}, "", false, untouched},
      {"cut after the first file's payload",
       [](RecordWriter& w) {
         // The root is never closed, so the stream ends where another name or a goodbye is due.
         // `f` was complete by then and stays in the target despite the error.
         Dir(w, "");
         File(w, "f", "F");
       },
       "unexpected EOF", true, with({{"f", "F"}})},
      {"cut inside a subdirectory",
       [](RecordWriter& w) {
         // Both subdirectories are closed and only the root is left open, which is enough to make
         // the stream incomplete.
         Dir(w, "");
         Dir(w, "d");
         File(w, "g", "G");
         End(w);
         Dir(w, "e");
         End(w);
       },
       "unexpected EOF", true, with({{"d", "<dir>"}, {"d/g", "G"}, {"e", "<dir>"}})},
      {"a root that is a regular file", [](RecordWriter& w) { File(w, "", "root file"); },
       "refusing to extract a version whose root is a regular file, not a directory", false,
       untouched},
      {"a root that is a symbolic link",
       [](RecordWriter& w) { w.Add(EntryRecord(S_IFLNK | 0777)).Add(SymlinkRecord("/etc")); },
       "refusing to extract a version whose root is a symbolic link, not a directory", false,
       untouched},
      {"a root that is a device",
       [](RecordWriter& w) {
         // The refusal must come before any node is made, which is why the target is expected
         // untouched and the start callback not run.
         FormatDevice dev;
         dev.Major = 1;
         dev.Minor = 3;
         w.Add(EntryRecord(S_IFCHR | 0666)).Add(dev);
       },
       "refusing to extract a version whose root is a device, not a directory", false, untouched},
      {"the archive's own top-level .qel",
       [](RecordWriter& w) {
         // One name collides with the target's own record and the other is new to it, so both
         // overwriting and adding would show. `f` comes after the skipped directory: skipping has
         // to stop at the End of `.qel` and not swallow the rest of the root.
         Dir(w, "");
         Dir(w, ".qel");
         File(w, "manifest.json", "NEW");
         File(w, "incomplete", "x");
         End(w);
         File(w, "f", "F");
         End(w);
       },
       "", true, with({{"f", "F"}})},
      {"a top-level .qel that is a file",
       [](RecordWriter& w) {
         // Here the skipped node has a payload and no children. Extracting it would put a file in
         // the place of the target's record directory.
         Dir(w, "");
         File(w, ".qel", "NEW");
         End(w);
       },
       "", true, untouched},
      {"a .qel below the top is an ordinary directory",
       [](RecordWriter& w) {
         // Only the path directly under the root is special: sub/.qel/manifest.json arrives as
         // "NESTED" while the top-level one still reads "OLD".
         Dir(w, "");
         Dir(w, "sub");
         Dir(w, ".qel");
         File(w, "manifest.json", "NESTED");
         End(w);
         End(w);
         End(w);
       },
       "", true,
       with({{"sub", "<dir>"}, {"sub/.qel", "<dir>"}, {"sub/.qel/manifest.json", "NESTED"}})},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_ / ("out" + std::to_string(i++));
    PrepareTarget(out);
    RecordWriter w;
    c.build(w);
    Extracted got = ExtractVersion(w.bytes(), out);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.started, c.started);
    // The tree is compared for failing cases too, since a refused archive must leave no trace and
    // a cut one must leave just what was complete.
    EXPECT_EQ(Contents(out), c.want);
  }
}

// A directory archived without write permission receives its contents all the same, for a user
// who cannot override permissions, and every directory ends with its archived mode and time,
// also when the tree is extracted again over itself.
TEST_F(ExtractionTest, ReadOnlyDirectoriesExtractForAnOrdinaryUser) {
  const std::string src = dir_ / "src";
  MakeDir(src, 0755);
  MakeDir(src + "/ro", 0755);
  MakeFile(src + "/ro/f", "f", 0444);
  MakeDir(src + "/ro/sub", 0755);
  MakeFile(src + "/ro/sub/g", "g", 0644);
  MakeDir(src + "/w", 0700);
  MakeFile(src + "/w/h", "h", 0600);
  // The modes are tightened only after the directories are filled: without the right to write, an
  // ordinary user running this test could not create `g` in a directory of mode 0500.
  ASSERT_EQ(::chmod((src + "/ro/sub").c_str(), 0500), 0);
  ASSERT_EQ(::chmod((src + "/ro").c_str(), 0555), 0);
  // Times come last because creating an entry moves its directory's modification time. Each
  // directory gets a different value, so one given another's time is noticed.
  SetMtime(src + "/ro/sub", kTime + 1);
  SetMtime(src + "/ro", kTime + 2);
  SetMtime(src + "/w", kTime + 3);
  SetMtime(src, kTime + 4);
  auto archive = TarTree(src);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();

  // A place the unprivileged user may create the target in.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  MakeDir(home, 0777);
  // Unlike the mode of a newly created directory, chmod is not cut down by the umask, so the other
  // user can surely write here.
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  const std::string out = home + "/out";
  // The outcome travels back as a string, empty for success, and is asserted on outside the
  // callback.
  std::string got = RunUnprivileged([&]() -> std::string {
    // The first round creates the directories; the second meets them already at 0555 and 0500, so
    // the writer has to make them writable again before it can replace `f` and `g`.
    for (int round = 0; round < 2; ++round) {
      Extracted e = ExtractVersion(*archive, out);
      if (!e.error.empty()) {
        return "round " + std::to_string(round) + ": " + e.error;
      }
    }
    return "";
  });
  EXPECT_EQ(got, "");

  for (const std::string rel : {"", "/ro", "/ro/sub", "/ro/f", "/ro/sub/g", "/w", "/w/h"}) {
    SCOPED_TRACE(rel);
    auto a = LStat(src + rel);
    auto b = LStat(out + rel);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->mode, a->mode);
    // For a directory this holds only if its time is set after its contents are written: adding
    // `f` to `ro` would otherwise leave the time of extraction there.
    EXPECT_EQ(b->mtime_ns, a->mtime_ns);
  }
  EXPECT_EQ(ReadFile(out + "/ro/sub/g"), "g");
}

// Forwards to a LocalFS and runs `after_dir(name)` right after each directory was created.
class PlantingWriter : public FilesystemWriter {
 public:
  // `inner` is kept by reference and must outlive this writer.
  PlantingWriter(LocalFS& inner, std::function<void(const std::string&)> after_dir)
      : inner_(inner), after_dir_(std::move(after_dir)) {}
  Result<void> CreateDevice(const NodeDevice& n) override { return inner_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override {
    // Returns early on failure, so the hook runs only for a directory that exists. It runs before
    // control goes back to the extraction, so the planted link is there before the directory's
    // first child is written.
    QEL_TRY(inner_.CreateDir(n));
    after_dir_(n.Name);
    return {};
  }
  Result<void> CreateFile(const NodeFile& n) override { return inner_.CreateFile(n); }
  Result<void> CreateSymlink(const NodeSymlink& n) override { return inner_.CreateSymlink(n); }
  Result<void> Finish() override { return inner_.Finish(); }

 private:
  LocalFS& inner_;
  std::function<void(const std::string&)> after_dir_;
};

// Links planted in the tree while it is being extracted are replaced or bypassed, never
// written through.
TEST_F(ExtractionTest, LinksPlantedDuringExtractionAreNeverWrittenThrough) {
  const std::string outside = dir_ / "outside";
  struct Case {
    std::string name;
    // Runs in directory `out` right after "d" was created.
    std::function<void(const std::string& out)> plant;
    std::map<std::string, std::string> want;  // the target afterwards
  };
  const Case cases[] = {
      {"a symbolic link at a file's name",
       [&](const std::string& out) { MakeSymlink(outside + "/victim", out + "/d/f"); },
       {{"d", "<dir>"}, {"d/f", "new f"}, {"d/g", "new g"}}},
      {"a hard link at a file's name",
       [&](const std::string& out) {
         // Both names now share one inode, so opening `g` and truncating it would change `victim`
         // as well. Putting a new file at the name leaves the other name's contents alone.
         ASSERT_EQ(::link((outside + "/victim").c_str(), (out + "/d/g").c_str()), 0);
       },
       {{"d", "<dir>"}, {"d/f", "new f"}, {"d/g", "new g"}}},
      {"the open directory swapped for a link to outside",
       [&](const std::string& out) {
         // The directory the writer is working in moves away and its old name leads outside. `f`
         // and `g` are expected in `moved`, so the writer must keep to the directory it opened and
         // not look up "d" again by path.
         std::filesystem::rename(out + "/d", out + "/moved");
         MakeSymlink(outside, out + "/d");
       },
       {{"d", "-> " + outside}, {"moved", "<dir>"}, {"moved/f", "new f"}, {"moved/g", "new g"}}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, so damage done in one case cannot hide or cause a failure in the
    // next.
    std::filesystem::remove_all(outside);
    MakeDir(outside);
    MakeFile(outside + "/victim", "untouched");
    const std::string out = dir_ / ("out" + std::to_string(i++));
    RecordWriter w;
    Dir(w, "");
    Dir(w, "d");
    File(w, "f", "new f");
    File(w, "g", "new g");
    End(w);
    End(w);
    LocalFS fs = NewLocalFS(out, DownloadOptions());
    PlantingWriter planting(fs, [&](const std::string& name) {
      if (name == "d") {
        c.plant(out);
      }
    });
    Extracted got = ExtractVersion(w.bytes(), out, &planting);
    EXPECT_EQ(got.error, "");
    // The listing must hold `victim` alone: an `f` or `g` here would mean that a file was written
    // through the link at "d".
    EXPECT_EQ(Contents(outside), (std::map<std::string, std::string>{{"victim", "untouched"}}));
    EXPECT_EQ(LStat(outside + "/victim")->mode & 07777, 0644u);
    EXPECT_EQ(Contents(out), c.want);
  }
}

// Yields `good` bytes, then fails.
class BrokenSource : public ByteSource {
 public:
  explicit BrokenSource(size_t good) : left_(good) {}
  // Hands out at most what is left, then fails on the next call instead of reporting an end. With
  // 100,000 good bytes and a 65,536-byte buffer, the reads give 65,536 and 34,464 bytes, and the
  // third one fails.
  Result<size_t> Read(MutableByteSpan buf) override {
    if (left_ == 0) {
      return Fail("connection reset");
    }
    size_t n = std::min(left_, buf.size());
    std::fill_n(buf.begin(), n, uint8_t{'n'});
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Matches on the prefix alone, at any depth and inside `.qel` too. That is wider than what
// RemoveTemporaries clears, so a leftover with an odd ending is found as well.
bool HasTemporary(const std::string& root) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".qel-tmp-")) {
      return true;
    }
  }
  return false;
}

// A file whose contents fail midway leaves neither a truncated file under its name nor its
// temporary: whatever was there before stays.
TEST_F(ExtractionTest, AFileThatFailsMidwayLeavesThePreviousOneInPlace) {
  const std::string out = dir_ / "out";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"over an older file",
       [&] { MakeFile(out + "/f", "old contents"); },
       {{"f", "old contents"}}},
      {"over nothing", [] {}, {}},
      {"over a directory",
       [&] {
         // A directory that is not empty can only make way by being cleared first. Finding `inner`
         // afterwards shows that nothing is removed before the new contents are complete.
         MakeDir(out + "/f");
         MakeFile(out + "/f/inner", "x");
       },
       {{"f", "<dir>"}, {"f/inner", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    MakeDir(out);
    c.prepare();
    LocalFS fs = NewLocalFS(out, DownloadOptions());
    BrokenSource data(100'000);
    NodeFile n;
    n.Name = "f";
    n.Mode = NodeMode(0644);
    n.MTime = Time(std::chrono::nanoseconds(kTime));
    // Ten times what the source yields, so the failure strikes while most of the file is still
    // due.
    n.Size = 1'000'000;
    n.Data = &data;
    auto result = fs.CreateFile(n);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "connection reset");
    EXPECT_EQ(Contents(out), c.want);
    // Neither Finish() nor the destructor of `fs` has run at this point, so CreateFile itself must
    // have cleaned up.
    EXPECT_FALSE(HasTemporary(out));
  }
}

// The descriptors of this process left open on files removed from under `dir`.
std::vector<std::string> DeletedFilesHeldOpen(const std::string& dir) {
  std::vector<std::string> out;
  // Linux lists each open descriptor here as a link to its file and appends " (deleted)" once the
  // name is gone. The kernel reports resolved paths, so `dir` must be given without symbolic links
  // in it.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between being listed and being read; the error code turns that
    // into a skipped entry instead of an exception.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The added slash keeps a sibling such as "out2" from matching "out".
    if (!ec && target.starts_with(dir + "/") && target.ends_with(" (deleted)")) {
      out.push_back(target);
    }
  }
  return out;
}

// A download that replaces files leaves each with its new contents, frees the old ones once it is
// done (none is still held open) and leaves other names of an old file alone.
TEST_F(ExtractionTest, ReplacedFilesGetTheirNewContentsAndTheOldOnesAreLetGo) {
  const std::string out = dir_ / "out";
  const std::string large_old(600'000, 'o');
  // Shorter than the old contents and of another letter: overwriting in place without truncating
  // would leave 100,000 old bytes at the end.
  const std::string large_new(500'000, 'n');
  struct Case {
    std::string name;
    std::string old_contents;
    bool second_name;  // the old file also has another name, which keeps it
  };
  const Case cases[] = {
      {"a large file", large_old, false},
      {"a large file with a second name", large_old, true},
      {"a small file", "small and old", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out);
    MakeDir(out);
    MakeFile(out + "/f", c.old_contents);
    if (c.second_name) {
      // `g` is a hard link to the same inode, so any write into the old file, truncation included,
      // would show there.
      ASSERT_EQ(::link((out + "/f").c_str(), (out + "/g").c_str()), 0);
    }
    {
      // The block ends the life of `fs` before descriptors are counted. Finish() is not called, so
      // letting go of the old file rests on the destructor.
      LocalFSOptions options = DownloadOptions();
      options.WriteBehind = true;
      LocalFS fs = NewLocalFS(out, options);
      SpanSource data(
          ByteSpan(reinterpret_cast<const uint8_t*>(large_new.data()), large_new.size()));
      NodeFile n;
      n.Name = "f";
      n.Mode = NodeMode(0644);
      n.MTime = Time(std::chrono::nanoseconds(kTime));
      n.Size = large_new.size();
      n.Data = &data;
      ASSERT_TRUE(fs.CreateFile(n).has_value());
      // The new contents must be readable as soon as CreateFile returns, not only once `fs` is
      // gone; the same check is repeated after the block.
      EXPECT_EQ(ReadFile(out + "/f"), large_new);
    }
    EXPECT_EQ(ReadFile(out + "/f"), large_new);
    if (c.second_name) {
      EXPECT_EQ(ReadFile(out + "/g"), c.old_contents);
    }
    EXPECT_FALSE(HasTemporary(out));
    EXPECT_EQ(DeletedFilesHeldOpen(out), std::vector<std::string>{});
  }
}

// Temporary files a killed extraction left are cleared everywhere but in the directory's own
// record; names that merely look alike stay.
TEST_F(ExtractionTest, RemoveTemporariesClearsWhatAKilledExtractionLeft) {
  const std::string out = dir_ / "out";
  // The prefix followed by sixteen lowercase hexadecimal digits. The lookalikes below each miss
  // one condition: a different ending, uppercase digits, or being a directory or a link instead of
  // a regular file.
  const std::string temp = ".qel-tmp-0123456789abcdef";
  MakeDir(out);
  MakeFile(out + "/" + temp, "partial");
  MakeDir(out + "/d");
  MakeFile(out + "/d/" + temp, "partial");
  MakeFile(out + "/d/.qel-tmp-short", "user's");
  MakeFile(out + "/d/.qel-tmp-0123456789ABCDEF", "user's");
  MakeDir(out + "/d/.qel-tmp-fedcba9876543210");
  MakeDir(out + "/.qel");
  // This one has a fully matching name and is a regular file; only its place in the top-level
  // `.qel` spares it.
  MakeFile(out + "/.qel/" + temp, "record");
  MakeSymlink("/nonexistent", out + "/d/.qel-tmp-aaaaaaaaaaaaaaaa");
  LocalFS fs = NewLocalFS(out, DownloadOptions());
  auto removed = fs.RemoveTemporaries();
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Comparing the whole tree shows both sides at once: the two partial files are gone, and nothing
  // else is.
  EXPECT_EQ(Contents(out), (std::map<std::string, std::string>{
                               {".qel", "<dir>"},
                               {".qel/" + temp, "record"},
                               {"d", "<dir>"},
                               {"d/.qel-tmp-short", "user's"},
                               {"d/.qel-tmp-0123456789ABCDEF", "user's"},
                               {"d/.qel-tmp-fedcba9876543210", "<dir>"},
                               {"d/.qel-tmp-aaaaaaaaaaaaaaaa", "-> /nonexistent"},
                           }));
}

// Extracting into a directory that is already read-only restores its archived mode afterwards,
// and one left open by a failed extraction gets its own mode back.
TEST_F(ExtractionTest, ADirectoryOpenedForWritingGetsItsModeBack) {
  // The unprivileged user has to pass through this directory to reach `home`.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_ / "home";
  MakeDir(home, 0777);
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  struct Case {
    std::string name;
    bool complete;
    mode_t want;  // of "d" afterwards
  };
  // Three modes keep the outcomes apart: "d" is 0500 beforehand, 0550 in the archive, and writable
  // in between. A complete archive must end in 0550; a cut one never reaches the End of "d" and
  // must fall back to 0500.
  const Case cases[] = {
      {"complete archive", true, 0550},
      {"archive cut inside the directory", false, 0500},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = home + "/out" + std::to_string(i++);
    RecordWriter w;
    Dir(w, "");
    Dir(w, "d", 0550);
    File(w, "f", "new");
    if (c.complete) {
      End(w);
      End(w);
    }
    std::string got = RunUnprivileged([&]() -> std::string {
      // The directories are made inside the callback so that they belong to the unprivileged user,
      // because only a directory's owner or root may change its mode.
      if (::mkdir(out.c_str(), 0755) != 0 || ::mkdir((out + "/d").c_str(), 0755) != 0 ||
          ::chmod((out + "/d").c_str(), 0500) != 0) {
        return "preparing failed";
      }
      return ExtractVersion(w.bytes(), out).error;
    });
    EXPECT_EQ(got, c.complete ? "" : "unexpected EOF");
    EXPECT_EQ(LStat(out + "/d")->mode & 07777, c.want);
    // Expected for the cut archive too: `f` was complete before the stream ended, and writing it
    // shows that "d", at 0500, really was opened for writing.
    EXPECT_EQ(ReadFile(out + "/d/f"), "new");
  }
}

}  // namespace
}  // namespace qel::castore
