// push, clone, pull and reset with the real qel against a real qel-server on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

#include "qel/manifest/manifest.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// Follows symbolic links and keeps the permission, setuid, setgid and sticky bits. A failed stat
// is recorded as a test failure and yields 0, since `st` starts out zeroed.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A manifest that cannot be loaded is recorded as a failure and replaced by an empty one, so the
// caller's field checks still run instead of reading a value that is not there.
manifest::Manifest LoadManifestOf(const std::string& dir) {
  auto m = manifest::LoadManifest(dir);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m ? *m : manifest::Manifest{};
}

TEST_F(TransferTest, PushedTreeIsClonedIdenticallyAndDescribedConsistently) {
  MakeSampleTree(Path("work/src"));
  ::chmod(Path("work/src").c_str(), 0710);
  Push("src", "0.0.1");

  Outcome list = Qel({"list", "x.y.z"});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_EQ(list.out, "0.0.1\n");

  // No terminal and no QEL_PROGRESSBAR_ENABLED: only the version reference is printed.
  Outcome clone = Qel({"clone", "x.y.z"});
  ASSERT_EQ(clone.status, 0) << clone.out;
  EXPECT_EQ(clone.out, "x.y.z:0.0.1@prod\n");
  EXPECT_EQ(clone.err, "");

  // DescribeTree leaves out `.qel`, so the manifest that clone adds does not count as a
  // difference.
  EXPECT_EQ(DescribeTree(Path("work/z")), DescribeTree(Path("work/src")));
  // DescribeTree does not cover the root itself, so its mode is compared here. 0710 is a mode that
  // a directory created under the usual umask of 022 would not get by chance (that gives 0755).
  EXPECT_EQ(ModeOf(Path("work/z")), 0710u);
  EXPECT_EQ(fs::read_symlink(Path("work/z/data/readme-link")), "../README");

  manifest::Manifest m = LoadManifestOf(Path("work/z"));
  EXPECT_EQ(m.Name, "x.y.z");
  EXPECT_EQ(m.Branch, "prod");
  EXPECT_EQ(m.Version, "0.0.1");
  EXPECT_EQ(m.System, "linux.amd64");
  EXPECT_EQ(m.GitHash, kHash);
  EXPECT_EQ(m.Description, "version 0.0.1");
  EXPECT_GT(m.BuildTime, 0);

  Outcome show = Qel({"show"}, {.cwd = Path("work/z")});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, m.String() + "\n");

  // Run outside the clone with the version given as arguments, info must print the same text as
  // show does inside it.
  Outcome info = Qel({"info", "x.y.z", "0.0.1"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out, m.String() + "\n");

  // The detailed form lists the chunks of the index; with one version pushed they are exactly
  // the chunks the server holds.
  Outcome detail = Qel({"info", "x.y.z", "0.0.1", "--detail"});
  EXPECT_EQ(detail.status, 0);
  const std::string head = m.String() + "\n\nchunk id list:\n";
  // Fatal, because the substr below relies on the output being at least as long as `head`.
  ASSERT_TRUE(detail.out.starts_with(head)) << detail.out;
  std::set<std::string> listed;
  std::istringstream ids(detail.out.substr(head.size()));
  for (std::string line; std::getline(ids, line);) {
    EXPECT_EQ(line.size(), 64u) << line;
    listed.insert(line);
  }
  // Guards the comparison below against passing on a trivial list: the sample tree's large file
  // alone needs several chunks.
  EXPECT_GT(listed.size(), 1u);
  EXPECT_EQ(listed, StoredChunks());
}

// Byte i lands at bit 8 * i, so the bytes 30 00 00 00 00 00 00 00 (hex) read as 48. The cast to
// uint8_t keeps bytes from 0x80 up from being sign-extended, and widening to 64 bits comes before
// the shift because shifting an int by 32 or more is undefined. Reading past the end throws
// through at().
uint64_t LittleEndian64(const std::string& bytes, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v |= uint64_t{static_cast<uint8_t>(bytes.at(offset + i))} << (8 * i);
  }
  return v;
}

TEST_F(TransferTest, StoredIndexCarriesTheArchiveFlagsAndChunkSizes) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  server_->Sync();
  std::string id;
  // The id of the index is taken from the path of its upload; 7 is the length of "/index/". Should
  // there be several uploads, the last one counts.
  for (const AccessLine& l : server_->AccessLog()) {
    if (l.method == "PUT" && l.path.starts_with("/index/")) {
      id = l.path.substr(7);
    }
  }
  ASSERT_FALSE(id.empty());
  auto [status, index] = server_->Request("GET", "/index/" + id);
  ASSERT_EQ(status, 200);
  // Header: size, type, feature flags, then the minimum, average and maximum chunk size.
  ASSERT_GE(index.size(), 48u);
  // The first field holds the header's own length: six fields of 8 bytes make 48, which also puts
  // the fields at offsets 0, 8, 16, 24, 32 and 40.
  EXPECT_EQ(LittleEndian64(index, 0), 48u);
  EXPECT_EQ(LittleEndian64(index, 16), 0xB000000010001F22u);
  // 16, 64 and 256 KiB: the minimum is a quarter of the average and the maximum four times it.
  // Chunks cut with other limits would no longer match those already stored, so a change here
  // costs deduplication.
  EXPECT_EQ(LittleEndian64(index, 24), 16384u);
  EXPECT_EQ(LittleEndian64(index, 32), 65536u);
  EXPECT_EQ(LittleEndian64(index, 40), 262144u);
}

// The steps build on each other: each starts from the version the one before left in work/dir, so
// their order decides which of them find the version already held.
TEST_F(TransferTest, PullAndResetMoveBetweenVersionsAndKeepFilesTheTargetLacks) {
  MakeSampleTree(Path("work/v1"), 1);
  WriteFile(Path("work/v1/only-in-v1"), "one\n");
  Push("v1", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z", "-d", "dir"}).status, 0);
  const QelOptions in_dir{.cwd = Path("work/dir")};

  struct Step {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    bool downloads;
  };
  auto run = [&](const Step& s) {
    SCOPED_TRACE(s.name);
    const size_t mark = Mark();
    Outcome r = Qel(s.args, in_dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, s.out);
    std::vector<AccessLine> requests = RequestsSince(mark);
    // A download reads the index exactly once, while a cached answer must not ask for it at all.
    // This ties the "(cached)" in the output to what the client really did.
    EXPECT_EQ(Count(requests, "GET", "/index/"), s.downloads ? 1u : 0u);
  };

  run({"pull right after the clone", {"pull"}, "x.y.z:0.0.1@prod (cached)\n", false});
  EXPECT_EQ(DescribeTree(Path("work/dir")), DescribeTree(Path("work/v1")));

  MakeSampleTree(Path("work/v2"), 2);
  WriteFile(Path("work/v2/only-in-v2"), "two\n");
  Push("v2", "0.0.2");

  run({"pull of a newer version", {"pull"}, "x.y.z:0.0.2@prod\n", true});
  EXPECT_EQ(LoadManifestOf(Path("work/dir")).Version, "0.0.2");
  auto after_pull = DescribeTree(Path("work/dir"));
  auto expected = DescribeTree(Path("work/v2"));
  // Pull writes the new version over the old one and deletes nothing, so the file that only v1 has
  // stays, with the content, mode and time it had there.
  expected["only-in-v1"] = DescribeTree(Path("work/v1"))["only-in-v1"];
  EXPECT_EQ(after_pull, expected);

  run({"reset to the older version", {"reset", "0.0.1"}, "x.y.z:0.0.1@prod\n", true});
  EXPECT_EQ(LoadManifestOf(Path("work/dir")).Version, "0.0.1");
  // The same holds going backwards: v1 is restored in full and the file that came with v2 remains.
  expected = DescribeTree(Path("work/v1"));
  expected["only-in-v2"] = DescribeTree(Path("work/v2"))["only-in-v2"];
  EXPECT_EQ(DescribeTree(Path("work/dir")), expected);

  run({"reset to the version held", {"reset", "0.0.1"}, "x.y.z:0.0.1@prod (cached)\n", false});
  // --force downloads although the version is already held, so the output loses its "(cached)".
  run({"forced reset", {"reset", "0.0.1", "--force"}, "x.y.z:0.0.1@prod\n", true});
  run({"reset of another directory",
       {"reset", "0.0.2", "-d", Path("work/dir"), "-p", "1"},
       "x.y.z:0.0.2@prod\n",
       true});
  // The step before left 0.0.2 in place, which is also the latest version, so nothing is fetched.
  run({"pull when the latest is held", {"pull"}, "x.y.z:0.0.2@prod (cached)\n", false});
  run({"forced pull", {"pull", "--force", "--quiet"}, "x.y.z:0.0.2@prod\n", true});
}

TEST_F(TransferTest, ResetWithAnEmptyBranchFollowsTheManifestsBranch) {
  MakeSampleTree(Path("work/src"));
  for (const char* version : {"0.0.1", "0.0.2"}) {
    Outcome r = Qel({"push", "x.y.z", version, "src", "-b", "uat", "--yes", "--hash", kHash});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  ASSERT_EQ(Qel({"clone", "x.y.z", "0.0.1", "-b", "uat"}).status, 0);

  // The option's default is prod, where nothing was pushed.
  Outcome prod = Qel({"reset", "0.0.2"}, {.cwd = Path("work/z")});
  EXPECT_EQ(prod.status, 1);
  EXPECT_EQ(prod.out, Failure("reset", "x.y.z:0.0.2@prod not found for linux.amd64"));

  // No option names uat here, so the branch in the output can only come from the manifest that the
  // clone stored.
  Outcome uat = Qel({"reset", "0.0.2", "-b", ""}, {.cwd = Path("work/z")});
  EXPECT_EQ(uat.status, 0) << uat.out;
  EXPECT_EQ(uat.out, "x.y.z:0.0.2@uat\n");
}

TEST_F(TransferTest, VerboseComparisonShowsLocalAndRemoteInPairs) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z"}).status, 0);
  // The same tree under a new number, so that of the three compared pairs only the version
  // differs.
  Push("src", "0.0.2");
  Outcome r = Qel({"--verbose", "pull"}, {.cwd = Path("work/z")});
  EXPECT_EQ(r.status, 0) << r.out;
  // Each pair reads local=remote: the clone holds 0.0.1 and the server offers 0.0.2, while branch
  // and system agree.
  EXPECT_NE(r.out.find("\n[V] pull 0.0.1=0.0.2,prod=prod,linux.amd64=linux.amd64\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nx.y.z:0.0.2@prod\n")) << r.out;
}

TEST_F(TransferTest, PushingTheSameTreeAgainUploadsNoChunk) {
  MakeSampleTree(Path("work/src"));
  size_t mark = Mark();
  Push("src", "0.0.1");
  std::vector<AccessLine> first = RequestsSince(mark);
  const size_t chunks = StoredChunks().size();
  EXPECT_GT(chunks, 1u);
  // Equal counts mean that the first push uploaded each stored chunk once, with no repeats.
  EXPECT_EQ(Count(first, "PUT", "/chunk/"), chunks);

  mark = Mark();
  Push("src", "0.0.2");
  std::vector<AccessLine> second = RequestsSince(mark);
  EXPECT_EQ(Count(second, "PUT", "/chunk/"), 0u);
  // The second push asks for each chunk once and finds it present. Index and version record are
  // still written, because 0.0.2 must exist as a version of its own.
  EXPECT_EQ(Count(second, "HEAD", "/chunk/"), chunks);
  EXPECT_EQ(Count(second, "PUT", "/index/"), 1u);
  EXPECT_EQ(Count(second, "PUT", "/meta/commit_repo_version"), 1u);

  Outcome list = Qel({"list", "x.y.z"});
  EXPECT_EQ(list.out, "0.0.2\n0.0.1\n");
}

// Standard output holds the version reference alone in both runs, so a script can read it whether
// or not a bar is shown. The clones go to separate directories because clone refuses one that
// exists.
TEST_F(TransferTest, ProgressBarGoesToStandardErrorUnlessQuiet) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  Outcome bar = Qel({"clone", "x.y.z", "-d", "a"}, {.env = {"QEL_PROGRESSBAR_ENABLED=1"}});
  EXPECT_EQ(bar.status, 0);
  EXPECT_EQ(bar.out, "x.y.z:0.0.1@prod\n");
  EXPECT_NE(bar.err.find("Downloading "), std::string::npos) << bar.err;

  Outcome quiet =
      Qel({"clone", "x.y.z", "-d", "b", "--quiet"}, {.env = {"QEL_PROGRESSBAR_ENABLED=1"}});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "x.y.z:0.0.1@prod\n");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(TransferTest, CloneWithForceExtractsOverAnExistingDirectory) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  // Creates work/z before any clone: one file the version lacks, which must survive, and one it
  // has, which must be overwritten.
  WriteFile(Path("work/z/mine.txt"), "kept\n");
  WriteFile(Path("work/z/README"), "replaced\n");

  Outcome refused = Qel({"clone", "x.y.z"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, Failure("clone", "./z is already exists"));

  Outcome forced = Qel({"clone", "x.y.z", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out;
  auto expected = DescribeTree(Path("work/src"));
  EXPECT_EQ(ReadFile(Path("work/z/mine.txt")), "kept\n");
  auto got = DescribeTree(Path("work/z"));
  got.erase("mine.txt");
  EXPECT_EQ(got, expected);
}

TEST_F(TransferTest, AnEmptyDirectoryRoundTrips) {
  fs::create_directories(Path("work/empty"));
  Push("empty", "0.0.1");
  Outcome clone = Qel({"clone", "x.y.z", "-d", "out"});
  EXPECT_EQ(clone.status, 0) << clone.out;
  // Both descriptions are empty maps here. A missing work/out would still be noticed, because
  // DescribeTree reports a root it cannot open.
  EXPECT_EQ(DescribeTree(Path("work/out")), DescribeTree(Path("work/empty")));
}

// Every directory, the target itself included, ends with its archived mode and modification
// time, also a read-only one and also after the manifest was stored inside the target.
TEST_F(TransferTest, DirectoriesKeepTheirModesAndTimes) {
  MakeSampleTree(Path("work/src"));
  // Written before the directory becomes read-only, as an ordinary user could not create it
  // afterwards.
  WriteFile(Path("work/src/locked/inside"), "inside\n");
  SetMtime(Path("work/src/locked/inside"), 1600000000);
  const std::vector<std::string> dirs = {"", "/data", "/data/empty-dir", "/locked"};
  ASSERT_EQ(::chmod(Path("work/src/locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(Path("work/src").c_str(), 0555), 0);
  // Times come last, since adding an entry to a directory changes its time. Each directory gets
  // its own second, for example 1600000002 for /data/empty-dir, so a time restored to the wrong
  // directory shows up.
  for (size_t i = 0; i < dirs.size(); ++i) {
    SetMtime(Path("work/src") + dirs[i], 1600000000 + static_cast<int64_t>(i), 7);
  }
  Push("src", "0.0.1");

  // DescribeTree omits directory times, so they are read here, down to the nanosecond.
  auto times = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::pair<int64_t, int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& d : dirs) {
      SCOPED_TRACE(d);
      EXPECT_EQ(ModeOf(Path("work/out") + d), ModeOf(Path("work/src") + d));
      EXPECT_EQ(times(Path("work/out") + d), times(Path("work/src") + d));
    }
    EXPECT_EQ(DescribeTree(Path("work/out")), DescribeTree(Path("work/src")));
  };
  Outcome clone = Qel({"clone", "x.y.z", "-d", "out"});
  ASSERT_EQ(clone.status, 0) << clone.out;
  check("clone");
  // The clone left work/out and its locked directory at mode 0555, so this forced download has to
  // write into directories without write permission and then restore their modes and times.
  Outcome reset = Qel({"reset", "0.0.1", "--force", "-d", Path("work/out")});
  ASSERT_EQ(reset.status, 0) << reset.out;
  check("second download into the read-only tree");
}

}  // namespace
}  // namespace qel::e2e
