// SIGINT in the middle of a transfer. The signal is sent once the server has logged the first
// chunk of the transfer, and the tree is far too large for the rest to pass before the signal
// arrives, so the transfer is always caught in the middle.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

namespace fs = std::filesystem;
using qel::testing::ReadFile;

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

}  // namespace
}  // namespace qel::e2e
