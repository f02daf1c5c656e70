// How the server reads the frame of a request: where its body ends, which host it names and what
// its target says. A request that some reader between a client and the server (a proxy, a cache)
// could frame otherwise is refused whole and its connection closed, so that no bytes of it are
// ever taken for another request; its unambiguous neighbours are served.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "raw_client.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "framing-secret";

ServerConfig FramingConfig() {
  ServerConfig config;
  config.tokens = {{kToken, true, true}, {"reader-secret", true, false}};
  return config;
}

// A reservation as a client sends it: a small JSON body.
std::string Reservation() { return ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(); }

std::string Chunked(const std::string& body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

TEST(FramingTest, AmbiguousRequestsAreRefusedAndTheirConnectionClosed) {
  qel::testing::TempDir dir;
  TestServer server(dir.path(), FramingConfig());
  const std::string body = Reservation();
  const std::string put =
      "PUT /meta/new_repo_version_id HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: " +
      std::string(kToken) + "\r\n";
  const std::string get = "Host: 127.0.0.1\r\nAuthorization: " + std::string(kToken) + "\r\n";
  // Answered if the server ever took the bytes after the first body for a request of their own.
  const std::string smuggled =
      "GET /meta/list_repos HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(kToken) +
      "\r\n\r\n";
  const char* both = "a request must not have both Content-Length and Transfer-Encoding";
  const char* coding = "the only transfer coding accepted is chunked";
  const char* nul = "the request target must not contain %00";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* msg;  // of a refusal
  };
  const Case cases[] = {
      {"a length and a chunked body",
       put + fmt::format("Content-Length: {}\r\n", Chunked(body).size() + smuggled.size()) +
           "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body) + smuggled,
       400, both},
      {"a chunked body and a length",
       put + "Transfer-Encoding: chunked\r\n" +
           fmt::format("Content-Length: {}\r\n\r\n", Chunked(body).size()) + Chunked(body) +
           smuggled,
       400, both},
      {"a chunked body and a length of zero",
       put + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body) + smuggled,
       400, both},
      {"two lengths that differ",
       put +
           fmt::format("Content-Length: {}\r\nContent-Length: {}\r\n\r\n", body.size(),
                       body.size() + smuggled.size()) +
           body + smuggled,
       400, "a request must not have two different Content-Length fields"},
      {"an unknown transfer coding", put + "Transfer-Encoding: gzip\r\n\r\n" + body + smuggled, 400,
       coding},
      {"chunked after another coding",
       put + "Transfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(body) + smuggled, 400, coding},
      {"the identity coding", put + "Transfer-Encoding: identity\r\n\r\n" + body + smuggled, 400,
       coding},
      {"two transfer coding fields",
       put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body) +
           smuggled,
       400, coding},
      {"two hosts",
       "GET /meta/list_repos HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: qel.example\r\n"
       "Authorization: " +
           std::string(kToken) + "\r\n\r\n" + smuggled,
       400, "a request must have at most one Host field"},
      {"an encoded NUL in a query value",
       "GET /meta/get_repo?name=x.y.z%00.w HTTP/1.1\r\n" + get + "\r\n" + smuggled, 400, nul},
      {"an encoded NUL in a query key",
       "GET /meta/get_repo?na%00me=x.y.z HTTP/1.1\r\n" + get + "\r\n" + smuggled, 400, nul},
      {"an encoded NUL in the path", "GET /services%00.json HTTP/1.1\r\n" + get + "\r\n" + smuggled,
       400, nul},
      // Unambiguous: served.
      {"two equal lengths",
       put +
           fmt::format("Content-Length: {0}\r\nContent-Length: {0}\r\nConnection: close\r\n\r\n",
                       body.size()) +
           body + smuggled,
       200, nullptr},
      {"chunked in capitals",
       put + "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + Chunked(body) + smuggled,
       200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    raw.Send(c.request);
    EXPECT_TRUE(raw.ReadUntilClosed(5s)) << "still open; received: " << raw.received();
    EXPECT_EQ(FirstStatus(raw.received()), c.status) << raw.received();
    EXPECT_EQ(FinalReplies(raw.received()), 1u) << raw.received();
    if (c.msg != nullptr) {
      EXPECT_TRUE(
          raw.received().ends_with(fmt::format(R"({{"code":400,"msg":"{}","data":null}})", c.msg)))
          << raw.received();
    }

    auto after = server.Client(kToken)->Get("/meta/list_repos");
    ASSERT_TRUE(after) << "no answer on a new connection";
    EXPECT_EQ(after->status, 200);
  }
}

TEST(FramingTest, ContinueIsSentOnlyToAnAuthorisedRequest) {
  qel::testing::TempDir dir;
  TestServer server(dir.path(), FramingConfig());
  const std::string body = Reservation();
  struct Case {
    const char* name;
    std::string fields;
    uint64_t length;
    int status;
  };
  const Case cases[] = {
      {"no token", "", body.size(), 401},
      {"an unknown token", "Authorization: guess\r\n", body.size(), 401},
      {"a token that may not write", "Authorization: reader-secret\r\n", body.size(), 403},
      {"no token and a large body", "", uint64_t{40} << 20, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is never sent: a client that asked to continue waits for the word before sending
    // it, so the refusal must come at once and the connection close after it.
    RawConnection raw(server.port());
    ASSERT_TRUE(raw.Send("PUT /index/123 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields +
                         "Expect: 100-continue\r\n" +
                         fmt::format("Content-Length: {}\r\n\r\n", c.length)));
    EXPECT_TRUE(raw.ReadUntilClosed(5s)) << "still open; received: " << raw.received();
    EXPECT_EQ(raw.received().find("100 Continue"), std::string::npos) << raw.received();
    EXPECT_EQ(FirstStatus(raw.received()), c.status) << raw.received();
  }

  RawConnection raw(server.port());
  ASSERT_TRUE(
      raw.Send("PUT /meta/new_repo_version_id HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Authorization: " +
               std::string(kToken) + "\r\nExpect: 100-continue\r\n" +
               fmt::format("Content-Length: {}\r\n\r\n", body.size())));
  ASSERT_TRUE(raw.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n", 5s)) << raw.received();
  ASSERT_TRUE(raw.Send(body));
  ASSERT_TRUE(raw.ReadUntil("}", 5s, raw.received().find("\r\n\r\n") + 4)) << raw.received();
  EXPECT_EQ(FirstStatus(raw.received()), 200) << raw.received();
  EXPECT_NE(raw.received().find("\"id\""), std::string::npos) << raw.received();
}

}  // namespace
}  // namespace qel::server::testing
