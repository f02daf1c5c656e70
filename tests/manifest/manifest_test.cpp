/*
 * Exercises the JSON record kept at `.qel/manifest.json` inside a directory: writing it, reading
 * it back, judging its content and printing it. Most tests store the record from `Sample()`, or a
 * changed copy of it, and compare what `LoadManifest` returns with the original. Others put an
 * obstacle, a link or hand-written JSON in place first and compare the exact error text. The last
 * group covers the separate `incomplete` mark, which lives in the same `.qel` directory. The
 * logger's verbosity, the working directory and `PWD` belong to the whole process, so tests that
 * change them put them back before asserting.
 */
#include "qel/manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qel/log/logger.hpp"

#include "support/temp_dir.hpp"

namespace qel::manifest {
namespace {

using qel::testing::ReadFile;
using qel::testing::TempDirTest;
using qel::testing::WriteFile;

// A record that passes the checks of `LoadManifest`: a name of three parts, a branch, version and
// hash that are not empty, and a build time other than zero. It is returned by value, so a test
// may change its copy freely.
Manifest Sample() {
  return Manifest{
      .Name = "x.y.z",
      .Branch = "prod",
      .Version = "0.0.1",
      .System = "linux.amd64",
      .GitHash = "0123456789abcdef0123456789abcdef01234567",
      .BuildTime = 1700000000,
      .Description = "first",
  };
}

class ManifestTest : public TempDirTest {};

TEST_F(ManifestTest, StoreThenLoadGivesTheSameRecord) {
  Manifest m = Sample();
  // Markup characters, quotes, a backslash, control characters and a two-byte UTF-8 letter are
  // each written differently in the file, yet must come back byte for byte.
  m.Description = "tags <b> & \"quotes\" \\ \n\t caf\xc3\xa9";
  ASSERT_TRUE(m.Store(dir_.path().string()).has_value());
  auto loaded = LoadManifest(dir_.path().string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, m);
}

TEST_F(ManifestTest, StoredFileIsCompactOrderedAndEscaped) {
  Manifest m{
      .Name = "a.b.c",
      .Branch = "dev",
      .Version = "<1>&",
      .System = "",
      .GitHash = "(unknown)",
      .BuildTime = -5,
      .Description = "\"q\" \\ \n\r\t\b\f\x01 \xe2\x80\xa8 caf\xc3\xa9 \xff",
  };
  ASSERT_TRUE(m.Store(dir_.path().string()).has_value());
  EXPECT_EQ(ReadFile(dir_.path() / ".qel/manifest.json"),
            "{\"name\":\"a.b.c\",\"branch\":\"dev\",\"version\":\"\\u003c1\\u003e\\u0026\","
            "\"system\":\"\",\"git_hash\":\"(unknown)\",\"build_time\":-5,"
            "\"description\":\"\\\"q\\\" \\\\ \\n\\r\\t\\b\\f\\u0001 \\u2028 caf\xc3\xa9 "
            "\\ufffd\"}");
  // The record is written under the temporary name and then renamed over the manifest, so a
  // successful store leaves no temporary file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".qel/manifest.json.tmp"));
}

TEST_F(ManifestTest, StoreReplacesTheManifestAndReusesALeftoverTemporaryFile) {
  Manifest first = Sample();
  ASSERT_TRUE(first.Store(dir_.path().string()).has_value());
  // Longer than the record to be written. If the leftover were opened without being cut to zero
  // length, its remaining z bytes would follow the JSON, and trailing text makes a manifest
  // broken.
  WriteFile(dir_.path() / ".qel/manifest.json.tmp", std::string(4096, 'z'));

  Manifest second = Sample();
  second.Version = "0.0.2";
  ASSERT_TRUE(second.Store(dir_.path().string()).has_value());
  EXPECT_EQ(LoadManifest(dir_.path().string()).value(), second);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".qel/manifest.json.tmp"));
}

TEST_F(ManifestTest, StoreCreatesMissingParents) {
  // None of the three levels exists yet, so `Store` has to create them as well as `.qel`.
  const std::string target = dir_ / "a/b/c";
  ASSERT_TRUE(Sample().Store(target).has_value());
  EXPECT_EQ(LoadManifest(target).value(), Sample());
}

// The cases stop `Store` at three successive steps: making `.qel`, opening the temporary file, and
// renaming it into place. Each message names the step and then the system error.
TEST_F(ManifestTest, FailedStoreLeavesThePreviousManifestWhole) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything and get the directory
    // as an argument.
    void (*prepare)(const std::string& dir);
    // The expected message with "@" standing for the directory passed to Store.
    std::string want;
  };
  const Case cases[] = {
      {".qel is a file", [](const std::string& dir) { WriteFile(dir + "/.qel", "x"); },
       "mkdir @/.qel for manifest store fail: mkdir @/.qel: not a directory"},
      {"temporary file is a directory",
       [](const std::string& dir) {
         // A directory under the temporary name cannot be opened for writing.
         std::filesystem::create_directories(dir + "/.qel/manifest.json.tmp");
       },
       "create tempfile @/.qel/manifest.json.tmp form manifest store fail: open "
       "@/.qel/manifest.json.tmp: is a directory"},
      {"manifest is a non-empty directory",
       [](const std::string& dir) { WriteFile(dir + "/.qel/manifest.json/keep", "x"); },
       "save @ for manifest store fail: rename @/.qel/manifest.json.tmp @/.qel/manifest.json: is "
       "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so that one obstacle cannot hide the next.
    qel::testing::TempDir dir;
    const std::string path = dir.path().string();
    c.prepare(path);
    auto stored = Sample().Store(path);
    ASSERT_FALSE(stored.has_value());
    std::string want = c.want;
    // Puts the real path in for each "@". The search goes on behind the inserted text, so an "@"
    // within the path itself is not replaced again. With the path "/tmp/t", the "@" at index 6 of
    // "mkdir @/.qel" is replaced and the next search starts at 12.
    for (size_t pos = want.find('@'); pos != std::string::npos; pos = want.find('@', pos)) {
      want.replace(pos, 1, path);
      pos += path.size();
    }
    EXPECT_EQ(stored.error().message(), want);
  }

  // A manifest already in place survives a failing write of its replacement.
  ASSERT_TRUE(Sample().Store(dir_.path().string()).has_value());
  // The store above renamed its temporary file away, so the name is free for a directory that
  // makes the next store fail before the rename.
  std::filesystem::create_directories(dir_.path() / ".qel/manifest.json.tmp");
  Manifest other = Sample();
  other.Version = "9";
  EXPECT_FALSE(other.Store(dir_.path().string()).has_value());
  EXPECT_EQ(LoadManifest(dir_.path().string()).value(), Sample());
}

// Store must replace a planted link by a real file or directory. Following it would write to a
// place outside the tree.
TEST_F(ManifestTest, StoreNeverWritesThroughSymbolicLinks) {
  struct Case {
    const char* name;
    // Plants a link inside `dir` that points into `outside`.
    void (*plant)(const std::filesystem::path& dir, const std::filesystem::path& outside);
  };
  const Case cases[] = {
      {"temporary file links to a file outside",
       [](const std::filesystem::path& dir, const std::filesystem::path& outside) {
         std::filesystem::create_directories(dir / ".qel");
         std::filesystem::create_symlink(outside / "victim", dir / ".qel/manifest.json.tmp");
       }},
      {".qel links to a directory outside",
       [](const std::filesystem::path& dir, const std::filesystem::path& outside) {
         // Only the parent is made here, because `.qel` itself has to be the link.
         std::filesystem::create_directories(dir);
         std::filesystem::create_directory_symlink(outside, dir / ".qel");
       }},
      {".qel links to a directory whose temporary file links further",
       [](const std::filesystem::path& dir, const std::filesystem::path& outside) {
         std::filesystem::create_directories(dir);
         std::filesystem::create_directory_symlink(outside, dir / ".qel");
         // Two links in a row: following `.qel` leads to `outside`, and following the temporary
         // name there leads on to `victim`.
         std::filesystem::create_symlink(outside / "victim", outside / "manifest.json.tmp");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir tmp;
    // Siblings under one temporary directory, so `outside` is not reached from `dir` except
    // through a planted link.
    const std::filesystem::path dir = tmp / "tree";
    const std::filesystem::path outside = tmp / "outside";
    std::filesystem::create_directories(outside);
    WriteFile(outside / "victim", "precious");
    c.plant(dir, outside);

    ASSERT_TRUE(Sample().Store(dir.string()).has_value());
    EXPECT_EQ(ReadFile(outside / "victim"), "precious");
    // Had `Store` gone through a linked `.qel`, the renamed manifest would have ended up here.
    EXPECT_FALSE(std::filesystem::exists(outside / "manifest.json"));
    // `is_symlink` looks at the entry itself and not at its target, so this proves that the link
    // was replaced.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / ".qel"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / ".qel/manifest.json"));
    EXPECT_EQ(LoadManifest(dir.string()).value(), Sample());
  }
}

TEST_F(ManifestTest, ContentDecidesBrokenOrAccepted) {
  // Holds the remaining required keys and the closing brace. A case opens the object, gives the
  // name and appends this.
  const std::string good_tail = R"("branch":"prod","version":"1","git_hash":"h","build_time":7})";
  struct Case {
    const char* name;
    std::string content;
    bool broken;
  };
  // A name needs exactly three parts, none of them blank, and U+00A0 and U+3000 count as white
  // space. Branch, version and hash must not be empty, while system and description may be
  // missing, and a description of the wrong type is let through. The build time must be a non-zero
  // integer that fits 64 signed bits: -1 passes, 0 and 1.5 do not, and 9223372036854775808 is one
  // too large. One literal is split before "b.c" because the hex escape would otherwise take in
  // the letter b.
  const Case cases[] = {
      {"complete", R"({"name":"x.y.z",)" + good_tail, false},
      {"system and description empty",
       R"({"name":"x.y.z","system":"","description":"",)" + good_tail, false},
      {"unknown keys ignored", R"({"extra":[1,2],"name":"x.y.z",)" + good_tail, false},
      {"description of the wrong type", R"({"description":12,"name":"x.y.z",)" + good_tail, false},
      {"pretty printed", "{\n  \"name\": \"x.y.z\",\n  " + good_tail, false},
      {"negative build time",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h","build_time":-1})", false},
      {"two parts", R"({"name":"x.y",)" + good_tail, true},
      {"four parts", R"({"name":"a.b.c.d",)" + good_tail, true},
      {"empty part", R"({"name":"a..c",)" + good_tail, true},
      {"blank part", R"({"name":"a. .c",)" + good_tail, true},
      {"part of Unicode white space", "{\"name\":\"a.\xc2\xa0\xe3\x80\x80.c\"," + good_tail, true},
      {"part with Unicode white space around a name",
       "{\"name\":\"a.\xc2\xa0"
       "b.c\"," +
           good_tail,
       false},
      {"name of the wrong type", R"({"name":3,)" + good_tail, true},
      {"missing branch", R"({"name":"x.y.z","version":"1","git_hash":"h","build_time":7})", true},
      {"empty version",
       R"({"name":"x.y.z","branch":"p","version":"","git_hash":"h","build_time":7})", true},
      {"empty git hash",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"","build_time":7})", true},
      {"build time zero",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h","build_time":0})", true},
      {"build time missing", R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h"})", true},
      {"build time a fraction",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h","build_time":1.5})", true},
      {"build time as text",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h","build_time":"7"})", true},
      {"build time too large",
       R"({"name":"x.y.z","branch":"p","version":"1","git_hash":"h",)"
       R"("build_time":9223372036854775808})",
       true},
      {"not JSON", "name: x.y.z", true},
      {"empty file", "", true},
      {"trailing garbage", R"({"name":"x.y.z",)" + good_tail + "x", true},
      {"array", "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::TempDir dir;
    const std::string file = dir / ".qel/manifest.json";
    // Nothing has made `.qel` at this point; the test relies on `WriteFile` creating missing
    // parents.
    WriteFile(file, c.content);
    auto loaded = LoadManifest(dir.path().string());
    if (c.broken) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().message(), file + " is broken");
    } else {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    }
  }
}

// Decoding alone does not judge the record. The one-part name "n" is kept, though `LoadManifest`
// would call such a manifest broken.
TEST_F(ManifestTest, DecodeKeepsFieldsOfTheRightTypeOnly) {
  Manifest m = DecodeManifest(
      R"({"name":"n","branch":1,"version":null,"system":"s","git_hash":"g","build_time":12,)"
      R"("description":false})");
  // Branch, version and description stay at their defaults, since their JSON values have the wrong
  // type.
  Manifest want;
  want.Name = "n";
  want.System = "s";
  want.GitHash = "g";
  want.BuildTime = 12;
  EXPECT_EQ(m, want);
}

TEST_F(ManifestTest, MissingManifestNamesTheAbsoluteFile) {
  const std::string existing = dir_ / "empty";
  std::filesystem::create_directories(existing);
  const std::string missing = dir_ / "nowhere";
  // A directory without a manifest and a directory that does not exist give the same message.
  for (const auto& dir : {existing, missing}) {
    SCOPED_TRACE(dir);
    auto loaded = LoadManifest(dir);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), dir + "/.qel/manifest.json is not exists");
  }
}

TEST_F(ManifestTest, RelativePathIsResolvedAgainstTheWorkingDirectory) {
  ASSERT_TRUE(Sample().Store(dir_ / "w").has_value());
  const auto old = std::filesystem::current_path();
  const std::string old_pwd = std::getenv("PWD") == nullptr ? "" : std::getenv("PWD");
  // The working directory and `PWD` are changed together, so both name the same place while the
  // relative paths are resolved.
  std::filesystem::current_path(dir_.path());
  ::setenv("PWD", dir_.path().c_str(), 1);
  auto loaded = LoadManifest("./w/../w");
  // There is no `sub` directory, so "sub/..//x" can become "x" only by cleaning the path as text,
  // without asking the file system.
  auto missing = LoadManifest("sub/..//x");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run in the temporary directory.
  std::filesystem::current_path(old);
  ::setenv("PWD", old_pwd.c_str(), 1);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, Sample());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), (dir_ / "x") + "/.qel/manifest.json is not exists");
}

TEST_F(ManifestTest, ReadErrorIsPassedOn) {
  // A directory in place of the file exists but cannot be read, which must be told apart from both
  // a missing and a broken manifest.
  std::filesystem::create_directories(dir_.path() / ".qel/manifest.json");
  auto loaded = LoadManifest(dir_.path().string());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "read " + (dir_ / ".qel/manifest.json") + ": is a directory");
}

TEST_F(ManifestTest, LoadLogsTheRecordVerbosely) {
  ASSERT_TRUE(Sample().Store(dir_.path().string()).has_value());
  // Switched on after the store, so that the captured output belongs to the load alone.
  log::SetupLogger(true, false);
  ::testing::internal::CaptureStdout();
  auto loaded = LoadManifest(dir_.path().string());
  std::string out = ::testing::internal::GetCapturedStdout();
  log::SetupLogger(false, false);
  ASSERT_TRUE(loaded.has_value());
  // `String()` ends its last line with a newline and the logger adds its own, so the output ends
  // in an empty line.
  EXPECT_EQ(out, "[V] manifest = " + Sample().String() + "\n");
}

// The mark of an unfinished download: made wherever `.qel` stands, never through a link, kept
// apart from the manifest, and removed without touching anything else.
TEST_F(ManifestTest, IncompleteMarkComesAndGoesBesideTheManifest) {
  namespace fs = std::filesystem;
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name;
    // Not a plain function pointer as in the tests above, because two of the lambdas capture
    // `outside`.
    std::function<void(const std::string& dir)> prepare;
    bool marked_before;  // anything at the mark's name counts
  };
  const Case cases[] = {
      {"no .qel yet", [](const std::string&) {}, false},
      {"beside a manifest", [](const std::string& dir) { ASSERT_TRUE(Sample().Store(dir)); },
       false},
      {".qel is a link to outside",
       [&](const std::string& dir) { fs::create_directory_symlink(outside, dir + "/.qel"); },
       false},
      {"the mark is a link to outside",
       [&](const std::string& dir) {
         fs::create_directories(dir + "/.qel");
         WriteFile(outside + "/victim", "untouched");
         fs::create_symlink(outside + "/victim", dir + "/.qel/incomplete");
       },
       true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_ / ("d" + std::to_string(i++));
    fs::create_directories(dir);
    c.prepare(dir);
    // Taken before marking, to show at the end that marking and clearing neither made nor removed
    // a manifest.
    const bool had_manifest = fs::exists(dir + "/.qel/manifest.json");
    EXPECT_EQ(IsIncomplete(dir), c.marked_before);
    auto marked = MarkIncomplete(dir);
    ASSERT_TRUE(marked.has_value()) << marked.error().message();
    EXPECT_TRUE(IsIncomplete(dir));
    // `symlink_status` does not follow links, so a mark or a `.qel` that is still a link fails
    // here even if its target has the right type.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/.qel/incomplete")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir + "/.qel")));
    // Marking a marked directory and, below, clearing a cleared one both succeed, so callers need
    // not ask first.
    auto again = MarkIncomplete(dir);
    EXPECT_TRUE(again.has_value());
    auto cleared = ClearIncomplete(dir);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
    EXPECT_FALSE(IsIncomplete(dir));
    EXPECT_TRUE(ClearIncomplete(dir).has_value());
    EXPECT_EQ(fs::exists(dir + "/.qel/manifest.json"), had_manifest);
    EXPECT_EQ(LoadManifest(dir).has_value(), had_manifest);
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(outside)) {
    left.push_back(e.path().filename().string());
  }
  // `victim` is the file the last case wrote itself. Any other name would mean that a mark was
  // made through the linked `.qel`.
  EXPECT_EQ(left, std::vector<std::string>{"victim"});
  EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
}

// The directory is itself a regular file, so the error comes from making it and names it, not
// `.qel`.
TEST_F(ManifestTest, MarkThatCannotBeWrittenNamesTheDirectory) {
  const std::string dir = dir_ / "file";
  WriteFile(dir, "not a directory");
  auto marked = MarkIncomplete(dir);
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().message(),
            "mark " + dir + " incomplete: mkdir " + dir + ": not a directory");
}

// An empty description prints as "(none)", while an empty system or hash leaves its line with just
// the label and a space.
TEST(ManifestStringTest, SevenLabelledLines) {
  struct Case {
    const char* name;
    Manifest m;
    const char* want;
  };
  const Case cases[] = {
      {"all fields", Sample(),
       "name: x.y.z\nbranch: prod\nversion: 0.0.1\nsystem: linux.amd64\n"
       "git_hash: 0123456789abcdef0123456789abcdef01234567\nbuild_time: 1700000000\n"
       "description: first\n"},
      {"empty description, system and hash; negative time",
       Manifest{.Name = "a.b.c",
                .Branch = "dev",
                .Version = "2",
                .System = "",
                .GitHash = "",
                .BuildTime = -42,
                .Description = ""},
       "name: a.b.c\nbranch: dev\nversion: 2\nsystem: \ngit_hash: \nbuild_time: -42\n"
       "description: (none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.String(), c.want);
  }
}

}  // namespace
}  // namespace qel::manifest
