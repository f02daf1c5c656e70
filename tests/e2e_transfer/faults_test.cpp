// The real qel against services that misbehave: one that stops answering (Ctrl-C must still end
// the command at once), replies larger than their kind can be (they must fail at once, without
// the client reading them), and addresses that carry a password (never shown). Discovery is
// answered by a front that names, for each service, the real server or a faulty one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include "fixture.hpp"
#include "tree.hpp"

namespace qel::e2e {
namespace {

using qel::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The discovery front, and the faulty object and metadata services behind paths of its own:
// below /announced every GET answers with a Content-Length of 4 GiB, below /endless with a body
// without length that never ends.
class Front {
 public:
  Front() {
    fake_.server().Get("/services", [this](const httplib::Request&, httplib::Response& res) {
      std::scoped_lock lock(mu_);
      res.set_content(R"({"code":0,"msg":"","data":{"meta_address":")" + meta_ +
                          R"(","index_address":")" + index_ + R"(","chunk_address":")" + chunk_ +
                          R"("}})",
                      "application/json");
    });
    fake_.server().Get(
        "/announced/.*", [this](const httplib::Request& req, httplib::Response& res) {
          Record(req);
          res.set_content_provider(
              size_t{4} << 30, "application/octet-stream",
              [this](size_t, size_t, httplib::DataSink& sink) { return Send(sink); });
        });
    fake_.server().Get("/endless/.*", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this](size_t, httplib::DataSink& sink) { return Send(sink); });
    });
    fake_.Start();
  }

  std::string url() const { return fake_.url(); }
  void Name(std::string meta, std::string index, std::string chunk) {
    std::scoped_lock lock(mu_);
    meta_ = std::move(meta);
    index_ = std::move(index);
    chunk_ = std::move(chunk);
  }
  // How often each faulty path was asked for.
  std::map<std::string, int> Paths() {
    std::scoped_lock lock(mu_);
    return paths_;
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  void Record(const httplib::Request& req) {
    std::scoped_lock lock(mu_);
    ++paths_[req.path];
  }
  bool Send(httplib::DataSink& sink) {
    static const std::string piece(64 * 1024, 'z');
    if (!sink.write(piece.data(), piece.size())) {
      return false;
    }
    sent_ += piece.size();
    return true;
  }

  qel::testing::FakeServer fake_;
  std::mutex mu_;  // guards the addresses and paths_
  std::string meta_, index_, chunk_;
  std::map<std::string, int> paths_;
  std::atomic<uint64_t> sent_{0};
};

class FaultTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    MakeSampleTree(Path("work/src"));
    Push("src", "0.0.1");
  }

  // From now on the client discovers its services through the front, reached at `server`
  // (the front itself when empty).
  void UseFront(const std::string& meta, const std::string& index, const std::string& chunk,
                const std::string& server = "") {
    front_.Name(meta, index, chunk);
    WriteFile(config_, "server: " + (server.empty() ? front_.url() : server) + "\n");
  }

  std::string real() const { return server_->address(); }

  Front front_;
};

TEST_F(FaultTest, InterruptEndsTheCommandAtOnceWhateverTheServerDoes) {
  // A clone of 0.0.1 to pull and reset in, and a 0.0.2 for them to fetch.
  ASSERT_EQ(Qel({"clone", "x.y.z"}).status, 0);
  MakeSampleTree(Path("work/src2"), 1);
  Push("src2", "0.0.2");

  const std::string real_address = real();
  // Stands for the address of the case's own silent server, so that no request left over from an
  // earlier case is taken for this one's.
  const std::string silent = "{silent}";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string meta, index, chunk;  // services as discovery names them
    std::string waits_for;           // the request line, in part, that hangs
    std::string want_out;
    std::string server = "";
    std::string cwd = "";
  };
  const Case cases[] = {
      {"clone, a chunk",
       {"clone", "x.y.z", "0.0.2", "-d", "c1"},
       real_address,
       real_address,
       silent,
       "GET /chunk/x.y.z/",
       Failure("clone", "interrupted")},
      {"clone, the index",
       {"clone", "x.y.z", "0.0.2", "-d", "c2"},
       real_address,
       silent,
       real_address,
       "GET /index/",
       Failure("clone", "interrupted")},
      {"push, a chunk probe",
       {"push", "x.y.z", "0.0.3", "src", "--yes"},
       real_address,
       real_address,
       silent,
       "HEAD /chunk/x.y.z/",
       Failure("push", "interrupted")},
      {"pull, a chunk",
       {"pull"},
       real_address,
       real_address,
       silent,
       "GET /chunk/x.y.z/",
       Failure("pull", "interrupted"),
       "",
       Path("work/z")},
      {"reset, a chunk",
       {"reset", "0.0.2"},
       real_address,
       real_address,
       silent,
       "GET /chunk/x.y.z/",
       Failure("reset", "interrupted"),
       "",
       Path("work/z")},
      {"list, the metadata service",
       {"list", "x.y.z"},
       silent,
       real_address,
       real_address,
       "GET /meta/list_repo_versions",
       Failure("list", "interrupted")},
      {"discovery", {"list", "x.y.z"}, "", "", "", "GET /services", "[E] interrupted\n", silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel::testing::UnansweringServer quiet;
    auto address = [&](const std::string& a) { return a == silent ? quiet.url() : a; };
    UseFront(address(c.meta), address(c.index), address(c.chunk), address(c.server));
    Process p = StartQelProcess(c.args, {.cwd = c.cwd}, false);
    quiet.WaitForRequest(c.waits_for);
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_EQ(p.out().Text(), c.want_out);
  }
}

TEST_F(FaultTest, RepliesBeyondTheirKindsLimitFailAtOnceUnread) {
  const std::string announced = front_.url() + "/announced";
  const std::string endless = front_.url() + "/endless";
  const std::string real_address = real();
  struct Case {
    std::string name;
    std::string meta, index, chunk;
    std::string want_start;  // of the error line
    std::string want_end;
    uint64_t limit;
  };
  const Case cases[] = {
      {"metadata, announced", announced, real_address, real_address,
       "[E] " + announced + "/meta/get_repo_version?",
       ": reply of 4294967296 bytes exceeds the limit of 16777216 bytes", 16u << 20},
      {"metadata, endless", endless, real_address, real_address,
       "[E] " + endless + "/meta/get_repo_version?",
       ": reply of more than 16777216 bytes exceeds the limit of 16777216 bytes", 16u << 20},
      {"index, announced", real_address, announced, real_address,
       "[E] " + announced + "/index/: " + announced + "/index/",
       ": reply of 4294967296 bytes exceeds the limit of 1073741824 bytes", 1u << 30},
      {"chunk, announced", real_address, real_address, announced,
       "[E] " + announced + "/chunk/x.y.z/",
       ".cacnk: reply of 4294967296 bytes exceeds the limit of 1048576 bytes", 1u << 20},
      {"chunk, endless", real_address, real_address, endless, "[E] " + endless + "/chunk/x.y.z/",
       ".cacnk: reply of more than 1048576 bytes exceeds the limit of 1048576 bytes", 1u << 20},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFront(c.meta, c.index, c.chunk);
    const uint64_t sent_before = front_.sent();
    const auto started = std::chrono::steady_clock::now();
    Outcome r = Qel({"clone", "x.y.z", "0.0.1", "-d", "out" + std::to_string(n++)});
    // Reading the announced gigabytes, or waiting for an endless body to time out, takes a
    // minute; failing on the headers or at the limit takes a moment.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, StartsWith(c.want_start));
    EXPECT_THAT(r.out, HasSubstr(c.want_end + "\n\nRun 'qel clone --help' for usage.\n"));
    // The client hung up at the limit: the front got out no more than that and what the
    // sockets' buffers took in, for every request together.
    EXPECT_LT(front_.sent() - sent_before, c.limit + (uint64_t{64} << 20));
  }
  // A reply too large is final: no path was asked for twice.
  for (const auto& [path, count] : front_.Paths()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(count, 1);
  }
}

TEST_F(FaultTest, PasswordsInServiceAddressesAreMasked) {
  const std::string real_address = real();
  const std::string port = front_.url().substr(front_.url().rfind(':') + 1);
  const std::string real_port = real_address.substr(real_address.rfind(':') + 1);
  UseFront("http://meta:pw-meta@127.0.0.1:" + real_port,
           "http://index:pw-index@127.0.0.1:" + real_port,
           "http://chunk:pw-chunk@127.0.0.1:" + port + "/announced",
           "http://user:pw-server@127.0.0.1:" + port);
  Outcome r = Qel({"--verbose", "clone", "x.y.z", "0.0.1", "-d", "out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[V] use configuration: {\"server\":\"http://user:xxxxx@127.0.0.1:" +
                               port + "\","));
  EXPECT_THAT(r.out, HasSubstr("[V] meta-server: http://meta:xxxxx@127.0.0.1:" + real_port + "\n"));
  EXPECT_THAT(r.out,
              HasSubstr("[V] index-server: http://index:xxxxx@127.0.0.1:" + real_port + "\n"));
  EXPECT_THAT(r.out,
              HasSubstr("[V] chunk-server: http://chunk:xxxxx@127.0.0.1:" + port + "/announced\n"));
  EXPECT_THAT(r.out,
              HasSubstr("[E] http://chunk:xxxxx@127.0.0.1:" + port + "/announced/chunk/x.y.z/"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("pw-")));

  // Discovery's own failure names the server the same way.
  const std::string closed = "http://user:pw-server@127.0.0.1:1";
  WriteFile(config_, "server: " + closed + "\n");
  Outcome d = Qel({"list", "x.y.z"});
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.out, "[E] get services from http://user:xxxxx@127.0.0.1:1/services fail\n");
}

}  // namespace
}  // namespace qel::e2e
