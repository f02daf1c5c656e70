// The memory that request bodies take, all requests together: a request whose body does not fit
// waits, its body unread, until room frees, and is refused only when its body deadline passes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.hpp"
#include "server/object_store.hpp"
#include "test_server.hpp"
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

using namespace std::chrono_literals;

// A chunk whose stored form is a little over `size` bytes: its plain bytes do not compress.
TestChunk IncompressibleChunk(uint32_t seed, size_t size) {
  std::mt19937 gen(seed);
  std::string plain(size, '\0');
  for (char& c : plain) {
    c = static_cast<char>(gen() & 0xff);
  }
  return MakeChunk(plain);
}

std::string PutHead(const std::string& path, size_t length, const std::string& fields = "") {
  return fmt::format(
      "PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n",
      path, fields, length);
}

// The real server in this process, showing how many requests wait for room for their bodies.
class BudgetServer {
 public:
  BudgetServer(const std::filesystem::path& dir, ServerConfig config)
      : server_(dir, std::move(config)) {}

  uint16_t port() const { return server_.port(); }

  // Polls until exactly `n` requests wait for room; false when that did not come within 10 s.
  bool WaitUntilWaiting(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server_.server().RequestsWaitingForRoom() != n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::vector<std::string> LogLines() const { return server_.LogLines(); }
  size_t StoredChunks() const { return server_.StoredObjects("chunks/"); }

  void Reserve(const std::string& version) {
    auto r = Client().Put("/meta/new_repo_version_id",
                          ReserveBody("x.y.z", version, "prod", "linux.amd64").dump(), "");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30, 0);
    return c;
  }

  // Stops serving and waits until every request in progress has finished.
  void Stop() { server_.Stop(); }

 private:
  TestServer server_;
};

TEST(BodyBudgetTest, UploadsBeyondTheBudgetWaitAndAreAllServed) {
  qel::testing::TempDir dir;
  ServerConfig config;
  // Two of the smaller uploads fit at once, three do not; the first one fits only alone.
  config.limits.body_memory_bytes = 100000;
  BudgetServer server(dir.path(), config);
  server.Reserve("1");
  TestChunk first = IncompressibleChunk(1, 150000);
  std::vector<TestChunk> others;
  for (uint32_t i = 0; i < 6; ++i) {
    others.push_back(IncompressibleChunk(10 + i, 40000));
  }
  RawConnection holder(server.port());
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (size_t i = 0; i < others.size(); ++i) {
    waiting.push_back(std::make_unique<RawConnection>(server.port()));
  }

  // Larger than the whole budget, it is given room because nothing else holds any; the word to
  // continue says so.
  ASSERT_TRUE(holder.Send(
      PutHead(ChunkPath("x.y.z", first), first.body.size(), "Expect: 100-continue\r\n")));
  ASSERT_TRUE(holder.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 10s)) << holder.received();
  // The first of the others waits for the word to continue before it sends its body; the rest
  // send theirs at once, which the server leaves unread while they wait.
  ASSERT_TRUE(waiting[0]->Send(
      PutHead(ChunkPath("x.y.z", others[0]), others[0].body.size(), "Expect: 100-continue\r\n")));
  for (size_t i = 1; i < others.size(); ++i) {
    ASSERT_TRUE(waiting[i]->Send(PutHead(ChunkPath("x.y.z", others[i]), others[i].body.size()) +
                                 others[i].body));
  }
  ASSERT_TRUE(server.WaitUntilWaiting(others.size()));
  ASSERT_TRUE(holder.Send(first.body));

  EXPECT_TRUE(holder.ReadUntilClosed(30s));
  EXPECT_EQ(FirstStatus(holder.received()), 200) << holder.received();
  ASSERT_TRUE(waiting[0]->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 30s))
      << waiting[0]->received();
  ASSERT_TRUE(waiting[0]->Send(others[0].body));
  for (size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waiting[i]->ReadUntilClosed(30s));
    EXPECT_EQ(FirstStatus(waiting[i]->received()), 200) << waiting[i]->received();
  }
  EXPECT_EQ(server.StoredChunks(), others.size() + 1);

  // None of the others was answered before the first one, which held the budget until its end,
  // and each says in the access log that it waited.
  std::vector<std::string> uploads;
  for (const std::string& line : server.LogLines()) {
    if (line.starts_with("PUT /chunk/")) {
      uploads.push_back(line);
    }
  }
  ASSERT_EQ(uploads.size(), others.size() + 1);
  EXPECT_TRUE(uploads[0].starts_with("PUT " + ChunkPath("x.y.z", first) + " 200 ")) << uploads[0];
  for (size_t i = 1; i < uploads.size(); ++i) {
    EXPECT_NE(uploads[i].find(" waited="), std::string::npos) << uploads[i];
  }
}

// The catalogue's database, locked for writing by the test: a reservation waits for it (up to
// the catalogue's own five seconds), holding the room its body took meanwhile.
class CatalogueLock {
 public:
  explicit CatalogueLock(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }
  ~CatalogueLock() { Release(); }
  void Release() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(BodyBudgetTest, AnUploadWithoutRoomByItsBodyDeadlineIsRefusedAndItsConnectionClosed) {
  qel::testing::TempDir dir;
  ServerConfig config;
  config.limits.body_memory_bytes = 1000;
  config.body_timeout_seconds = 1;
  BudgetServer server(dir.path(), config);
  server.Reserve("1");
  TestChunk chunk = IncompressibleChunk(3, 5000);

  CatalogueLock lock(dir.path() / "meta.db");
  RawConnection holder(server.port());
  std::string reservation = ReserveBody("x.y.z", "2", "prod", "linux.amd64").dump();
  ASSERT_TRUE(holder.Send(
      PutHead("/meta/new_repo_version_id", reservation.size(), "Expect: 100-continue\r\n")));
  ASSERT_TRUE(holder.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 10s)) << holder.received();
  ASSERT_TRUE(holder.Send(reservation));

  RawConnection refused(server.port());
  ASSERT_TRUE(refused.Send(PutHead(ChunkPath("x.y.z", chunk), chunk.body.size()) + chunk.body));
  ASSERT_TRUE(server.WaitUntilWaiting(1));
  EXPECT_TRUE(refused.ReadUntilClosed(4s)) << refused.received();
  EXPECT_EQ(FirstStatus(refused.received()), 503) << refused.received();
  EXPECT_TRUE(refused.received().ends_with(
      R"({"code":503,"msg":"too many request bodies at once; try again later","data":null})"))
      << refused.received();
  EXPECT_NE(refused.received().find("Connection: close\r\n"), std::string::npos)
      << refused.received();

  lock.Release();
  EXPECT_TRUE(holder.ReadUntilClosed(10s));
  EXPECT_EQ(FirstStatus(holder.received()), 200) << holder.received();
  // The room is free again.
  auto again =
      server.Client().Put(ChunkPath("x.y.z", chunk), chunk.body, "application/octet-stream");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

TEST(BodyBudgetTest, AStoppingServerRefusesTheRequestsWaitingForRoomAndStops) {
  qel::testing::TempDir dir;
  ServerConfig config;
  config.limits.body_memory_bytes = 1000;
  BudgetServer server(dir.path(), config);
  server.Reserve("1");
  TestChunk chunk = IncompressibleChunk(6, 5000);

  CatalogueLock lock(dir.path() / "meta.db");
  RawConnection holder(server.port());
  std::string reservation = ReserveBody("x.y.z", "2", "prod", "linux.amd64").dump();
  ASSERT_TRUE(holder.Send(
      PutHead("/meta/new_repo_version_id", reservation.size(), "Expect: 100-continue\r\n")));
  ASSERT_TRUE(holder.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 10s)) << holder.received();
  ASSERT_TRUE(holder.Send(reservation));
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.Send(PutHead(ChunkPath("x.y.z", chunk), chunk.body.size()) + chunk.body));
  ASSERT_TRUE(server.WaitUntilWaiting(1));

  // Stopping waits for the reservation, which holds its room meanwhile; the upload waiting for
  // room is refused at once instead of waiting for its deadline, and nothing hangs.
  std::thread stop([&] { server.Stop(); });
  EXPECT_TRUE(waiting.ReadUntilClosed(4s)) << waiting.received();
  EXPECT_TRUE(waiting.received().ends_with(
      R"({"code":503,"msg":"the server is stopping; try again later","data":null})"))
      << waiting.received();
  lock.Release();
  stop.join();
  EXPECT_TRUE(holder.ReadUntilClosed(10s));
  EXPECT_EQ(FirstStatus(holder.received()), 200) << holder.received();
}

TEST(BodyBudgetTest, AnUploadLargerThanTheBudgetIsServedAlone) {
  qel::testing::TempDir dir;
  ServerConfig config;
  config.limits.body_memory_bytes = 1000;
  BudgetServer server(dir.path(), config);
  server.Reserve("1");
  struct Case {
    const char* name;
    bool chunked;
  };
  const Case cases[] = {{"with a length", false}, {"chunked", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestChunk chunk = IncompressibleChunk(c.chunked ? 5 : 4, 200000);
    RawConnection raw(server.port());
    std::string path = ChunkPath("x.y.z", chunk);
    if (c.chunked) {
      // A chunked body takes room for the whole body limit of its route (1 MiB).
      ASSERT_TRUE(
          raw.Send(fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                               path, chunk.body.size(), chunk.body)));
    } else {
      ASSERT_TRUE(raw.Send(PutHead(path, chunk.body.size()) + chunk.body));
    }
    EXPECT_TRUE(raw.ReadUntilClosed(30s));
    EXPECT_EQ(FirstStatus(raw.received()), 200) << raw.received();
  }
  EXPECT_EQ(server.StoredChunks(), 2u);
}

}  // namespace
}  // namespace qel::server::testing
