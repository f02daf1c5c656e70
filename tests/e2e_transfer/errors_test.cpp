// Failures of push, clone, pull and reset: exact messages, and nothing written or committed.

#include <gtest/gtest.h>

#include <filesystem>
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

bool OnlyDiscovery(const std::vector<AccessLine>& requests) {
  for (const AccessLine& l : requests) {
    if (l.method != "GET" || l.path != "/services") {
      return false;
    }
  }
  return true;
}

TEST_F(TransferTest, ArgumentAndLocalChecksFailBeforeAnyServiceCall) {
  MakeSampleTree(Path("work/src"));
  WriteFile(Path("work/file.txt"), "not a directory\n");
  WriteFile(Path("work/taken"), "a plain file counts as existing\n");
  const manifest::Manifest held{.Name = "x.y.z",
                                .Branch = "prod",
                                .Version = "0.0.1",
                                .System = "linux.amd64",
                                .GitHash = kHash,
                                .BuildTime = 1700000000,
                                .Description = ""};
  ASSERT_TRUE(held.Store(Path("work/held")).has_value());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
    std::string cwd = "";
  };
  const Case cases[] = {
      {"push: invalid name",
       {"push", "x.y", "0.0.1", "src", "--yes"},
       "invalid <domain>.<project> pattern"},
      {"push: a file",
       {"push", "x.y.z", "0.0.1", "file.txt", "--yes"},
       work_ + "/file.txt is not directory"},
      {"push: the directory is checked before the name",
       {"push", "x.y", "0.0.1", "missing", "--yes"},
       "stat " + work_ + "/missing: no such file or directory"},
      {"push: unsupported system",
       {"push", "x.y.z", "0.0.1", "src", "--yes", "--system", "any"},
       "unsupported system any"},
      {"push: no workers",
       {"push", "x.y.z", "0.0.1", "src", "--yes", "-p", "0"},
       "invalid --parallel 0: must be at least 1"},
      {"push: negative workers",
       {"push", "x.y.z", "0.0.1", "src", "-p", "-3"},
       "invalid --parallel -3: must be at least 1"},
      {"clone: two parts", {"clone", "a.b"}, "invalid <domain>.<biz>.<project> pattern"},
      {"clone: empty part", {"clone", "a..c"}, "invalid repo"},
      {"clone: a plain file of the project's name",
       {"clone", "x.y.taken"},
       "./taken is already exists"},
      {"clone: existing directory", {"clone", "x.y.z", "-d", "src"}, "src is already exists"},
      {"clone: unsupported system",
       {"clone", "x.y.z", "--system", "solaris.sparc"},
       "unsupported system solaris.sparc"},
      {"clone: upper-case current",
       {"clone", "x.y.z", "--system", "CURRENT"},
       "unsupported system CURRENT"},
      {"clone: no workers",
       {"clone", "x.y.z", "-p", "0"},
       "invalid --parallel 0: must be at least 1"},
      {"pull: no manifest", {"pull"}, work_ + "/.qel/manifest.json is not exists"},
      {"reset: no manifest",
       {"reset", "0.0.1", "-d", "src"},
       work_ + "/src/.qel/manifest.json is not exists"},
      {"pull: no workers",
       {"pull", "-p", "0"},
       "invalid --parallel 0: must be at least 1",
       Path("work/held")},
      {"reset: no workers",
       {"reset", "0.0.2", "-d", "held", "-p", "-1"},
       "invalid --parallel -1: must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = Mark();
    Outcome r = Qel(c.args, {.cwd = c.cwd});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failure(c.args[0], c.message));
    EXPECT_TRUE(OnlyDiscovery(RequestsSince(mark)));
  }
  EXPECT_FALSE(fs::exists(Path("work/z")));
}

TEST_F(TransferTest, UncommittedVersionIsRefusedAndNothingIsWritten) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  ASSERT_EQ(Qel({"clone", "x.y.z", "-d", "held"}).status, 0);
  const std::string held_manifest = ReadFile(Path("work/held/.qel/manifest.json"));
  auto [status, body] = server_->Request(
      "PUT", "/meta/new_repo_version_id",
      R"({"name":"x.y.z","version":"0.0.9","branch":"prod","system":"linux.amd64"})");
  ASSERT_EQ(status, 200) << body;

  const size_t mark = Mark();
  Outcome clone = Qel({"clone", "x.y.z", "0.0.9"});
  EXPECT_EQ(clone.status, 1);
  EXPECT_EQ(clone.out, Failure("clone", "x.y.z:0.0.9@prod is not commited"));
  EXPECT_FALSE(fs::exists(Path("work/z")));

  Outcome reset = Qel({"reset", "0.0.9", "-d", "held"});
  EXPECT_EQ(reset.status, 1);
  EXPECT_EQ(reset.out, Failure("reset", "x.y.z:0.0.9@prod is not commited"));
  EXPECT_EQ(ReadFile(Path("work/held/.qel/manifest.json")), held_manifest);

  std::vector<AccessLine> requests = RequestsSince(mark);
  EXPECT_EQ(Count(requests, "GET", "/index/"), 0u);
  EXPECT_EQ(Count(requests, "GET", "/chunk/"), 0u);
}

TEST_F(TransferTest, AMissingChunkFailsTheCloneWithoutAManifest) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  std::string victim;
  WithObjectStore([&](qel::server::ObjectStore& store) {
    victim = FirstChunkOf(store);
    ASSERT_TRUE(store.Remove(victim).has_value());
  });
  ASSERT_FALSE(victim.empty());
  const std::string hex = fs::path(victim).stem().string();

  Outcome r = Qel({"clone", "x.y.z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failure("clone",
                           "object " + hex.substr(0, 4) + "/" + hex + ".cacnk missing from store"));
  EXPECT_FALSE(fs::exists(Path("work/z/.qel/manifest.json")));
}

TEST_F(TransferTest, UnknownVersionIsTheServicesError) {
  MakeSampleTree(Path("work/src"));
  Push("src", "0.0.1");
  Outcome r = Qel({"clone", "x.y.z", "0.0.4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Failure("clone", "x.y.z:0.0.4@prod not found for linux.amd64"));
  EXPECT_FALSE(fs::exists(Path("work/z")));
}

TEST_F(TransferTest, RefusedChunkUploadEndsThePushWhileTheTreeIsStillBeingRead) {
  // Chunks are refused once compressed they exceed 1000 bytes; the tree is far larger than what
  // the chunker reads ahead, so the archiving is still under way when the upload fails.
  RestartServer("limits:\n  chunk_body_bytes: 1000\n");
  fs::create_directories(Path("work/src"));
  WriteRandomFile(Path("work/src/random.bin"), 16 << 20, 3);

  const size_t mark = Mark();
  Outcome r = Qel({"push", "x.y.z", "0.0.1", "src", "--yes", "-p", "2"});
  EXPECT_EQ(r.status, 1);
  // The service's reply body is the message.
  EXPECT_EQ(r.out,
            Failure("push",
                    R"({"code":413,"msg":"request body is larger than 1000 bytes","data":null})"));
  std::vector<AccessLine> requests = RequestsSince(mark);
  EXPECT_EQ(Count(requests, "PUT", "/index/"), 0u);
  EXPECT_EQ(Count(requests, "PUT", "/meta/commit_repo_version"), 0u);
}

TEST_F(TransferTest, WrongTokenIsRefusedByTheServices) {
  RestartServer("tokens:\n  - token: secret-rw\n    rights: [read, write]\n", "token: secret-rw\n");
  MakeSampleTree(Path("work/src"));

  const size_t mark = Mark();
  Outcome push = Qel({"push", "x.y.z", "0.0.1", "src", "--yes", "--token", "wrong"});
  EXPECT_EQ(push.status, 1);
  EXPECT_EQ(push.out, Failure("push", "unknown access token"));
  EXPECT_EQ(Count(RequestsSince(mark), "PUT", "/chunk/"), 0u);

  // The configured token is the right one.
  Push("src", "0.0.1");
  for (const std::string command : {"clone", "pull", "reset"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    if (command == "clone") {
      args.insert(args.end(), {"x.y.z", "-d", "other"});
    }
    if (command == "reset") {
      args.push_back("0.0.1");
    }
    args.insert(args.end(), {"--token", "wrong"});
    QelOptions options;
    if (command != "clone") {
      options.cwd = Path("work/z");
    }
    Outcome r = Qel(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Failure(command, "unknown access token"));
    if (command == "clone") {
      ASSERT_EQ(Qel({"clone", "x.y.z"}).status, 0);
    }
  }
}

}  // namespace
}  // namespace qel::e2e
