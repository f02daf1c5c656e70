// Several clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "pg_cluster.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

std::vector<TestChunk> Chunks(uint64_t first_seed, size_t n) {
  std::vector<TestChunk> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(MakeChunk(PlainBytes(first_seed + i, 4096 + 97 * i)));
  }
  return out;
}

TEST(ConcurrencyTest, TwoPushesOfOverlappingDataBothSucceedAndStoreEachChunkOnce) {
  qel::testing::TempDir dir;
  TestServer server(dir.path());
  std::vector<TestChunk> shared = Chunks(100, 60);
  std::vector<TestChunk> a = shared;
  std::vector<TestChunk> b = shared;
  for (const auto& c : Chunks(1000, 15)) {
    a.push_back(c);
  }
  for (const auto& c : Chunks(2000, 15)) {
    b.push_back(c);
  }
  // Each uploads the shared chunks in its own order, so the two collide on many of them.
  std::reverse(b.begin(), b.end());

  std::latch start(2);
  auto push = [&](const std::vector<TestChunk>& chunks, const char* version) {
    auto client = server.Client();
    start.arrive_and_wait();
    Push(*client, "x.y.z", version, "prod", "linux.amd64", chunks);
  };
  std::thread ta(push, std::cref(a), "1");
  std::thread tb(push, std::cref(b), "2");
  ta.join();
  tb.join();

  auto client = server.Client();
  for (const char* v : {"1", "2"}) {
    auto r = client->Get(std::string("/meta/get_repo_version?branch=prod&name=x.y.z&system="
                                     "linux.amd64&version=") +
                         v);
    EXPECT_EQ(Body(r)["data"]["status"], "commited") << v;
  }
  EXPECT_EQ(server.StoredObjects("chunks/x.y.z/"), shared.size() + 30);
  for (const auto* list : {&a, &b}) {
    for (const auto& c : *list) {
      auto got = client->Get(ChunkPath("x.y.z", c));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, c.body);
    }
  }
}

TEST(ConcurrencyTest, RacingPushesOfOneVersionCommitExactlyOnce) {
  qel::testing::TempDir dir;
  TestServer server(dir.path());
  std::vector<TestChunk> a = Chunks(1, 10);
  std::vector<TestChunk> b = Chunks(50, 10);
  std::latch start(2);
  std::atomic<int> committed{0};
  auto push = [&](const std::vector<TestChunk>& chunks) {
    auto c = server.Client();
    start.arrive_and_wait();
    auto reserved = c->Put("/meta/new_repo_version_id",
                           ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(), "");
    if (!reserved || reserved->status != 200) {
      return;  // the other push committed first
    }
    std::string id = Body(reserved)["data"]["id"];
    for (const auto& chunk : chunks) {
      ASSERT_EQ(c->Put(ChunkPath("x.y.z", chunk), chunk.body, "")->status, 200);
    }
    if (c->Put("/index/" + id, MakeIndex(chunks), "")->status != 200) {
      return;  // superseded
    }
    auto commit = c->Put("/meta/commit_repo_version",
                         CommitBody(id, "x.y.z", "1", "prod", "linux.amd64").dump(), "");
    if (commit && commit->status == 200) {
      ++committed;
    }
  };
  std::thread ta(push, std::cref(a));
  std::thread tb(push, std::cref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(committed.load(), 1);

  // Whichever won, the committed version's index names only chunks that are stored.
  auto client = server.Client();
  json v = Body(client->Get(
      "/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version=1"))["data"];
  ASSERT_EQ(v["status"], "commited");
  auto index = client->Get("/index/" + v["id"].get<std::string>());
  ASSERT_EQ(index->status, 200);
  EXPECT_TRUE(index->body == MakeIndex(a) || index->body == MakeIndex(b));
}

TEST(ConcurrencyTest, ManyParallelReadsAllSeeTheStoredBytes) {
  qel::testing::TempDir dir;
  TestServer server(dir.path());
  std::vector<TestChunk> chunks = Chunks(7, 20);
  Push(*server.Client(), "x.y.z", "1", "prod", "linux.amd64", chunks);

  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::latch start(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto client = server.Client();
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const TestChunk& c = chunks[static_cast<size_t>(t * kRounds + i) % chunks.size()];
        auto r =
            (i % 3 == 0) ? client->Head(ChunkPath("x.y.z", c)) : client->Get(ChunkPath("x.y.z", c));
        if (r && r->status == 200 && (i % 3 == 0 || r->body == c.body)) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), kThreads * kRounds);
}

TEST(PostgresConcurrencyTest, TwoServersOnOneDatabaseCommitEachVersionOnce) {
  // Two servers share the catalogue; each has its own objects, so both receive the chunks and
  // the index before the version is committed through both at once.
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  qel::testing::TempDir dir;
  ServerConfig config;
  config.database = url;
  TestServer first(dir.path() / "a", config);
  TestServer second(dir.path() / "b", config);
  std::vector<TestChunk> chunks = Chunks(300, 4);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::string version = std::to_string(round);
    auto reserved =
        first.Client()->Put("/meta/new_repo_version_id",
                            ReserveBody("x.y.z", version, "prod", "linux.amd64").dump(), "");
    ASSERT_EQ(reserved->status, 200) << reserved->body;
    std::string id = Body(reserved)["data"]["id"];
    for (const TestServer* s : {&first, &second}) {
      auto client = s->Client();
      for (const auto& c : chunks) {
        ASSERT_EQ(client->Put(ChunkPath("x.y.z", c), c.body, "")->status, 200);
      }
      ASSERT_EQ(client->Put("/index/" + id, MakeIndex(chunks), "")->status, 200);
    }
    std::string body = CommitBody(id, "x.y.z", version, "prod", "linux.amd64").dump();
    std::latch start(2);
    struct Reply {
      int status = 0;
      json body;
    };
    Reply replies[2];
    auto commit = [&](const TestServer& s, Reply& out) {
      auto client = s.Client();
      start.arrive_and_wait();
      auto r = client->Put("/meta/commit_repo_version", body, "");
      out = Reply{r ? r->status : 0, Body(r)};
    };
    std::thread ta(commit, std::cref(first), std::ref(replies[0]));
    std::thread tb(commit, std::cref(second), std::ref(replies[1]));
    ta.join();
    tb.join();
    std::multiset<int> statuses = {replies[0].status, replies[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409}));
    for (const Reply& r : replies) {
      if (r.status == 409) {
        EXPECT_EQ(r.body["msg"], "x.y.z:" + version + "@prod is already exists");
      }
    }
    // Both servers report the version committed, and the latest is the last one committed.
    for (const TestServer* s : {&first, &second}) {
      json latest = Body(s->Client()->Get(
          "/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version="))["data"];
      EXPECT_EQ(latest["version"], version);
      EXPECT_EQ(latest["status"], "commited");
    }
  }
}

}  // namespace
}  // namespace qel::server::testing
