/*
 * Checks the name, trimming, system, path and git-hash helpers of qel::util. The pure string
 * helpers are driven by tables of inputs and exact results, while the path and git tests work on
 * real directories under TempDir. The git tests build repositories by running the git command,
 * then compare the hash and the verbose log lines of TryGetGitHash with what git itself reports.
 * InDirectory and the GitHashTest fixture change process-wide state (working directory,
 * environment, logger), so these tests must not run in parallel threads of one process.
 */
#include "qel/util/util.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qel/base/core/path.hpp"
#include "qel/log/logger.hpp"

#include "support/temp_dir.hpp"

namespace qel::util {
namespace {

using qel::testing::TempDir;
using qel::testing::WriteFile;

// The rule is exactly two dots, with only ASCII letters, digits, dash and underscore between them.
// Parts may be empty, which is why ".." passes while "x.y" does not.
TEST(VerifyDomainBusinessProjectTest, AcceptsOnlyThreePartsOfNameCharacters) {
  struct Case {
    const char* name;
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {"letters of both cases, digits, dash, underscore", "Ab-1.c_D.9-x_Y", true},
      {"empty middle part", "x..z", true},
      {"two dots only", "..", true},
      {"two parts", "x.y", false},
      {"four parts", "x.y.z.w", false},
      {"empty", "", false},
      {"trailing blank", "x.y.z ", false},
      {"slash inside a part", "x.y/z.w", false},
      {"non-ASCII letter", "x.y.\xc3\xa9", false},
      {"plus sign", "x.y+.z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyDomainBusinessProject(c.input), c.valid);
  }
}

// Splitting does not validate: "a b.c!.d" is split although VerifyDomainBusinessProject allows
// neither blanks nor "!". Missing parts come back empty and a fourth part is dropped, so "x.y.z.w"
// gives x, y and z.
TEST(TryGetDomainBusinessProjectTest, SplitsIntoFirstThreeParts) {
  struct Case {
    const char* input;
    const char* domain;
    const char* business;
    const char* project;
  };
  const Case cases[] = {
      {"x.y.z", "x", "y", "z"},       {"x", "x", "", ""}, {"x.y", "x", "y", ""},
      {"x.y.z.w", "x", "y", "z"},     {"", "", "", ""},   {".y.", "", "y", ""},
      {"a b.c!.d", "a b", "c!", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = TryGetDomainBusinessProject(c.input);
    EXPECT_EQ(got.domain, c.domain);
    EXPECT_EQ(got.business, c.business);
    EXPECT_EQ(got.project, c.project);
  }
}

TEST(TrimSpaceTest, RemovesASCIIAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Trimming has to match whole encoded characters, not bytes. C2 A0 is a no-break space and goes,
  // but a lone A0 or C2 is malformed and stays. In the row with white space inside, the literal is
  // split before "b" because b is a hex digit and would otherwise be read as part of the \xa0
  // escape.
  const Case cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"ASCII blanks", " \t\n\v\f\ra b\r\n ", "a b"},
      {"only blanks", " \t ", ""},
      {"empty", "", ""},
      {"no-break space and ideographic space", "\xc2\xa0tok\xe3\x80\x80", "tok"},
      {"next line, en quad, hair space, line separator",
       "\xc2\x85\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8", "x"},
      {"only Unicode white space", "\xe1\x9a\x80\xe2\x80\xaf\xe2\x81\x9f", ""},
      {"zero width space is not white space", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"white space inside is kept",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"invalid UTF-8 is not white space", " \xa0x\xc2 ", "\xa0x\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

// Differs from TrimSpace in leaving Unicode white space alone: in C2 A0 y C2 A0 0A only the final
// line feed is removed.
TEST(TrimAsciiSpaceTest, RemovesOnlyASCIIWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"typed answer", " y\r\n", "y"},
      {"all six ASCII blanks", " \t\n\v\f\ry \t\n\v\f\r", "y"},
      {"only blanks", "\n", ""},
      {"empty", "", ""},
      {"no-break space stays", "\xc2\xa0y\xc2\xa0\n", "\xc2\xa0y\xc2\xa0"},
      {"ideographic space stays", "y\xe3\x80\x80", "y\xe3\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimAsciiSpace(c.input), c.want);
  }
}

// Both the empty string and "current" are expected to give linux.amd64, so the table holds only
// where that is the current system. Other names must match exactly, including case and blanks. The
// error repeats the input unchanged, hence the two spaces in the message for " linux.amd64".
TEST(TryGetSystemTest, ResolvesCurrentAndAcceptsOnlyTheFiveSystems) {
  struct Case {
    const char* input;
    std::string want;  // result, or the error message when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"", "linux.amd64", false},
      {"current", "linux.amd64", false},
      {"linux.amd64", "linux.amd64", false},
      {"linux.arm64", "linux.arm64", false},
      {"darwin.amd64", "darwin.amd64", false},
      {"darwin.arm64", "darwin.arm64", false},
      {"windows.amd64", "windows.amd64", false},
      {"CURRENT", "unsupported system CURRENT", true},
      {"Linux.amd64", "unsupported system Linux.amd64", true},
      {"any", "unsupported system any", true},
      {"windows.arm64", "unsupported system windows.arm64", true},
      {" linux.amd64", "unsupported system  linux.amd64", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = TryGetSystem(c.input);
    if (c.fails) {
      // ASSERT leaves the test function on a mismatch, so error() is not read from a successful
      // result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A ".." cancels the name before it, so "a/b/../../c" becomes "c". With no name left to cancel it
// is kept in a relative path ("a/../.." gives "..") and dropped at the root ("/../a" gives "/a").
// An empty path becomes ".".
TEST(CleanPathTest, GivesShortestLexicalForm) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"./a/", "a"},
      {"/a/b/..", "/a"},
      {"a/b/../../c", "c"},
      {"../../x", "../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CleanPath(c.input), c.want);
  }
}

// Runs `fn` with the working directory and $PWD set, restoring both afterwards.
template <class Fn>
void InDirectory(const std::filesystem::path& dir, const char* pwd, Fn fn) {
  auto old = std::filesystem::current_path();
  const char* old_pwd_raw = std::getenv("PWD");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has changed the variable.
  std::string old_pwd = old_pwd_raw == nullptr ? "" : old_pwd_raw;
  // The directory must exist, otherwise current_path throws before $PWD has been touched.
  std::filesystem::current_path(dir);
  if (pwd == nullptr) {
    ::unsetenv("PWD");
  } else {
    ::setenv("PWD", pwd, 1);
  }
  fn();
  std::filesystem::current_path(old);
  ::setenv("PWD", old_pwd.c_str(), 1);
}

TEST(AbsolutePathTest, RelativePathsFollowTheShellsSpellingOfTheWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // Made canonical because the temporary directory may itself lie behind a symbolic link, and the
  // system reports the working directory with links resolved. The link path stays as spelled,
  // since it has to equal the $PWD passed in below.
  const std::string real = std::filesystem::canonical(dir.path() / "real").string();
  const std::string link = dir / "link";

  // $PWD names the current directory through the link, so that spelling is kept: "sub/../x" is
  // joined to it and cleaned to link + "/x". An absolute argument is only cleaned.
  InDirectory(dir.path() / "link", link.c_str(), [&] {
    EXPECT_EQ(AbsolutePath("sub/../x").value(), link + "/x");
    EXPECT_EQ(AbsolutePath(".").value(), link);
    EXPECT_EQ(AbsolutePath("/a/./b//").value(), "/a/b");
  });
  // A $PWD that names another directory is ignored.
  InDirectory(dir.path() / "link", "/", [&] { EXPECT_EQ(AbsolutePath("y").value(), real + "/y"); });
  // Without $PWD only the resolved directory is left to go by, and an empty path means the working
  // directory itself.
  InDirectory(dir.path() / "link", nullptr, [&] { EXPECT_EQ(AbsolutePath("").value(), real); });
}

// Repositories are made with the real git command, isolated from the user's configuration.
class GitHashTest : public ::testing::Test {
 protected:
  // HOME points at an empty temporary directory, so no personal git configuration can change the
  // outcome. The logger is switched so that the [V] lines the tests look for are written.
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const char* home = std::getenv("HOME");
    old_home_ = home == nullptr ? "" : home;
    ::setenv("HOME", home_.path().c_str(), 1);
    log::SetupLogger(true, false);
  }
  // Runs after a failed ASSERT too, and before the TempDir members are destroyed, so HOME is put
  // back while the temporary one still exists.
  void TearDown() override {
    log::SetupLogger(false, false);
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  // Runs git in `dir` and returns its standard output without the trailing line break.
  static std::string Git(const std::string& dir, const std::string& args) {
    // The name and email are given on the command line because commits need an identity and the
    // temporary HOME has none. Only `dir` is quoted; the shell splits `args` into words, so paths
    // placed there must not contain blanks or shell characters.
    std::string command = "git -C '" + dir +
                          "' -c user.name=tester -c user.email=tester@example.com "
                          "-c init.defaultBranch=main " +
                          args + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return {};
    }
    std::string out;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
      out.append(buf, n);
    }
    // pclose waits for git and returns its exit status. A failure is recorded but does not stop
    // the test, and since standard error is discarded the command text is the main clue.
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    while (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }

  // A repository at `dir` with one commit per message; returns the hash of each commit.
  static std::vector<std::string> MakeRepo(const std::string& dir, int commits) {
    std::filesystem::create_directories(dir);
    Git(dir, "init -q");
    std::vector<std::string> hashes;
    for (int i = 0; i < commits; ++i) {
      // The content changes with each round, since git refuses a commit that has nothing new.
      // Hashes are stored oldest first, so after two commits hashes[1] is HEAD.
      WriteFile(dir + "/file.txt", std::to_string(i));
      Git(dir, "add file.txt");
      Git(dir, "commit -q -m c" + std::to_string(i));
      hashes.push_back(Git(dir, "rev-parse HEAD"));
    }
    return hashes;
  }

  // TryGetGitHash with its verbose lines captured.
  static std::string HashOf(const std::string& path, std::string* log) {
    ::testing::internal::CaptureStdout();
    // Only what is printed during this call ends up in `log`, which is overwritten. Captures of
    // standard output cannot be nested.
    std::string hash = TryGetGitHash(path);
    *log = ::testing::internal::GetCapturedStdout();
    return hash;
  }

  static int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + 1)) {
      ++n;
    }
    return n;
  }

  TempDir dir_;
  TempDir home_;
  std::string old_home_;
};

TEST_F(GitHashTest, FindsTheRepositoryAboveANestedDirectory) {
  const std::string repo = dir_ / "repo";
  auto hashes = MakeRepo(repo, 1);
  std::filesystem::create_directories(repo + "/a/b/c");

  std::string log;
  EXPECT_EQ(HashOf(repo + "/a/b/c", &log), hashes[0]);
  // Four tries: a/b/c, a/b, a and the repository itself. Failure lines go on with " fail: "
  // instead of a line break, so they are not counted.
  EXPECT_EQ(CountOf(log, " as git repository\n"), 4) << log;
  EXPECT_NE(log.find("[V] try open " + repo + "/a/b/c as git repository\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[V] try open " + repo + "/a/b/c as git repository fail: "), std::string::npos)
      << log;
  EXPECT_NE(log.find(", try its parent\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[V] try open " + repo + " as git repository\n"), std::string::npos) << log;
}

TEST_F(GitHashTest, RepositoryLayouts) {
  struct Case {
    const char* name;
    // Builds the layout under `root` and returns {path to ask about, expected hash}.
    std::pair<std::string, std::string> (*make)(const std::string& root);
  };
  // The lambdas capture nothing and so convert to plain function pointers. Each is called in the
  // loop below, where a failing git command is reported under the name of its case.
  const Case cases[] = {
      {"working tree with a .git directory",
       [](const std::string& root) {
         auto h = MakeRepo(root + "/wt", 2);
         return std::pair{root + "/wt", h[1]};
       }},
      {"detached HEAD gives the commit it points at",
       [](const std::string& root) {
         auto h = MakeRepo(root + "/wt", 2);
         // Moves HEAD back to the first commit while main stays on the second, so reading the
         // branch instead of HEAD would give the wrong hash.
         Git(root + "/wt", "checkout -q --detach " + h[0]);
         return std::pair{root + "/wt", h[0]};
       }},
      {".git file of a separate git directory",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/wt");
         Git(root + "/wt", "init -q --separate-git-dir=" + root + "/store");
         WriteFile(root + "/wt/f", "x");
         Git(root + "/wt", "add f");
         Git(root + "/wt", "commit -q -m one");
         // Confirms the layout really has a .git file pointing to the store, not a directory.
         EXPECT_TRUE(std::filesystem::is_regular_file(root + "/wt/.git"));
         return std::pair{root + "/wt", Git(root + "/wt", "rev-parse HEAD")};
       }},
      {"linked worktree on its own branch",
       [](const std::string& root) {
         auto h = MakeRepo(root + "/main", 1);
         Git(root + "/main", "worktree add -q -b side " + root + "/linked");
         WriteFile(root + "/linked/g", "y");
         Git(root + "/linked", "add g");
         Git(root + "/linked", "commit -q -m side");
         auto side = Git(root + "/linked", "rev-parse HEAD");
         // The extra commit makes the two hashes differ; otherwise reading HEAD of the main
         // working tree would go unnoticed.
         EXPECT_NE(side, h[0]);
         return std::pair{root + "/linked", side};
       }},
      {"bare repository",
       [](const std::string& root) {
         auto h = MakeRepo(root + "/src", 1);
         Git(root, "clone -q --bare " + root + "/src " + root + "/bare.git");
         return std::pair{root + "/bare.git", h[0]};
       }},
      {"inner repository wins over the enclosing one",
       [](const std::string& root) {
         MakeRepo(root + "/outer", 1);
         auto inner = MakeRepo(root + "/outer/inner", 1);
         std::filesystem::create_directories(root + "/outer/inner/deep");
         return std::pair{root + "/outer/inner/deep", inner[0]};
       }},
      {"repository without commits",
       [](const std::string& root) {
         std::filesystem::create_directories(root + "/empty");
         Git(root + "/empty", "init -q");
         // The explicit std::string is needed: with a bare literal the pair would have another
         // type and the lambda would not convert to the type of `make`.
         return std::pair{root + "/empty", std::string("(unknown)")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case lets them reuse directory names such as wt.
    TempDir root;
    auto [path, want] = c.make(root.path().string());
    std::string log;
    EXPECT_EQ(HashOf(path, &log), want) << log;
  }
}

// The repository opens, but its HEAD names a branch with no commit yet, so the failure belongs to
// the later step of picking the head.
TEST_F(GitHashTest, BranchWithoutCommitsReportsTheHeadFailure) {
  const std::string repo = dir_ / "empty";
  std::filesystem::create_directories(repo);
  Git(repo, "init -q");
  std::string log;
  EXPECT_EQ(HashOf(repo, &log), "(unknown)");
  EXPECT_NE(log.find("[V] try pick " + repo + " git-head fail: "), std::string::npos) << log;
}

// Holds only if the temporary directory is not itself inside a git repository.
TEST_F(GitHashTest, OutsideAnyRepositoryTriesEveryAncestorButTheRoot) {
  const std::string start = dir_ / "x/y";
  std::filesystem::create_directories(start);
  std::string log;
  EXPECT_EQ(HashOf(start, &log), "(unknown)");
  // One "try open" per component of the absolute path; "/" itself is never tried.
  int components = 0;
  // Iterating an absolute path yields "/" first and then the names, so /tmp/t/x/y would count as
  // 4.
  for (const auto& part : std::filesystem::path(start)) {
    if (part != "/") {
      ++components;
    }
  }
  EXPECT_EQ(CountOf(log, " as git repository\n"), components) << log;
  EXPECT_EQ(CountOf(log, ", try its parent\n"), components) << log;
  // The blank after the slash limits the match to the root itself; without it, "/tmp" would match
  // too.
  EXPECT_EQ(log.find("[V] try open / "), std::string::npos) << log;
  EXPECT_NE(log.find("[V] not found any git repository on path and its parents\n"),
            std::string::npos)
      << log;
}

TEST_F(GitHashTest, MissingDirectoryStopsTheSearch) {
  const std::string missing = dir_ / "gone";
  std::string log;
  EXPECT_EQ(HashOf(missing, &log), "(unknown)");
  // Comparing the whole log proves that the search ends after one try, although the parent
  // directory exists.
  EXPECT_EQ(log, "[V] try open " + missing + " as git repository\n[V] try access stat " + missing +
                     ": no such file or directory fail, stop recurse\n");
}

TEST_F(GitHashTest, RelativePathIsTakenAgainstTheWorkingDirectory) {
  const std::string repo = dir_ / "repo";
  auto hashes = MakeRepo(repo, 1);
  std::filesystem::create_directories(repo + "/sub");
  // From repo/sub, "." finds the repository one level up and ".." names it directly, so both give
  // the same hash.
  InDirectory(repo + "/sub", (repo + "/sub").c_str(), [&] {
    std::string log;
    EXPECT_EQ(HashOf(".", &log), hashes[0]);
    EXPECT_EQ(HashOf("..", &log), hashes[0]);
  });
}

}  // namespace
}  // namespace qel::util
