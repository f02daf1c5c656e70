// SIGINT in the middle of a transfer. The signal is sent once the server has logged the first
// chunk of the transfer, and the tree is far too large for the rest to pass before the signal
// arrives, so the transfer is always caught in the middle.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// 200 MiB that does not compress, in 25 files.
void MakeLargeTree(const std::string& root) {
  fs::create_directories(root);
  for (int i = 0; i < 25; ++i) {
    WriteRandomFile(root + "/blob-" + std::to_string(i), uint64_t{8} << 20,
                    static_cast<uint64_t>(i) + 1);
  }
}

bool LoggedMoreThan(const std::vector<AccessLine>& lines, const std::string& method,
                    const std::string& prefix, size_t n) {
  return Count(lines, method, prefix) > n;
}

TEST_F(TransferTest, InterruptedPushLeavesTheVersionUncommitted) {
  MakeLargeTree(Path("work/big"));
  Process p = StartQelProcess({"push", "x.y.z", "0.0.1", "big", "-b", "prod", "--yes"}, {}, false);
  ASSERT_TRUE(server_->WaitForLog(
      [](const std::vector<AccessLine>& l) { return LoggedMoreThan(l, "PUT", "/chunk/", 0); }));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out().Text(), Failure("push", "interrupted"));

  server_->Sync();
  std::vector<AccessLine> log = server_->AccessLog();
  EXPECT_EQ(Count(log, "PUT", "/index/"), 0u);
  EXPECT_EQ(Count(log, "PUT", "/meta/commit_repo_version"), 0u);
  Outcome clone = Qel({"clone", "x.y.z", "0.0.1"});
  EXPECT_EQ(clone.status, 1);
  EXPECT_EQ(clone.out, Failure("clone", "x.y.z:0.0.1@prod is not commited"));
}

TEST_F(TransferTest, InterruptedCloneKeepsThePreviousManifest) {
  MakeSampleTree(Path("work/small"));
  Push("small", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z"}).status, 0);
  const std::string before = ReadFile(Path("work/z/.qel/manifest.json"));
  MakeLargeTree(Path("work/big"));
  Push("big", "0.0.2");

  server_->Sync();
  const size_t fetched = Count(server_->AccessLog(), "GET", "/chunk/");
  Process p = StartQelProcess({"clone", "x.y.z", "0.0.2", "--force"}, {}, false);
  ASSERT_TRUE(server_->WaitForLog([&](const std::vector<AccessLine>& l) {
    return LoggedMoreThan(l, "GET", "/chunk/", fetched);
  }));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.out().Text(), Failure("clone", "interrupted"));
  EXPECT_EQ(ReadFile(Path("work/z/.qel/manifest.json")), before);
}

bool HasTemporary(const std::string& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".qel-tmp-")) {
      return true;
    }
  }
  return false;
}

// Interrupted and killed pulls: no file is ever left truncated under its final name, the
// directory stays marked incomplete (so nothing takes it for up to date, whatever its manifest
// names) until a download finishes, and the temporary files a killed one left are cleared by the
// next download.
TEST_F(TransferTest, InterruptedOrKilledPullLeavesAMarkedDirectoryAndNoTruncatedFile) {
  MakeSampleTree(Path("work/small"));
  Push("small", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z"}).status, 0);
  const QelOptions in_z{.cwd = Path("work/z")};
  const std::string mark = Path("work/z/.qel/incomplete");
  const std::string incomplete_line =
      "[V] directory is incomplete: an earlier download did not finish\n";
  MakeLargeTree(Path("work/big"));
  Push("big", "0.0.2");

  // Starts a pull and sends `sig` once a good part of the new version was fetched.
  auto pull_until_signal = [&](int sig) {
    server_->Sync();
    const size_t fetched = Count(server_->AccessLog(), "GET", "/chunk/");
    Process p = StartQelProcess({"pull"}, in_z, false);
    EXPECT_TRUE(server_->WaitForLog([&](const std::vector<AccessLine>& l) {
      return LoggedMoreThan(l, "GET", "/chunk/", fetched + 200);
    }));
    p.Signal(sig);
    const int status = p.Wait();
    return std::pair<int, std::string>(status, p.out().Text());
  };
  // Every file of the new version that is there at all is whole.
  auto no_truncated_file = [&]() {
    for (int i = 0; i < 25; ++i) {
      const std::string name = "/blob-" + std::to_string(i);
      if (fs::exists(Path("work/z") + name)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(Path("work/z") + name), uint64_t{8} << 20);
        EXPECT_TRUE(ReadFile(Path("work/z") + name) == ReadFile(Path("work/big") + name));
      }
    }
  };

  auto [status, out] = pull_until_signal(SIGINT);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, Failure("pull", "interrupted"));
  EXPECT_NE(ReadFile(Path("work/z/.qel/manifest.json")).find("\"0.0.1\""), std::string::npos);
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(HasTemporary(Path("work/z")));
  no_truncated_file();
  Outcome show = Qel({"--verbose", "show"}, in_z);
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find(incomplete_line), std::string::npos) << show.out;

  // The manifest still names 0.0.1, but the directory does not hold it.
  Outcome reset = Qel({"reset", "0.0.1"}, in_z);
  EXPECT_EQ(reset.status, 0) << reset.out;
  EXPECT_EQ(reset.out, "x.y.z:0.0.1@prod\n");
  EXPECT_FALSE(fs::exists(mark));
  show = Qel({"--verbose", "show"}, in_z);
  EXPECT_EQ(show.out.find(incomplete_line), std::string::npos) << show.out;

  std::tie(status, out) = pull_until_signal(SIGKILL);
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(mark));
  no_truncated_file();
  // What a kill in the middle of writing files leaves, wherever it was.
  WriteFile(Path("work/z/.qel-tmp-0123456789abcdef"), "partial");
  WriteFile(Path("work/z/data/.qel-tmp-fedcba9876543210"), "partial");

  Outcome pull = Qel({"pull"}, in_z);
  EXPECT_EQ(pull.status, 0) << pull.out;
  EXPECT_EQ(pull.out, "x.y.z:0.0.2@prod\n");
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_FALSE(HasTemporary(Path("work/z")));
  std::map<std::string, Entry> got = DescribeTree(Path("work/z"));
  for (const auto& [path, entry] : DescribeTree(Path("work/big"))) {
    EXPECT_EQ(got[path], entry) << path;
  }
  EXPECT_EQ(Qel({"pull"}, in_z).out, "x.y.z:0.0.2@prod (cached)\n");
}

}  // namespace
}  // namespace qel::e2e
