#include "qel/client/meta_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"
#include <nlohmann/json.hpp>

#include "qel/app/build_values.hpp"
#include "qel/log/logger.hpp"

namespace qel::client {
namespace {

using qel::testing::FakeServer;
using qel::testing::RawRecorder;

config::Config ConfigFor(const std::string& meta_address, int64_t timeout = 2000) {
  config::Config c;
  c.metaAddress = meta_address;
  c.Timeout = timeout;
  return c;
}

TEST(EncodeQueryTest, SortedByKeyAndFormEncoded) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    std::string want;
  };
  const Case cases[] = {
      {"sorted",
       {{"system", "any"}, {"branch", "prod"}, {"name", "x.y.z"}},
       "branch=prod&name=x.y.z&system=any"},
      {"empty values kept", {{"project", ""}, {"domain", "x"}}, "domain=x&project="},
      {"blank and reserved characters",
       {{"v", "1.0 beta+1/&=?#%:@,;$"}},
       "v=1.0+beta%2B1%2F%26%3D%3F%23%25%3A%40%2C%3B%24"},
      {"unreserved characters stay", {{"v", "aZ09-_.~"}}, "v=aZ09-_.~"},
      {"bytes above ASCII", {{"v", "\xc3\xa9\x01"}}, "v=%C3%A9%01"},
      {"keys are encoded too", {{"a b", "c"}}, "a+b=c"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeQuery(c.query), c.want);
  }
}

TEST(NewMetaServerTest, LocationKeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* meta_address;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/meta"},
      {"HTTPS://meta.example:443/api/v1", "https://meta.example:443/api/v1/meta"},
      {"http://user:secret@host:1", "http://host:1/meta"},
      // The query swallows the "/meta" that is appended to the address.
      {"http://host:1/api?x=1", "http://host:1/api"},
      // No address discovered: a location no request can be made to.
      {"", ":///meta"},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta_address);
    auto meta = NewMetaServer(Context(), ConfigFor(c.meta_address, 1500), opt);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_EQ(meta->location(), c.want);
    EXPECT_EQ(meta->timeout(), 1500);
  }
}

TEST(NewMetaServerTest, UnparsableAddressIsRefused) {
  const ClientOptions opt;
  auto meta = NewMetaServer(Context(), ConfigFor("http://host:8x"), opt);
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().message(),
            "Unable to parse store location http://host:8x/meta : invalid port \":8x\" after "
            "host");
}

TEST(NewMetaServerTest, LogsLocationAndTimeoutVerbosely) {
  const ClientOptions opt;
  log::SetupLogger(true, false);
  ::testing::internal::CaptureStdout();
  auto meta = NewMetaServer(Context(), ConfigFor("http://127.0.0.1:1", 750), opt);
  std::string out = ::testing::internal::GetCapturedStdout();
  log::SetupLogger(false, false);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(out, "[V] new meta server with http://127.0.0.1:1/meta, 750\n");
}

TEST(MetaServerTest, WithoutDiscoveredAddressEveryOperationFailsBeforeSending) {
  const ClientOptions opt;
  auto meta = NewMetaServer(Context(), ConfigFor(""), opt);
  ASSERT_TRUE(meta.has_value());
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::string want;
  };
  const Case cases[] = {
      {"get_repo",
       [&]() -> Result<void> {
         QEL_TRY(meta->GetRepo("x", "y", "z"));
         return {};
       },
       "parse \":///meta/get_repo?business=y&domain=x&name=z\": missing protocol scheme"},
      {"new_repo_version_id",
       [&]() -> Result<void> {
         QEL_TRY(meta->NewRepoVersionId("x.y.z", "1", "prod", "linux.amd64"));
         return {};
       },
       "parse \":///meta/new_repo_version_id\": missing protocol scheme"},
      {"commit_repo_version",
       [&]() { return meta->CommitRepoVersion("id", "x.y.z", "1", "prod", "", "linux.amd64", ""); },
       "parse \":///meta/commit_repo_version\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The request line of each query, read from the bytes that reached the server: the query must
// be sorted by key and form-encoded exactly.
TEST(MetaServerTest, QueryStringsAreSortedByKey) {
  struct Case {
    const char* name;
    std::function<void(const MetaServer&)> call;
    std::string want;
  };
  const Case cases[] = {
      {"get_repo_version",
       [](const MetaServer& m) { (void)m.GetRepoVersion("x.y.z", "0.0.1", "prod", "linux.amd64"); },
       "GET /meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version=0.0.1 "
       "HTTP/1.1\r\n"},
      {"get_repo_version with an empty version and blanks",
       [](const MetaServer& m) { (void)m.GetRepoVersion("x.y.z", "", "my branch", "any"); },
       "GET /meta/get_repo_version?branch=my+branch&name=x.y.z&system=any&version= HTTP/1.1\r\n"},
      {"list_repo_versions",
       [](const MetaServer& m) { (void)m.ListRepoVersions("x.y.z", "uat", "any", 5, false); },
       "GET /meta/list_repo_versions?branch=uat&detail=false&limit=5&name=x.y.z&status=commited&"
       "system=any HTTP/1.1\r\n"},
      {"list_repo_versions with detail",
       [](const MetaServer& m) {
         (void)m.ListRepoVersions("a-b.c_d.e", "prod", "darwin.arm64", 12, true);
       },
       "GET /meta/list_repo_versions?branch=prod&detail=true&limit=12&name=a-b.c_d.e&"
       "status=commited&system=darwin.arm64 HTTP/1.1\r\n"},
      {"list_repos", [](const MetaServer& m) { (void)m.ListRepos("x", "", "", 5, 0, false); },
       "GET /meta/list_repos?business=&detail=false&domain=x&limit=5&offset=0&project= "
       "HTTP/1.1\r\n"},
      {"list_repos with a negative offset's bit pattern",
       [](const MetaServer& m) {
         (void)m.ListRepos("x", "y", "z", 7, static_cast<uint64_t>(int64_t{-1}), true);
       },
       "GET /meta/list_repos?business=y&detail=true&domain=x&limit=7&"
       "offset=18446744073709551615&project=z HTTP/1.1\r\n"},
      {"get_repo carries the project as name",
       [](const MetaServer& m) { (void)m.GetRepo("x", "y", "z"); },
       "GET /meta/get_repo?business=y&domain=x&name=z HTTP/1.1\r\n"},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRecorder recorder;
    auto meta = NewMetaServer(Context(), ConfigFor(recorder.url()), opt);
    ASSERT_TRUE(meta.has_value());
    c.call(*meta);
    std::string head = recorder.Head();
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), c.want);
  }
}

TEST(MetaServerTest, PathOfTheDiscoveredAddressIsKept) {
  RawRecorder recorder;
  const ClientOptions opt;
  auto meta = NewMetaServer(Context(), ConfigFor(recorder.url() + "/svc"), opt);
  ASSERT_TRUE(meta.has_value());
  (void)meta->GetRepo("x", "y", "z");
  std::string head = recorder.Head();
  EXPECT_EQ(head.substr(0, head.find(" HTTP/")),
            "GET /svc/meta/get_repo?business=y&domain=x&name=z");
}

// A fake metadata service: records every request and answers with the reply set for the test.
class MetaServerFake : public ::testing::Test {
 protected:
  struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
  };

  // One server for the whole suite: stopping a server waits for the client's kept-alive
  // connections to time out.
  static void SetUpTestSuite() {
    state_ = new State;
    server_ = new FakeServer;
    auto handler = [](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock lock(state_->mu);
      state_->requests.push_back({req.method, req.path, req.body, req.headers});
      res.status = state_->status;
      res.set_content(state_->reply, "application/json");
    };
    server_->server().Get(".*", handler);
    server_->server().Put(".*", handler);
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete state_;
  }
  void SetUp() override {
    std::scoped_lock lock(state_->mu);
    state_->requests.clear();
    state_->status = 200;
    state_->reply = R"({"code":0,"msg":"ok","data":null})";
  }

  void Reply(int status, std::string body) {
    std::scoped_lock lock(state_->mu);
    state_->status = status;
    state_->reply = std::move(body);
  }

  std::vector<Recorded> Requests() {
    std::scoped_lock lock(state_->mu);
    return state_->requests;
  }

  MetaServer Meta(const ClientOptions& opt) {
    auto meta = NewMetaServer(Context(), ConfigFor(server_->url()), opt);
    EXPECT_TRUE(meta.has_value());
    return std::move(*meta);
  }

  struct State {
    std::mutex mu;  // guards the members below, shared with the server's threads
    std::vector<Recorded> requests;
    int status = 200;
    std::string reply;
  };
  static inline State* state_ = nullptr;
  static inline FakeServer* server_ = nullptr;
};

TEST_F(MetaServerFake, AuthorizationOnlyWithATokenAndIdentificationAlways) {
  struct Case {
    const char* name;
    bool set;
    std::string token;
    bool want_auth;
  };
  const Case cases[] = {
      {"token", true, "s3cret token", true},
      {"empty token", true, "", false},
      {"no token at all", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opt = NewClientOptions();
    if (c.set) {
      opt.AddString("Authorization", c.token);
    }
    (void)Meta(opt).GetRepo("x", "y", "z");
    auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    const auto& h = requests.back().headers;
    EXPECT_EQ(h.count("Authorization"), c.want_auth ? 1u : 0u);
    if (c.want_auth) {
      EXPECT_EQ(h.find("Authorization")->second, c.token);
    }
    ASSERT_EQ(h.count("Qel-Client-Version"), 1u);
    EXPECT_EQ(h.find("Qel-Client-Version")->second, app::Version);
    ASSERT_EQ(h.count("Qel-Client-Git-Hash"), 1u);
    EXPECT_EQ(h.find("Qel-Client-Git-Hash")->second, app::GitHash);
  }
}

TEST_F(MetaServerFake, NewRepoVersionIdSendsMembersInOrderAndReturnsTheId) {
  Reply(200, R"({"code":0,"msg":"ok","data":{"id":"0123abcd"}})");
  const ClientOptions opt;
  auto id = Meta(opt).NewRepoVersionId("x.y.z", "0.0.1", "prod", "linux.amd64");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "0123abcd");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/meta/new_repo_version_id");
  EXPECT_EQ(requests[0].body,
            R"({"name":"x.y.z","version":"0.0.1","branch":"prod","system":"linux.amd64"})");
  EXPECT_EQ(requests[0].headers.count("Content-Type"), 0u);
}

TEST_F(MetaServerFake, CommitRepoVersionBody) {
  struct Case {
    const char* name;
    std::string hash;
    std::string description;
    // The last two members exactly as they must arrive.
    std::string want_tail;
  };
  const Case cases[] = {
      {"given", "0123456789abcdef0123456789abcdef01234567", "release 1",
       R"("git_hash":"0123456789abcdef0123456789abcdef01234567","description":"release 1"})"},
      {"empty hash and description", "", "", R"j("git_hash":"(unknown)","description":"(none)"})j"},
      {"characters unsafe in HTML are escaped, other text is kept", "h",
       "release <1> & \"more\" caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9",
       R"("git_hash":"h","description":"release \u003c1\u003e \u0026 \"more\" caf)"
       "\xc3\xa9"
       R"( \u2028 \u2029"})"},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto done = Meta(opt).CommitRepoVersion("id7", "x.y.z", "0.0.1", "dev", c.hash, "windows.amd64",
                                            c.description);
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "PUT");
    EXPECT_EQ(requests.back().path, "/meta/commit_repo_version");
    auto body = nlohmann::ordered_json::parse(requests.back().body);
    ASSERT_TRUE(body["build_time"].is_number_integer());
    const int64_t build_time = body["build_time"].get<int64_t>();
    EXPECT_GE(build_time, before);
    EXPECT_LE(build_time, after);
    EXPECT_EQ(requests.back().body,
              R"({"id":"id7","name":"x.y.z","version":"0.0.1","branch":"dev",)"
              R"("system":"windows.amd64","build_time":)" +
                  std::to_string(build_time) + "," + c.want_tail);
    EXPECT_EQ(body["description"], c.description.empty() ? "(none)" : c.description);
  }
}

TEST_F(MetaServerFake, BytesThatAreNotUTF8AreSentAsReplacementCharacters) {
  Reply(200, R"({"code":0,"msg":"ok","data":{"id":"7"}})");
  const ClientOptions opt;
  auto id = Meta(opt).NewRepoVersionId("x.y.z", "bad \xff byte \xe2\x80", "prod", "linux.amd64");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"name":"x.y.z","version":"bad \ufffd byte \ufffd\ufffd","branch":"prod",)"
            R"("system":"linux.amd64"})");
}

TEST_F(MetaServerFake, CommitSucceedsOnStatus200WhateverTheBody) {
  Reply(200, "not json at all");
  const ClientOptions opt;
  EXPECT_TRUE(Meta(opt).CommitRepoVersion("id", "x.y.z", "1", "prod", "", "linux.amd64", ""));
}

TEST_F(MetaServerFake, ServiceErrorsArePassedOnUnchanged) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"envelope", 404, R"({"code":404,"msg":"repository x.y.z not found","data":null})",
       "repository x.y.z not found"},
      {"not an envelope", 502, "Bad Gateway", "Bad Gateway"},
      {"no body", 403, "", "occur error http code 403 but no body"},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(c.status, c.body);
    MetaServer meta = Meta(opt);
    auto repo = meta.GetRepo("x", "y", "z");
    ASSERT_FALSE(repo.has_value());
    EXPECT_EQ(repo.error().message(), c.want);
    auto committed = meta.CommitRepoVersion("id", "x.y.z", "1", "prod", "", "linux.amd64", "");
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message(), c.want);
  }
}

TEST_F(MetaServerFake, GetRepoVersionDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    RepositoryVersion want;
  };
  const std::string kError = "invalid manifest for x.y.z@0.0.1 in prod";
  const Case cases[] = {
      {"full record",
       R"({"code":0,"msg":"ok","data":{"id":"i1","full_name":"x.y.z","branch":"prod",)"
       R"("version":"0.0.1","system":"linux.amd64","git_hash":"abc","description":"d",)"
       R"("status":"commited","created_at":1614834367,"updated_at":1614834368,"extra":[1]}})",
       true,
       {.ID = "i1",
        .FullName = "x.y.z",
        .Branch = "prod",
        .Version = "0.0.1",
        .System = "linux.amd64",
        .GitHash = "abc",
        .Description = "d",
        .Status = "commited",
        .CreatedAt = 1614834367,
        .UpdatedAt = 1614834368}},
      {"no data", R"({"code":0,"msg":"ok"})", true, {}},
      {"null reply", "null", true, {}},
      {"code is not examined",
       R"({"code":17,"msg":"odd","data":{"status":"reserved"}})",
       true,
       {.Status = "reserved"}},
      {"names match without regard to case, nulls leave fields empty",
       R"({"Data":{"ID":"i2","Full_Name":"a.b.c","STATUS":"commited","system":null}})",
       true,
       {.ID = "i2", .FullName = "a.b.c", .Status = "commited"}},
      {"negative time", R"({"data":{"created_at":-3}})", true, {.CreatedAt = -3}},
      {"data is a list", R"({"data":[]})", false, {}},
      {"text where a time belongs", R"({"data":{"created_at":"yesterday"}})", false, {}},
      {"fraction where a time belongs", R"({"data":{"created_at":1.5}})", false, {}},
      {"number where a text belongs", R"({"data":{"status":1}})", false, {}},
      {"code of the wrong type", R"({"code":"0","data":{}})", false, {}},
      {"reply is a list", "[]", false, {}},
      {"not JSON", "<html></html>", false, {}},
      {"empty body", "", false, {}},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(200, c.body);
    auto rv = Meta(opt).GetRepoVersion("x.y.z", "0.0.1", "prod", "linux.amd64");
    if (c.ok) {
      ASSERT_TRUE(rv.has_value()) << rv.error().message();
      EXPECT_EQ(*rv, c.want);
    } else {
      ASSERT_FALSE(rv.has_value());
      EXPECT_EQ(rv.error().message(), kError);
    }
  }
}

TEST_F(MetaServerFake, NewRepoVersionIdDecodingError) {
  Reply(200, R"({"data":{"id":12}})");
  const ClientOptions opt;
  auto id = Meta(opt).NewRepoVersionId("x.y.z", "0.0.2", "uat", "linux.amd64");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "invalid manifest for x.y.z@0.0.2 in uat");
}

TEST_F(MetaServerFake, ListRepoVersionsDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::vector<Version> want;
  };
  const Case cases[] = {
      {"two versions in the order received",
       R"({"code":0,"msg":"ok","data":[{"v":"0.0.2","system":"linux.amd64","git_hash":"h2",)"
       R"("build_time":20,"commit_time":21,"description":"two"},{"v":"0.0.1"}],)"
       R"("has_next":true,"has_prev":false})",
       true,
       {{.V = "0.0.2",
         .System = "linux.amd64",
         .GitHash = "h2",
         .BuildTime = 20,
         .CommitTime = 21,
         .Description = "two"},
        {.V = "0.0.1"}}},
      {"empty list", R"({"data":[],"has_next":false,"has_prev":false})", true, {}},
      {"no data", R"({"code":0})", true, {}},
      {"data is an object", R"({"data":{"v":"1"}})", false, {}},
      {"element of the wrong type", R"({"data":["0.0.1"]})", false, {}},
      {"paging flag of the wrong type", R"({"data":[],"has_next":"yes"})", false, {}},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(200, c.body);
    auto list = Meta(opt).ListRepoVersions("x.y.z", "pre", "any", 5, false);
    if (c.ok) {
      ASSERT_TRUE(list.has_value()) << list.error().message();
      EXPECT_EQ(*list, c.want);
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message(), "invalid versions for x.y.z in pre");
    }
  }
}

TEST_F(MetaServerFake, RepositoryDecoding) {
  const ClientOptions opt;
  Reply(200, R"({"code":0,"msg":"ok","data":[{"id":3,"domain":"x","business":"y","project":"z",)"
             R"("git":"g","description":"d","created_at":1,"updated_at":2},{"domain":"q"}],)"
             R"("has_next":false,"has_prev":true})");
  auto repos = Meta(opt).ListRepos("x", "", "", 5, 0, false);
  ASSERT_TRUE(repos.has_value()) << repos.error().message();
  const std::vector<Repository> want = {{.ID = 3,
                                         .Domain = "x",
                                         .Business = "y",
                                         .Project = "z",
                                         .Git = "g",
                                         .Description = "d",
                                         .CreatedAt = 1,
                                         .UpdatedAt = 2},
                                        {.Domain = "q"}};
  EXPECT_EQ(*repos, want);

  Reply(200, R"({"data":{"id":4,"domain":"a","business":"b","project":"c"}})");
  auto repo = Meta(opt).GetRepo("a", "b", "c");
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  EXPECT_EQ(*repo, (Repository{.ID = 4, .Domain = "a", .Business = "b", .Project = "c"}));
}

TEST_F(MetaServerFake, RepositoryDecodingErrorsNameTheCause) {
  struct Case {
    const char* name;
    std::string body;
    bool list;
    std::string want;
  };
  const Case cases[] = {
      {"negative id in a list", R"({"data":[{"id":-1}]})", true,
       "invalid repos for json: cannot unmarshal number into data[0].id of type uint64"},
      {"list is an object", R"({"data":{}})", true,
       "invalid repos for json: cannot unmarshal object into data of type array"},
      {"record is a text", R"({"data":"x.y.z"})", false,
       "invalid repos for json: cannot unmarshal string into data of type object"},
      {"fraction as time", R"({"data":{"updated_at":2.5}})", false,
       "invalid repos for json: cannot unmarshal number 2.5 into data.updated_at of type int64"},
  };
  const ClientOptions opt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(200, c.body);
    MetaServer meta = Meta(opt);
    std::string error;
    if (c.list) {
      auto r = meta.ListRepos("x", "y", "z", 5, 0, true);
      ASSERT_FALSE(r.has_value());
      error = r.error().message();
    } else {
      auto r = meta.GetRepo("x", "y", "z");
      ASSERT_FALSE(r.has_value());
      error = r.error().message();
    }
    EXPECT_EQ(error, c.want);
  }
}

}  // namespace
}  // namespace qel::client
