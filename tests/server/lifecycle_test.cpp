// Opening, stopping and reopening a server over one data directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Port 0 makes the system pick a free port, so servers of several tests can run at once without a
// clash. The log callback drops its lines.
ServerOptions Options(const std::filesystem::path& dir) {
  ServerOptions options;
  options.listen = ListenAddress{"127.0.0.1", 0};
  options.data_dir = dir;
  options.access_log = [](std::string_view) {};
  return options;
}

TEST(LifecycleTest, ADataDirectoryServesOneServerAtATime) {
  qel::testing::TempDir dir;
  auto first = Server::Open(Options(dir.path()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = Server::Open(Options(dir.path()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            "data directory " + dir.path().string() + " is in use by another qel-server");
  // Destroying the server gives the directory back; no Stop is called. Without this line the third
  // open would be refused like the second.
  first->reset();
  auto third = Server::Open(Options(dir.path()));
  EXPECT_TRUE(third.has_value()) << third.error().message();
}

TEST(LifecycleTest, StopBeforeServeMakesServeReturnAtOnce) {
  qel::testing::TempDir dir;
  auto server = Server::Open(Options(dir.path()));
  ASSERT_TRUE(server.has_value());
  (*server)->Stop();
  // Serve runs on the test's own thread, so if it missed the earlier Stop the test would hang
  // instead of failing.
  EXPECT_TRUE((*server)->Serve().has_value());
}

TEST(LifecycleTest, CatalogueAndObjectsSurviveARestart) {
  qel::testing::TempDir dir;
  TestChunk chunk = MakeChunk(PlainBytes(1, 4000));
  std::string id;
  {
    // The inner scope destroys this server before the next one opens, as a directory serves one at
    // a time. Only the id leaves the scope.
    TestServer server(dir.path());
    id = Push(*server.Client(), "x.y.z", "1", "prod", "linux.amd64", {chunk});
  }
  TestServer server(dir.path());
  auto c = server.Client();
  // The empty version asks for the latest commit.
  json v =
      Body(c->Get("/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&"
                  "version="))["data"];
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["status"], "commited");
  EXPECT_EQ(c->Get(ChunkPath("x.y.z", chunk))->body, chunk.body);
  EXPECT_EQ(c->Get("/index/" + id)->body, MakeIndex({chunk}));
  // The repository is known again: chunk uploads need no new reservation.
  TestChunk more = MakeChunk(PlainBytes(2, 4000));
  EXPECT_EQ(c->Put(ChunkPath("x.y.z", more), more.body, "")->status, 200);
}

}  // namespace
}  // namespace qel::server::testing
