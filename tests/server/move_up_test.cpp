// Moving a data directory up to PostgreSQL and a bucket: everything arrives, the order of
// versions is kept, a second run finishes an interrupted one, and servers on the remote stores
// serve what the local server served.
#include "server/move_up.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ceph_cluster.hpp"
#include "pg_cluster.hpp"
#include "server/pg_meta_store.hpp"
#include "server/s3_object_store.hpp"
#include "server/service.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(MoveUpTest, RecordsAndObjectsMoveUpAndAnInterruptedRunIsFinishedByTheNext) {
  ServerConfig remote;
  if (!NewRemoteStores(remote)) {
    return;
  }
  qel::testing::TempDir dir;
  const auto local_dir = dir.path() / "local";
  const std::vector<TestChunk> first = {MakeChunk(PlainBytes(1, 5000)),
                                        MakeChunk(PlainBytes(2, 7000))};
  const std::vector<TestChunk> second = {MakeChunk(PlainBytes(2, 7000)),
                                         MakeChunk(PlainBytes(3, 9000))};
  std::string id1;
  std::string id2;
  {
    TestServer local(local_dir);
    auto c = local.Client();
    // Committed in the order 2, then 1: "latest" must stay version 1 after the move.
    id2 = Push(*c, "x.y.z", "2", "prod", "linux.amd64", second);
    id1 = Push(*c, "x.y.z", "1", "prod", "linux.amd64", first);
  }
  // An earlier run that was interrupted: one chunk and the repository made it.
  {
    auto bucket = S3ObjectStore::Open(remote.objects);
    ASSERT_TRUE(bucket.has_value()) << bucket.error().message();
    ASSERT_TRUE((*bucket)
                    ->Publish(ChunkObjectName(ParseRepoName("x.y.z").value(), first[0].hex),
                              AsBytes(first[0].body))
                    .has_value());
  }
  struct Case {
    const char* run;
    uint64_t objects;
    uint64_t present;
    uint64_t repositories;
    uint64_t versions;
  };
  // Three chunks and two indexes in all.
  const Case cases[] = {{"first", 4, 1, 1, 2}, {"again", 0, 5, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    auto moved = MoveToRemoteStores(local_dir, remote);
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(moved->objects, c.objects);
    EXPECT_EQ(moved->present, c.present);
    EXPECT_EQ(moved->repositories, c.repositories);
    EXPECT_EQ(moved->versions, c.versions);
  }

  // A server with nothing local serves what the local one did.
  TestServer moved_up(dir.path() / "empty", remote);
  auto c = moved_up.Client();
  auto latest = Body(
      c->Get("/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version="))["data"];
  EXPECT_EQ(latest["version"], "1");
  EXPECT_EQ(latest["id"], id1);
  for (const TestChunk& chunk : second) {
    auto got = c->Get(ChunkPath("x.y.z", chunk));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, chunk.body);
  }
  auto index = c->Get("/index/" + id2);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, MakeIndex(second));
  // The chunks were recorded: a new version of known chunks commits without uploading any.
  Push(*c, "x.y.z", "3", "prod", "linux.amd64", first);
  size_t uploads = 0;
  for (const std::string& line : moved_up.LogLines()) {
    uploads += line.starts_with("PUT /chunk/") ? 1 : 0;
  }
  EXPECT_EQ(uploads, 0u);
}

}  // namespace
}  // namespace qel::server::testing
