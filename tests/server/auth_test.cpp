// Access tokens, the loopback rule and the access log.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// The fields of each entry are the token, its right to read and its right to write. The order
// matters: the access log names a token by its place in this list, so
// AccessLogHasOneLinePerRequestAndNoToken expects "#2" for the writer. Each token contains the
// word "secret", which that test searches the log lines for.
ServerConfig WithTokens() {
  ServerConfig config;
  config.tokens = {{"reader-secret", true, false},
                   {"writer-secret", true, true},
                   {"upload-only-secret", false, true}};
  return config;
}

// A missing or unknown token gives 401, while a known token without the needed right gives 403. An
// empty header value counts as no token. The whole value has to match, so neither a scheme word
// before the token nor a part of it is accepted.
TEST(AuthTest, EveryRequestNeedsATokenWithTheRight) {
  qel::testing::TempDir dir;
  TestServer server(dir.path(), WithTokens());
  // Every writing case sends this same reservation. Two of them expect 200, so reserving again a
  // version that has not been committed must succeed.
  std::string reserve = ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump();
  struct Case {
    const char* name;
    const char* token;  // nullptr: no Authorization header
    bool write;         // a PUT, else a GET
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"no token reading", nullptr, false, 401, "access token required"},
      {"no token writing", nullptr, true, 401, "access token required"},
      {"empty token", "", false, 401, "access token required"},
      {"unknown token", "guess", false, 401, "unknown access token"},
      {"known token with a scheme word", "Bearer writer-secret", false, 401,
       "unknown access token"},
      {"prefix of a token", "writer-secre", false, 401, "unknown access token"},
      {"read token reading", "reader-secret", false, 200, "ok"},
      {"read token writing", "reader-secret", true, 403, "this access token may not write"},
      {"write-only token reading", "upload-only-secret", false, 403,
       "this access token may not read"},
      {"write-only token writing", "upload-only-secret", true, 200, "ok"},
      {"read-write token reading", "writer-secret", false, 200, "ok"},
      {"read-write token writing", "writer-secret", true, 200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client client("127.0.0.1", server.port());
    httplib::Headers headers;
    if (c.token != nullptr) {
      headers.emplace("Authorization", c.token);
    }
    auto r = c.write ? client.Put("/meta/new_repo_version_id", headers, reserve, "")
                     : client.Get("/meta/list_repos", headers);
    // Without a reply there is no status to read, so the test ends here instead of dereferencing
    // an empty result.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Body(r)["msg"], c.msg);
  }
}

TEST(AuthTest, ObjectRequestsAreGuardedToo) {
  qel::testing::TempDir dir;
  TestServer server(dir.path(), WithTokens());
  auto writer = server.Client("writer-secret");
  auto reader = server.Client("reader-secret");
  // The reservation gives the index requests below a real id, so that a refusal there is about the
  // token and not about an id nobody reserved.
  auto reserved = writer->Put("/meta/new_repo_version_id",
                              ReserveBody("x.y.z", "1", "prod", "linux.amd64").dump(), "");
  std::string id = Body(reserved)["data"]["id"];
  TestChunk chunk = MakeChunk(PlainBytes(3, 1000));

  EXPECT_EQ(reader->Put(ChunkPath("x.y.z", chunk), chunk.body, "")->status, 403);
  EXPECT_EQ(reader->Put("/index/" + id, MakeIndex({chunk}), "")->status, 403);
  // 404 rather than 403 shows two things: the reader may ask, and its refused upload above stored
  // nothing. This has to come before the writer's upload of the same chunk.
  EXPECT_EQ(reader->Head(ChunkPath("x.y.z", chunk))->status, 404);
  // Without a token the answer is 401 and not 404, so it does not tell whether the object exists.
  EXPECT_EQ(server.Client()->Head(ChunkPath("x.y.z", chunk))->status, 401);
  EXPECT_EQ(server.Client()->Get("/index/" + id)->status, 401);

  EXPECT_EQ(writer->Put(ChunkPath("x.y.z", chunk), chunk.body, "")->status, 200);
  EXPECT_EQ(reader->Get(ChunkPath("x.y.z", chunk))->body, chunk.body);
}

TEST(AuthTest, WithoutTokensOnlyLoopbackAddressesAreServed) {
  qel::testing::TempDir dir;
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.1.2.3", true},
      {"localhost", true},  {"::1", true},
      {"0.0.0.0", false},   {"::", false},
      {"10.0.0.1", false},  {"example.com", false},
      {"128.0.0.1", false}, {"::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ListenAddress({c.host, 0}).IsLoopback(), c.loopback);
  }
  ServerOptions options;
  // No tokens are set in these options, so the wildcard address alone must make Open fail.
  options.listen = ListenAddress{"0.0.0.0", 0};
  options.data_dir = dir.path();
  auto server = Server::Open(std::move(options));
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().message(),
            "refusing to listen on 0.0.0.0:0 without access tokens: configure tokens or listen "
            "on a loopback address");
}

TEST(AuthTest, AccessLogHasOneLinePerRequestAndNoToken) {
  qel::testing::TempDir dir;
  TestServer server(dir.path(), WithTokens());
  auto writer = server.Client("writer-secret");
  auto services = writer->Get("/services");
  ASSERT_TRUE(services);
  ASSERT_EQ(services->status, 200);
  // This request carries a query and is refused, so its line must show 401 and no token name.
  ASSERT_EQ(server.Client("bad-secret")->Get("/meta/list_repos?limit=3")->status, 401);
  ASSERT_EQ(writer->Head("/chunk/x.y.z/0000/" + std::string(64, '0') + ".cacnk")->status, 404);
  // The control character must reach the log escaped, as %01, so that it cannot garble a line.
  ASSERT_EQ(writer->Get("/nowhere\x01")->status, 404);
  server.Stop();

  // A line is written once its reply has gone out, so lines of different connections may come
  // in any order.
  auto lines = server.LogLines();
  ASSERT_EQ(lines.size(), 4u);
  // Sorting gives the fixed order that want, named and lines[2] rely on: GET before HEAD, then by
  // path, with /meta before /nowhere before /services.
  std::sort(lines.begin(), lines.end());
  // The groups are the method, the target, the status, the byte count and the optional token name.
  // The time has exactly one decimal, as in "1.5ms".
  const std::regex shape(R"((GET|HEAD|PUT) (\S+) (\d{3}) (\d+) \d+\.\dms( token=\S+)?)");
  const char* want[][3] = {{"GET", "/meta/list_repos", "401"},
                           {"GET", "/nowhere%01", "404"},
                           {"GET", "/services", "200"},
                           {"HEAD", "/chunk/x.y.z/0000/", "404"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape));
    EXPECT_EQ(m[1], want[i][0]);
    EXPECT_TRUE(m[2].str().starts_with(want[i][1]));
    EXPECT_EQ(m[3], want[i][2]);
    // Both tokens sent above contain this word, so one search covers the accepted and the refused
    // one.
    EXPECT_EQ(lines[i].find("secret"), std::string::npos);
  }
  // The writer's token is the second configured one; /services takes no token and a token that
  // matched none has no name.
  const bool named[] = {false, true, false, true};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].ends_with(" token=#2"), named[i]) << lines[i];
  }
  EXPECT_NE(lines[2].find(" 200 " + std::to_string(services->body.size()) + " "), std::string::npos)
      << "the byte count is the body's length";
}

}  // namespace
}  // namespace qel::server::testing
