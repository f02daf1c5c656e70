#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.hpp"
#include "test_certs.hpp"

#include "qel/base/http/http.hpp"

#include "support/temp_dir.hpp"

namespace qel::http {
namespace {

using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>((i * 31 + i / 251) & 0xff);
  }
  return b;
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::shared_ptr<Client> MustClient(const ClientOptions& options = {}) {
  auto client = NewClient(options);
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// What the fake server saw of the last request; written by its threads, read by the test.
struct Seen {
  std::mutex mu;
  std::string method;
  httplib::Headers headers;
  std::string body;

  void Record(const httplib::Request& req) {
    std::scoped_lock lock(mu);
    method = req.method;
    headers = req.headers;
    body = req.body;
  }
  bool Has(const std::string& name) {
    std::scoped_lock lock(mu);
    return headers.find(name) != headers.end();
  }
  std::string Header(const std::string& name) {
    std::scoped_lock lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// Yields `total` pattern bytes in pieces of at most `piece`, then fails with `error` if set.
class PatternSource : public ByteSource {
 public:
  PatternSource(size_t total, size_t piece, std::optional<std::string> error = std::nullopt)
      : data_(Pattern(total)), piece_(piece), error_(std::move(error)) {}
  Result<size_t> Read(MutableByteSpan buf) override {
    if (pos_ == data_.size()) {
      if (error_) {
        return Fail(*error_);
      }
      return size_t{0};
    }
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  size_t piece_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

class FailingSink : public ByteSink {
 public:
  Result<void> Write(ByteSpan) override { return Fail("sink is full"); }
};

TEST(ClientTest, ReturnsStatusAndBodyWhateverTheStatus) {
  FakeServer fake;
  fake.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("it went away", "text/plain");
  });
  fake.Start();
  auto client = MustClient();
  auto resp = client->Do({.method = "GET", .url = fake.url() + "/gone"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 410);
  EXPECT_EQ(AsString(resp->body), "it went away");
}

TEST(ClientTest, SendsHeadersAsGivenAndNothingThatChangesTheBody) {
  Seen seen;
  FakeServer fake;
  fake.server().Put("/h", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    // A compressed-looking reply must reach the caller byte for byte.
    res.set_header("Content-Encoding", "gzip");
    res.set_content("not really gzip", "application/octet-stream");
  });
  fake.Start();
  auto client = MustClient();
  // Above libcurl's threshold for asking "Expect: 100-continue".
  Bytes body = Pattern(2 << 20);
  auto resp = client->Do({.method = "PUT",
                          .url = fake.url() + "/h",
                          .headers = {{"Authorization", "tok en"}},
                          .body = ByteSpan(body)});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(AsString(resp->body), "not really gzip");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.Header("Authorization"), "tok en");
  EXPECT_EQ(seen.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_FALSE(seen.Has("Accept-Encoding"));
  EXPECT_FALSE(seen.Has("Content-Type"));
  EXPECT_FALSE(seen.Has("Transfer-Encoding"));
  EXPECT_TRUE(seen.body == AsString(body));
}

TEST(ClientTest, SendsHeaderNamesAndValuesExactlyInOrder) {
  testing::RawRecorder raw;
  auto client = MustClient();
  auto resp = client->Do(
      {.url = raw.url() + "/p", .headers = {{"x-lower", "a"}, {"X-Empty", ""}, {"MiXeD", "b c"}}});
  ASSERT_TRUE(resp) << resp.error().message();
  const std::string head = raw.Head();
  EXPECT_THAT(head, StartsWith("GET /p HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nx-lower: a\r\nX-Empty:\r\nMiXeD: b c\r\n"));
}

TEST(ClientTest, RefusesHeadersThatCannotBeSent) {
  struct Case {
    const char* name;
    std::string header_name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"empty name", "", "v", "invalid header field name \"\""},
      {"space in name", "X Y", "v", "invalid header field name \"X Y\""},
      {"colon in name", "X:Y", "v", "invalid header field name \"X:Y\""},
      {"line break in value", "X-A", "a\r\nX-Injected: 1",
       "invalid header field value for \"X-A\""},
      {"NUL in value", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
  };
  FakeServer fake;
  fake.server().Get("/", [](const httplib::Request&, httplib::Response&) {});
  fake.Start();
  auto client = MustClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do({.url = fake.url() + "/", .headers = {{c.header_name, c.value}}});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message(), c.want);
  }
  EXPECT_EQ(fake.connections(), 0);
}

TEST(ClientTest, StreamedUploadOfUnknownLengthArrivesWholeInChunks) {
  Seen seen;
  FakeServer fake;
  fake.server().Put("/up", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("ok", "text/plain");
  });
  fake.Start();
  auto client = MustClient();
  const size_t total = 3 * 1024 * 1024 + 17;
  PatternSource src(total, 7001);
  auto resp = client->Do({.method = "PUT", .url = fake.url() + "/up", .body_stream = &src});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(seen.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(seen.Has("Content-Length"));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_EQ(seen.body.size(), total);
  EXPECT_TRUE(seen.body == AsString(Pattern(total)));
}

TEST(ClientTest, UploadSourceErrorIsTheResult) {
  FakeServer fake;
  fake.server().Put("/up", [](const httplib::Request&, httplib::Response&) {});
  fake.Start();
  auto client = MustClient();
  PatternSource src(100000, 4096, "disk on fire");
  auto resp = client->Do({.method = "PUT", .url = fake.url() + "/up", .body_stream = &src});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "disk on fire");
}

TEST(ClientTest, StreamedDownloadArrivesInTheSink) {
  const size_t total = 5 * 1024 * 1024 + 3;
  const Bytes data = Pattern(total);
  FakeServer fake;
  fake.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(length, 50000);
                               return sink.write(reinterpret_cast<const char*>(&data[offset]), n);
                             });
  });
  fake.Start();
  auto client = MustClient();
  VectorSink sink;
  auto resp = client->Do({.url = fake.url() + "/down", .response_sink = &sink});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(sink.bytes().size(), total);
  EXPECT_TRUE(sink.bytes() == data);

  FailingSink full;
  auto failed = client->Do({.url = fake.url() + "/down", .response_sink = &full});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sink is full");
}

TEST(ClientTest, HeadReportsStatusWithoutBody) {
  Seen seen;
  FakeServer fake;
  fake.server().Get("/obj", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("payload that HEAD must not read", "text/plain");
  });
  fake.Start();
  auto client = MustClient();
  auto resp = client->Do({.method = "HEAD", .url = fake.url() + "/obj"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(seen.method, "HEAD");

  auto missing = client->Do({.method = "HEAD", .url = fake.url() + "/nothing"});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  // The connection stays usable after a bodiless reply.
  auto again = client->Do({.url = fake.url() + "/obj"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(AsString(again->body), "payload that HEAD must not read");
}

TEST(ClientTest, FollowsRedirectsAndSendsABodyOfBytesAgain) {
  Seen seen;
  FakeServer fake;
  fake.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  fake.server().Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved here", "text/plain");
  });
  fake.server().Put("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 307);
  });
  fake.server().Put("/new", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("stored", "text/plain");
  });
  fake.Start();
  auto client = MustClient();

  auto got = client->Do({.url = fake.url() + "/old"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(AsString(got->body), "moved here");

  Bytes body = Pattern(300000);
  auto put = client->Do({.method = "PUT", .url = fake.url() + "/old", .body = ByteSpan(body)});
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status, 200);
  EXPECT_TRUE(seen.body == AsString(body));
}

// An upload of bytes, empty, small or larger than libcurl's buffers, follows each kind of redirect
// as HTTP has it: 301, 302, 307 and 308 send the same method and body again to the new place, 303
// turns the request into a GET there. No header of libcurl's own (a form Content-Type, an Expect)
// is added on the way.
TEST(ClientTest, ABodyOfBytesFollowsEachKindOfRedirect) {
  Seen seen;
  FakeServer fake;
  for (int code : {301, 302, 303, 307, 308}) {
    fake.server().Put(
        "/from/" + std::to_string(code),
        [code](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", code); });
  }
  fake.server().Put("/to", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("stored", "text/plain");
  });
  fake.server().Get("/to", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Record(req);
    res.set_content("seen other", "text/plain");
  });
  fake.Start();
  auto client = MustClient();
  for (size_t size : {size_t{0}, size_t{1000}, size_t{200000}}) {
    Bytes body = Pattern(size);
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, code));
      auto put = client->Do({.method = "PUT",
                             .url = fake.url() + "/from/" + std::to_string(code),
                             .body = ByteSpan(body)});
      ASSERT_TRUE(put) << put.error().message();
      EXPECT_EQ(put->status, 200);
      if (code == 303) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(AsString(put->body), "seen other");
        EXPECT_TRUE(seen.body.empty());
      } else {
        EXPECT_EQ(seen.method, "PUT");
        EXPECT_TRUE(seen.body == AsString(body));
        EXPECT_EQ(seen.Header("Content-Length"), std::to_string(size));
      }
      EXPECT_FALSE(seen.Has("Content-Type"));
      EXPECT_FALSE(seen.Has("Expect"));
    }
  }
}

// A port on which nothing listens: bound, read and closed again.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ClientTest, TransportFailuresCarryLibcurlsMessage) {
  testing::SilentListener silent;
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* name;
    std::string url;
    int64_t timeout_ms;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"never answered", silent.url() + "/x", 200, "Operation timed out after "},
      {"refused", refused + "/x", 0,
       "Failed to connect to 127.0.0.1 port " + refused.substr(refused.rfind(':') + 1)},
      {"not http", "ftp://127.0.0.1/x", 0, "Protocol \"ftp\" not supported"},
      {"malformed", "http://exa mple/", 0, "URL using bad/illegal format"},
  };
  auto client = MustClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do({.url = c.url, .timeout_ms = c.timeout_ms});
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith(c.want_prefix));
  }
}

TEST(ClientTest, ReusesConnectionsFromOneThreadAndFromMany) {
  FakeServer fake;
  fake.server().Get("/n", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("n", "text/plain");
  });
  fake.Start();
  auto client = MustClient();
  for (int i = 0; i < 50; ++i) {
    auto resp = client->Do({.url = fake.url() + "/n"});
    ASSERT_TRUE(resp) << resp.error().message();
  }
  EXPECT_EQ(fake.connections(), 1);

  // Each thread holds at most one handle at a time, so four threads need at most four
  // connections however their requests interleave.
  constexpr int kThreads = 4;
  const int before = fake.connections();
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        auto resp = client->Do({.url = fake.url() + "/n"});
        if (!resp || resp->status != 200) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(fake.connections() - before, kThreads - 1);
  EXPECT_LE(fake.connections(), kThreads);
}

// A handle finishes one request and starts the next with the options it was left with: nothing
// of the earlier request (method, body, headers, limit, sink) may reach the later one.
TEST(ClientTest, AReusedHandleCarriesNothingOfTheRequestBefore) {
  struct Arrived {
    std::string method;
    std::string body;
    std::string content_length;  // "<absent>" when not sent
    std::string transfer_encoding;
    std::string custom;  // the X-Step header
  };
  std::mutex mu;
  std::vector<Arrived> arrived;
  FakeServer fake;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::string("<absent>") : it->second;
    };
    std::scoped_lock lock(mu);
    arrived.push_back({req.method, req.body, header("Content-Length"), header("Transfer-Encoding"),
                       header("X-Step")});
    res.set_content("reply to " + req.method, "text/plain");
  };
  fake.server().Get("/r", record);
  fake.server().Put("/r", record);
  fake.server().Post("/r", record);
  fake.server().Patch("/r", record);
  fake.server().Delete("/r", record);
  fake.Start();

  enum class Body { None, Bytes, Stream };
  struct Step {
    std::string method;
    Body body = Body::None;
    std::string header{};  // sent as X-Step when not empty
    uint64_t max_body = 0;
    // What the server must see and the caller receive.
    std::string want_body{};
    std::string want_length{};
    std::string want_reply{};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string kAbsent = "<absent>";
  const Case cases[] = {
      {"a GET after an upload sends no body",
       {{"PUT", Body::Bytes, "one", 0, "0123456789", "10", "reply to PUT"},
        {"GET", Body::None, "", 0, "", kAbsent, "reply to GET"}}},
      {"a GET after a HEAD reads the body again",
       {{"HEAD", Body::None, "", 0, "", kAbsent, ""},
        {"GET", Body::None, "", 0, "", kAbsent, "reply to GET"}}},
      {"an upload after a HEAD sends its body",
       {{"HEAD", Body::None, "one", 0, "", kAbsent, ""},
        {"PUT", Body::Bytes, "", 0, "0123456789", "10", "reply to PUT"},
        {"HEAD", Body::None, "", 0, "", kAbsent, ""}}},
      {"a plain method after a custom one",
       {{"PATCH", Body::Bytes, "", 0, "0123456789", "10", "reply to PATCH"},
        {"DELETE", Body::None, "", 0, "", kAbsent, "reply to DELETE"},
        {"PUT", Body::Bytes, "", 0, "0123456789", "10", "reply to PUT"},
        {"GET", Body::None, "", 0, "", kAbsent, "reply to GET"}}},
      {"a body of known length after a streamed one",
       {{"PUT", Body::Stream, "", 0, "0123456789", kAbsent, "reply to PUT"},
        {"POST", Body::Bytes, "", 0, "0123456789", "10", "reply to POST"}}},
      {"a limit of one request does not bind the next",
       {{"GET", Body::None, "", 12, "", kAbsent, "reply to GET"},
        {"POST", Body::Bytes, "", 0, "0123456789", "10", "reply to POST"}}},
  };
  const std::string payload = "0123456789";
  // One idle handle at most: every request of a case runs on the handle the one before used.
  auto client = MustClient({.max_idle = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(mu);
      arrived.clear();
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      Request req{.method = step.method, .url = fake.url() + "/r", .max_body = step.max_body};
      if (!step.header.empty()) {
        req.headers = {{"X-Step", step.header}};
      }
      const ByteSpan bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      SpanSource stream(bytes);
      if (step.body == Body::Bytes) {
        req.body = bytes;
      } else if (step.body == Body::Stream) {
        req.body_stream = &stream;
      }
      auto resp = client->Do(req);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(AsString(resp->body), step.want_reply);
      std::scoped_lock lock(mu);
      ASSERT_EQ(arrived.size(), i + 1);
      const Arrived& a = arrived.back();
      EXPECT_EQ(a.method, step.method);
      EXPECT_EQ(a.body, step.want_body);
      EXPECT_EQ(a.content_length, step.want_length);
      EXPECT_EQ(a.transfer_encoding, step.body == Body::Stream ? "chunked" : kAbsent);
      EXPECT_EQ(a.custom, step.header.empty() ? kAbsent : step.header);
    }
  }
  EXPECT_EQ(fake.connections(), 1);
}

class TlsTest : public qel::testing::TempDirTest {
 protected:
  void SetUp() override {
    pki_ = qel::testing::MakeTestPki();
    qel::testing::WriteFile(dir_ / "ca.pem", pki_.ca_cert);
    qel::testing::WriteFile(dir_ / "server.pem", pki_.server_cert);
    qel::testing::WriteFile(dir_ / "server.key", pki_.server_key);
    qel::testing::WriteFile(dir_ / "client.pem", pki_.client_cert);
    qel::testing::WriteFile(dir_ / "client.key", pki_.client_key);
    qel::testing::WriteFile(dir_ / "stray.key", pki_.stray_key);
  }
  std::string Path(const std::string& name) { return dir_ / name; }
  qel::testing::TestPki pki_;
};

TEST_F(TlsTest, BadTlsFilesFailWhenTheClientIsBuilt) {
  struct Case {
    const char* name;
    TlsOptions tls;
    std::string want;
  };
  const Case cases[] = {
      {"missing CA file",
       {.ca_cert = Path("nope.pem")},
       "open " + Path("nope.pem") + ": no such file or directory"},
      {"CA file without certificates",
       {.ca_cert = Path("client.key")},
       "no CA certificates found in ca-cert file"},
      {"key of another certificate",
       {.client_cert = Path("client.pem"), .client_key = Path("stray.key")},
       "failed to load client certificate from " + Path("client.pem")},
      {"missing certificate file",
       {.client_cert = Path("nope.pem"), .client_key = Path("client.key")},
       "failed to load client certificate from " + Path("nope.pem")},
      {"key file holding a certificate",
       {.client_cert = Path("client.pem"), .client_key = Path("client.pem")},
       "failed to load client certificate from " + Path("client.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient({.tls = c.tls});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
}

TEST_F(TlsTest, VerifiesServersAgainstTheGivenAuthoritiesOrNotAtAll) {
  FakeServer fake(
      std::make_unique<httplib::SSLServer>(Path("server.pem").c_str(), Path("server.key").c_str()));
  fake.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  fake.Start();
  struct Case {
    const char* name;
    TlsOptions tls;
    bool ok;
  };
  const Case cases[] = {
      {"private CA", {.ca_cert = Path("ca.pem")}, true},
      {"system authorities only", {}, false},
      {"verification off", {.insecure = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MustClient({.tls = c.tls});
    auto resp = client->Do({.url = fake.url() + "/", .timeout_ms = 10000});
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(AsString(resp->body), "secret");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().message(), HasSubstr("SSL certificate problem"));
    }
  }
}

TEST_F(TlsTest, PresentsTheClientCertificateWhenAsked) {
  FakeServer fake(std::make_unique<httplib::SSLServer>(
      Path("server.pem").c_str(), Path("server.key").c_str(), Path("ca.pem").c_str()));
  fake.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello client", "text/plain");
  });
  fake.Start();

  auto with_cert = MustClient({.tls = {.client_cert = Path("client.pem"),
                                       .client_key = Path("client.key"),
                                       .ca_cert = Path("ca.pem")}});
  auto resp = with_cert->Do({.url = fake.url() + "/", .timeout_ms = 10000});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(AsString(resp->body), "hello client");

  auto without = MustClient({.tls = {.ca_cert = Path("ca.pem")}});
  auto refused = without->Do({.url = fake.url() + "/", .timeout_ms = 10000});
  EXPECT_FALSE(refused && refused->status == 200);
}

// Serves bodies that are too large for the tests' limit: an announced length far beyond it, and
// bodies without an announced length that never end. Counts the bytes it managed to send.
class OversizedServer {
 public:
  OversizedServer() {
    fake_.server().Get("/announced", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kHuge, "application/octet-stream",
          [this](size_t, size_t, httplib::DataSink& sink) { return Send(sink); });
    });
    fake_.server().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this](size_t, httplib::DataSink& sink) { return Send(sink); });
    });
    fake_.server().Get(R"(/exact/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    fake_.server().Get(R"(/chunked/(\d+))",
                       [](const httplib::Request& req, httplib::Response& res) {
                         auto left = std::make_shared<size_t>(std::stoul(req.matches[1]));
                         res.set_chunked_content_provider(
                             "application/octet-stream", [left](size_t, httplib::DataSink& sink) {
                               size_t n = std::min<size_t>(*left, 10000);
                               *left -= n;
                               if (n == 0) {
                                 sink.done();
                                 return true;
                               }
                               return sink.write(std::string(n, 'y').data(), n);
                             });
                       });
    fake_.Start();
  }
  std::string url() const { return fake_.url(); }
  uint64_t sent() const { return sent_.load(); }

  static constexpr size_t kHuge = size_t{4} << 30;

 private:
  bool Send(httplib::DataSink& sink) {
    static const std::string piece(64 * 1024, 'z');
    if (!sink.write(piece.data(), piece.size())) {
      return false;
    }
    sent_ += piece.size();
    return true;
  }

  FakeServer fake_;
  std::atomic<uint64_t> sent_{0};
};

TEST(ClientTest, ReplyBodiesBeyondTheLimitFailWithoutBeingRead) {
  OversizedServer server;
  constexpr uint64_t kLimit = 1 << 20;
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool to_sink;
    std::string want_error;  // empty: success
    size_t want_size = 0;
  };
  const Case cases[] = {
      {"announced beyond the limit", "GET", "/announced", false,
       "reply of 4294967296 bytes exceeds the limit of 1048576 bytes"},
      {"announced one byte beyond", "GET", "/exact/1048577", false,
       "reply of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"endless", "GET", "/endless", false,
       "reply of more than 1048576 bytes exceeds the limit of 1048576 bytes"},
      {"endless into a sink", "GET", "/endless", true,
       "reply of more than 1048576 bytes exceeds the limit of 1048576 bytes"},
      {"unannounced, one byte beyond", "GET", "/chunked/1048577", false,
       "reply of more than 1048576 bytes exceeds the limit of 1048576 bytes"},
      {"announced at the limit", "GET", "/exact/1048576", false, "", 1048576},
      {"unannounced at the limit", "GET", "/chunked/1048576", true, "", 1048576},
      {"HEAD reads no body", "HEAD", "/exact/2000000", false, "", 0},
  };
  auto client = MustClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sent_before = server.sent();
    VectorSink sink;
    auto resp = client->Do({.method = c.method,
                            .url = server.url() + c.path,
                            .timeout_ms = 30000,
                            .response_sink = c.to_sink ? &sink : nullptr,
                            .max_body = kLimit});
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(c.to_sink ? sink.bytes().size() : resp->body.size(), c.want_size);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::ReplyTooLarge);
    EXPECT_EQ(resp.error().message(), c.want_error);
    EXPECT_LE(sink.bytes().size(), kLimit);
    // The client hung up: what the server got out is the limit plus what the sockets' buffers
    // took in, not the gigabytes it was ready to send.
    EXPECT_LT(server.sent() - sent_before, uint64_t{64} << 20);
  }
}

TEST(ClientTest, CancellingAbandonsTheExchangeWhereverItIs) {
  OversizedServer endless;
  testing::UnansweringServer silent;
  // Signals the first bytes of a body, then takes everything.
  class FirstBytes : public ByteSink {
   public:
    Result<void> Write(ByteSpan) override {
      if (first_.exchange(false)) {
        arrived_.count_down();
      }
      return {};
    }
    void Wait() { arrived_.wait(); }

   private:
    std::atomic<bool> first_{true};
    std::latch arrived_{1};
  };
  struct Case {
    const char* name;
    std::function<std::string()> url;
    // Returns once the exchange is at the point where the case cancels it.
    std::function<void(FirstBytes&)> wait;
  };
  const Case cases[] = {
      {"waiting for the reply", [&] { return silent.url() + "/wait"; },
       [&](FirstBytes&) { silent.WaitForRequest("GET /wait "); }},
      {"receiving the body", [&] { return endless.url() + "/endless"; },
       [](FirstBytes& sink) { sink.Wait(); }},
  };
  auto client = MustClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource cancel;
    FirstBytes sink;
    std::optional<Result<Response>> got;
    std::thread t([&] {
      // Only a limit far beyond the test's own, so the outcome cannot be a timeout.
      got = client->Do(
          {.url = c.url(), .timeout_ms = 60000, .response_sink = &sink, .ctx = cancel.context()});
    });
    c.wait(sink);
    cancel.Cancel();
    t.join();
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind(), ErrorKind::Interrupted);
    EXPECT_EQ(got->error().message(), "interrupted");
  }

  // A cancelled context sends nothing at all.
  CancelSource cancelled;
  cancelled.Cancel();
  auto resp = client->Do({.url = silent.url() + "/never", .ctx = cancelled.context()});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(silent.RequestLines().size(), 1u);

  // The client stays usable after abandoned exchanges.
  auto after = client->Do({.url = endless.url() + "/exact/5"});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(AsString(after->body), "xxxxx");
}

TEST(RedactedTest, MasksThePasswordOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://user:secret@host:8080/a/b?q=1#f", "http://user:xxxxx@host:8080/a/b?q=1#f"},
      {"https://user:p%40ss@host", "https://user:xxxxx@host"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://u:pw@x@host/path", "http://u:xxxxx@host/path"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?user=a:b@c", "http://host/?user=a:b@c"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Redacted(c.url), c.want);
  }
}

}  // namespace
}  // namespace qel::http
