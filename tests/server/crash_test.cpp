// The qel-server program killed or stopped while clients upload.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "server/pack_object_store.hpp"
#include "server/verify.hpp"
#include "server_process.hpp"
#include "test_server.hpp"
#include <sqlite3.h>

#include "qel/castore/chunk/chunk_id.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

ByteSpan AsBytes(const std::string& s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

castore::ChunkID IdFromHex(const std::string& hex) {
  castore::ChunkID id;
  for (size_t i = 0; i < 32; ++i) {
    id.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return id;
}

std::string IntegrityCheck(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// The chunk uploads of the killed run: those answered 200, and those that got no answer.
struct Uploads {
  std::mutex mu;
  std::vector<TestChunk> acknowledged;
  std::vector<TestChunk> unanswered;
};

TEST(CrashTest, KilledDuringUploadsRestartsConsistent) {
  qel::testing::TempDir dir;
  std::string data = dir / "data";
  std::set<std::string> committed_before_kill;
  std::mutex committed_mu;  // guards committed_before_kill
  Uploads uploads_seen;
  {
    ServerProcess server(data);
    httplib::Client setup("127.0.0.1", server.port());
    std::vector<TestChunk> base = {MakeChunk(PlainBytes(1, 70000)),
                                   MakeChunk(PlainBytes(2, 70000))};
    Push(setup, "x.y.z", "base", "prod", "linux.amd64", base);
    committed_before_kill.insert("base");

    constexpr int kUploaders = 8;
    constexpr int kKillAfter = 60;  // successful chunk uploads
    std::atomic<int> uploads{0};
    std::mutex mu;
    std::condition_variable enough;
    std::vector<std::thread> uploaders;
    for (int t = 0; t < kUploaders; ++t) {
      uploaders.emplace_back([&, t] {
        httplib::Client c("127.0.0.1", server.port());
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        for (int n = 0;; ++n) {
          std::string version = "v" + std::to_string(t) + "." + std::to_string(n);
          auto reserved = c.Put("/meta/new_repo_version_id",
                                ReserveBody("x.y.z", version, "prod", "linux.amd64").dump(), "");
          if (!reserved || reserved->status != 200) {
            return;
          }
          std::string id = Body(reserved)["data"]["id"];
          std::vector<TestChunk> chunks;
          for (int k = 0; k < 4; ++k) {
            chunks.push_back(MakeChunk(PlainBytes(1000000 * (t + 1) + 10 * n + k, 65536)));
            auto put = c.Put(ChunkPath("x.y.z", chunks.back()), chunks.back().body, "");
            if (!put || put->status != 200) {
              std::scoped_lock lock(uploads_seen.mu);
              uploads_seen.unanswered.push_back(chunks.back());
              return;
            }
            {
              std::scoped_lock lock(uploads_seen.mu);
              uploads_seen.acknowledged.push_back(chunks.back());
            }
            if (++uploads >= kKillAfter) {
              std::scoped_lock lock(mu);
              enough.notify_all();
            }
          }
          auto index = c.Put("/index/" + id, MakeIndex(chunks), "");
          if (!index || index->status != 200) {
            return;
          }
          auto commit = c.Put("/meta/commit_repo_version",
                              CommitBody(id, "x.y.z", version, "prod", "linux.amd64").dump(), "");
          if (!commit || commit->status != 200) {
            return;
          }
          std::scoped_lock lock(committed_mu);
          committed_before_kill.insert(version);
        }
      });
    }
    {
      std::unique_lock lock(mu);
      enough.wait(lock, [&] { return uploads.load() >= kKillAfter; });
    }
    server.Signal(SIGKILL);
    int status = server.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    for (auto& u : uploaders) {
      u.join();
    }
  }

  // The store as the crash left it: its records read back (a torn or unflushed last round is
  // all a crash may leave, anything else fails the opening), every object in it is whole, every
  // chunk hashes to its name and every index parses.
  EXPECT_FALSE(std::filesystem::is_empty(std::filesystem::path(data) / "objects" / "packs"));
  {
    auto store = PackObjectStore::Open(std::filesystem::path(data) / "objects");
    ASSERT_TRUE(store.has_value()) << store.error().message();
    std::vector<std::string> chunk_names;
    auto listed = (*store)->List("chunks/x.y.z/", [&](std::string_view name, uint64_t) {
      chunk_names.emplace_back(name);
      return Result<void>();
    });
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    EXPECT_GE(chunk_names.size(), 60u);
    for (const std::string& name : chunk_names) {
      std::string hex = std::filesystem::path(name).stem().string();
      ASSERT_EQ(hex.size(), 64u) << name;
      auto body = (*store)->Read(name, 1 << 20);
      ASSERT_TRUE(body.has_value() && body->has_value()) << name;
      auto ok = VerifyChunk(IdFromHex(hex), AsBytes(**body), 1 << 20);
      EXPECT_TRUE(ok.has_value()) << name << ": " << ok.error().message();
    }
    listed = (*store)->List("index/", [&](std::string_view name, uint64_t size) {
      auto body = (*store)->Read(std::string(name), 1 << 20);
      EXPECT_TRUE(body.has_value() && body->has_value() && (*body)->size() == size) << name;
      if (body.has_value() && body->has_value()) {
        EXPECT_TRUE(IndexChunkIDs(AsBytes(**body)).has_value()) << name;
      }
      return Result<void>();
    });
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
  }

  // Restarted on the same directory.
  ServerProcess server(data);
  ASSERT_NE(server.port(), 0) << server.Stderr();
  EXPECT_EQ(IntegrityCheck(std::filesystem::path(data) / "meta.db"), "ok");

  // Every acknowledged chunk is served whole; one whose upload got no answer may be uploaded
  // again, whether or not it reached the store.
  httplib::Client c("127.0.0.1", server.port());
  EXPECT_GE(uploads_seen.acknowledged.size(), 60u);
  for (const TestChunk& chunk : uploads_seen.acknowledged) {
    auto got = c.Get(ChunkPath("x.y.z", chunk));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << chunk.hex << " was acknowledged but is lost";
    EXPECT_EQ(got->body, chunk.body) << chunk.hex;
  }
  for (const TestChunk& chunk : uploads_seen.unanswered) {
    auto put = c.Put(ChunkPath("x.y.z", chunk), chunk.body, "");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(c.Get(ChunkPath("x.y.z", chunk))->body, chunk.body) << chunk.hex;
  }

  // Every version acknowledged as committed is still committed, and every committed version is
  // complete.
  json list =
      Body(c.Get("/meta/list_repo_versions?branch=prod&limit=1000&name=x.y.z&status="
                 "commited&system=any"));
  std::set<std::string> committed_after;
  for (const auto& v : list["data"]) {
    committed_after.insert(v["v"].get<std::string>());
    json rv =
        Body(c.Get("/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&"
                   "version=" +
                   v["v"].get<std::string>()))["data"];
    auto index = c.Get("/index/" + rv["id"].get<std::string>());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->status, 200) << v["v"];
    auto ids = IndexChunkIDs(AsBytes(index->body));
    ASSERT_TRUE(ids.has_value());
    for (const auto& id : *ids) {
      std::string hex = id.String();
      EXPECT_EQ(c.Head("/chunk/x.y.z/" + hex.substr(0, 4) + "/" + hex + ".cacnk")->status, 200);
    }
  }
  for (const auto& v : committed_before_kill) {
    EXPECT_TRUE(committed_after.contains(v)) << v << " was acknowledged but is lost";
  }

  // And it serves new pushes.
  Push(c, "x.y.z", "after", "prod", "linux.amd64", {MakeChunk(PlainBytes(99, 5000))});
}

TEST(CrashTest, TerminationLetsTheRequestInProgressFinish) {
  qel::testing::TempDir dir;
  ServerProcess server(dir / "data");
  httplib::Client c("127.0.0.1", server.port());
  auto reserved = c.Put("/meta/new_repo_version_id",
                        ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(), "");
  std::string id = Body(reserved)["data"]["id"];
  std::string index = MakeIndex({MakeChunk(PlainBytes(5, 1000))});

  // An index upload whose body is held back until the server has been told to stop. The
  // "100 Continue" reply shows that a worker is already serving the request.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "PUT /index/" + id +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
                     "Content-Length: " +
                     std::to_string(index.size()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 100 ")) << reply;
  reply.clear();

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForStderr("stopping on signal 15"));
  ASSERT_EQ(::send(fd, index.data(), index.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(index.size()));
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;

  int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("qel-server: stopped"));
  auto store = PackObjectStore::Open(std::filesystem::path(dir / "data") / "objects");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto stored = (*store)->Read("index/" + id, 1 << 20);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, index);
}

TEST(CrashTest, TerminationDoesNotWaitForIdleOrSlowConnections) {
  qel::testing::TempDir dir;
  ServerProcess server(dir / "data");
  // Connections that never finish a request head, and one that finished its request and stays.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string head = i == 0 ? "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                              : "GET /services HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  char buf[4096];
  ASSERT_GT(::recv(fds[0], buf, sizeof buf, 0), 0);

  auto start = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  int status = server.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Stderr();
  for (int fd : fds) {
    ::close(fd);
  }
}

}  // namespace
}  // namespace qel::server::testing
