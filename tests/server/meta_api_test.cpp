// The discovery endpoint and the metadata API, through HTTP, on each catalogue back end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.hpp"
#include "server/pg_meta_store.hpp"
#include "server/service.hpp"
#include "server/sqlite_meta_store.hpp"
#include "test_server.hpp"

#include "qel/castore/chunk/digest.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Runs each TEST_P once per back end against a server of its own, with a fresh directory and, for
// PostgreSQL, a new database. Requests go through client_ over HTTP; OpenCatalogue goes round the
// server to the same catalogue. The client is declared after the server, so it is destroyed first.
class MetaApiTest : public qel::testing::TempDirTest,
                    public ::testing::WithParamInterface<MetaBackend> {
 protected:
  void SetUp() override {
    ServerConfig config;
    if (GetParam() == MetaBackend::kPostgres) {
      config.database = NewTestDatabase();
      // NewTestDatabase may have skipped or failed the test. Returning here leaves server_ and
      // client_ null, which does no harm because GoogleTest does not run the test body after a
      // skip or a fatal failure in SetUp.
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
    }
    database_ = config.database;
    // The data directory is a subdirectory of the temporary one. OpenCatalogue depends on this
    // path, since it opens data/meta.db for SQLite, so the two must change together.
    server_ = std::make_unique<TestServer>(dir_.path() / "data", config);
    client_ = server_->Client();
  }

  // The server's catalogue opened a second time, as another server sharing it (an older one, say)
  // would open it.
  std::unique_ptr<MetaStore> OpenCatalogue() {
    // The result needs some value before the back end is chosen. It starts as a failure, and both
    // branches overwrite it.
    Result<std::unique_ptr<MetaStore>> store = Fail("unreachable");
    if (GetParam() == MetaBackend::kSqlite) {
      store = SqliteMetaStore::Open((dir_.path() / "data" / "meta.db").string());
    } else {
      store = PgMetaStore::Open(database_, 2);
    }
    // A failure to open is recorded here and gives a null pointer, so callers must assert on the
    // pointer before using it.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // Sends the body as it is and hands back the raw reply, for tests that expect a refusal. Tests
  // that only need a reserved version use ReserveId, which checks for status 200 itself.
  httplib::Result Reserve(const json& body) {
    return client_->Put("/meta/new_repo_version_id", body.dump(), "");
  }
  std::string ReserveId(const std::string& name, const std::string& version,
                        const std::string& branch = "prod",
                        const std::string& system = "linux.amd64") {
    auto r = Reserve(ReserveBody(name, version, branch, system));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string. The test goes on after a failure here.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    return Body(r)["data"].value("id", "");
  }
  httplib::Result Commit(const json& body) {
    return client_->Put("/meta/commit_repo_version", body.dump(), "");
  }
  httplib::Result Get(const std::string& path) { return client_->Get(path); }
  // Returns the whole envelope, not just its data, so that callers can also check code and msg
  // when the version is not found. The query must already be URL-encoded.
  json GetVersion(const std::string& query) {
    auto r = Get("/meta/get_repo_version?" + query);
    EXPECT_TRUE(r);
    return Body(r);
  }

  std::string database_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
  // Two different chunks, so that a test can upload one and leave the other missing. Expected
  // messages such as "2 of the 2 chunks" depend on there being two, and on their order for "the
  // first is".
  const std::vector<TestChunk> chunks_ = {MakeChunk(PlainBytes(1, 3000)),
                                          MakeChunk(PlainBytes(2, 5000))};
};

TEST_P(MetaApiTest, ServicesAnnounceTheServerItselfByDefault) {
  auto r = Get("/services");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json want = {{"code", 0},
               {"msg", "ok"},
               {"data",
                {{"meta_address", server_->address()},
                 {"index_address", server_->address()},
                 {"chunk_address", server_->address()}}}};
  EXPECT_EQ(Body(r), want);
  // The announced address must carry the port the server really listens on, and not just some port
  // that both sides agree on.
  EXPECT_EQ(server_->address(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

TEST(ReplyErrorTest, TheBodyIsTheJsonEnvelopeOfTheMessage) {
  struct Case {
    const char* name;
    int status;
    std::string msg;
  };
  // JSON demands an escape for the quote, the backslash and characters below 0x20, while 0x7f may
  // stand as it is. The cases lie on both sides of these borders, so a hand-written escaper that
  // does too much or too little gives different bytes.
  const Case cases[] = {
      {"plain words", 404, "chunk 0123abcd not found in a.b.c"},
      {"empty", 400, ""},
      {"every printable character but quote and backslash", 400,
       " !#$%&'()*+,-./"
       "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~"},
      {"a quote", 400, "invalid name \"x y\""},
      {"a backslash", 400, "path a\\b"},
      {"a line break and a tab", 500, "first\nsecond\tthird"},
      {"a control character", 400, std::string("bell ") + '\x07'},
      {"delete", 400, std::string("del ") + '\x7f'},
      {"UTF-8", 404, "chunk of caf\xc3\xa9 not found"},
      {"bytes that are not UTF-8", 400, "bad \xff\xfe bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res;
    ReplyError(res, c.status, c.msg);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    // ordered_json keeps the members in the order written here. The plain json type sorts its keys
    // and would put data before msg, and the comparison below is of text, not of parsed values.
    nlohmann::ordered_json want{{"code", c.status}, {"msg", c.msg}, {"data", nullptr}};
    // The arguments ask for no indentation, for UTF-8 left unescaped, and for a replacement
    // character in place of invalid bytes. The default handler would throw on "bad \xff\xfe
    // bytes"; with this one each of the two bad bytes becomes U+FFFD.
    EXPECT_EQ(res.body,
              want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

TEST(MetaApiConfigTest, ServicesAnnounceConfiguredAddresses) {
  qel::testing::TempDir dir;
  ServerConfig config;
  config.index_address = "http://cdn.example:8080";
  config.chunk_address = "https://chunks.example";
  TestServer server(dir.path(), config);
  auto r = server.Client()->Get("/services");
  ASSERT_TRUE(r);
  json data = Body(r)["data"];
  // No meta_address was configured, so it falls back to the server's own address although the
  // other two are set. The addresses are filled in one by one, not all or none.
  EXPECT_EQ(data["meta_address"], server.address());
  EXPECT_EQ(data["index_address"], "http://cdn.example:8080");
  EXPECT_EQ(data["chunk_address"], "https://chunks.example");
}

TEST(MetaApiWildcardTest, ServerOnEveryInterfaceAnnouncesTheAddressItWasReachedAt) {
  // Called directly: tests do not listen on every interface.
  qel::testing::TempDir dir;
  auto store = SqliteMetaStore::Open(dir / "meta.db");
  auto objects = OpenObjectStore(dir.path());
  ASSERT_TRUE(store.has_value() && objects.has_value());
  ServerConfig config;
  config.chunk_address = "http://cdn.example";
  Service service(config, std::move(*store), std::move(*objects), "");
  struct Case {
    const char* host;
    int status;
    const char* meta_address;
  };
  // The address is taken from the Host header as received: the port stays even when it is 80, and
  // an IPv6 address keeps its brackets. A host that is empty or holds a slash or a blank is
  // refused, as it could not be put into a URL as it stands.
  const Case cases[] = {
      {"files.example:8080", 200, "http://files.example:8080"},
      {"[2001:db8::1]:80", 200, "http://[2001:db8::1]:80"},
      {"", 400, nullptr},
      {"evil.example/path", 400, nullptr},
      {"a b", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    HttpRequest req;
    req.headers.emplace_back("Host", c.host);
    HttpResponse res;
    service.Services(req, res);
    EXPECT_EQ(res.status, c.status);
    json body = json::parse(res.body);
    // The refused cases have a null meta_address, which must not reach a comparison with a JSON
    // value. They also show that a configured chunk_address does not help: the reply fails as a
    // whole when the other addresses cannot be told.
    if (c.status == 200) {
      EXPECT_EQ(body["data"]["meta_address"], c.meta_address);
      EXPECT_EQ(body["data"]["index_address"], c.meta_address);
      EXPECT_EQ(body["data"]["chunk_address"], "http://cdn.example");
    } else {
      EXPECT_EQ(body["msg"],
                "cannot tell the server's address from the Host header; configure services in "
                "the configuration file");
    }
  }
}

// A catalogue in which, just before each commit, another server sharing it changes the version
// (`overtake`), after the server under test has done its checks.
class OvertakenStore final : public MetaStore {
 public:
  // Keeps a reference to the caller's function, not a copy. The test can therefore change what
  // happens before a commit after the store has been handed to the service, but the function must
  // outlive the store.
  OvertakenStore(std::unique_ptr<MetaStore> inner, std::function<void()>& overtake)
      : inner_(std::move(inner)), overtake_(overtake) {}

  Result<Reservation> Reserve(const VersionKey& key, const std::string& new_id,
                              int64_t now) override {
    return inner_->Reserve(key, new_id, now);
  }
  Result<std::optional<VersionRecord>> FindById(const std::string& id) override {
    return inner_->FindById(id);
  }
  Result<bool> Commit(const CommitValues& values) override {
    // Runs in every call, before the inner commit, so a service that tries the commit again
    // triggers it again. An empty std::function would throw here, so one must be set before a
    // commit is sent.
    overtake_();
    return inner_->Commit(values);
  }
  Result<bool> NoteIndex(const std::string& id, const std::string& digest) override {
    return inner_->NoteIndex(id, digest);
  }
  Result<std::optional<VersionRecord>> FindVersion(const VersionKey& key) override {
    return inner_->FindVersion(key);
  }
  Result<Page<VersionRecord>> ListVersions(const VersionQuery& query) override {
    return inner_->ListVersions(query);
  }
  Result<Page<Repository>> ListRepos(const RepoQuery& query) override {
    return inner_->ListRepos(query);
  }
  Result<std::optional<Repository>> FindRepo(const RepoName& name) override {
    return inner_->FindRepo(name);
  }
  Result<void> RecordChunks(const RepoName& name, const std::vector<std::string>& ids) override {
    return inner_->RecordChunks(name, ids);
  }
  Result<std::vector<std::string>> UnrecordedChunks(const RepoName& name,
                                                    const std::vector<std::string>& ids) override {
    return inner_->UnrecordedChunks(name, ids);
  }
  Result<void> ForgetChunks(const RepoName& name, const std::vector<std::string>& ids) override {
    return inner_->ForgetChunks(name, ids);
  }
  Result<std::optional<std::string>> IndexDigest(const std::string& id) override {
    return inner_->IndexDigest(id);
  }

 private:
  std::unique_ptr<MetaStore> inner_;
  std::function<void()>& overtake_;
};

TEST(MetaApiSharedCatalogueTest, CommitOvertakenByAnotherServerGetsTheAnswerOfALateCommit) {
  // Called directly: the other server is a second store on the same database file.
  qel::testing::TempDir dir;
  auto store = SqliteMetaStore::Open(dir / "meta.db");
  // A second, independent handle on the same file. What it writes is seen by the first store
  // through the database and not through shared memory, just as with two servers.
  auto other = SqliteMetaStore::Open(dir / "meta.db");
  auto objects = OpenObjectStore(dir.path());
  ASSERT_TRUE(store.has_value() && other.has_value() && objects.has_value());
  // The object store the servers share: what the other server uploads lands here.
  ObjectStore* shared_objects = objects->get();
  // Declared before the service, and so destroyed after it, because the store inside the service
  // refers to this variable.
  std::function<void()> overtake;
  Service service(ServerConfig{}, std::make_unique<OvertakenStore>(std::move(*store), overtake),
                  std::move(*objects), "http://127.0.0.1:1");
  const std::vector<TestChunk> chunks = {MakeChunk(PlainBytes(1, 3000))};
  // An index naming a chunk nobody uploaded.
  const TestChunk absent = MakeChunk(PlainBytes(2, 3000));
  // chunks[0] is uploaded in each round and absent never is, so a check of this index finds
  // exactly 1 of 2 chunks missing.
  const std::string unchecked_index = MakeIndex({chunks[0], absent});
  // What the other server's index upload does: note the index, then store it.
  auto digest_of = [](const std::string& index) {
    return castore::Digest
        .Sum(ByteSpan(reinterpret_cast<const uint8_t*>(index.data()), index.size()))
        .String();
  };
  // Changes the digest in the catalogue without touching the stored index. Used alone it leaves
  // the two in disagreement, which is the state that case 4 needs.
  auto note_index = [&](const std::string& id) {
    EXPECT_TRUE((*other)->NoteIndex(id, digest_of(unchecked_index)).value());
  };
  // The ASSERT leaves only this lambda when it fails. The calling case then still runs its commit,
  // and the later checks report on top of it.
  auto store_index = [&](const std::string& id) {
    ASSERT_TRUE(shared_objects
                    ->Publish(IndexObjectName(id),
                              ByteSpan(reinterpret_cast<const uint8_t*>(unchecked_index.data()),
                                       unchecked_index.size()))
                    .has_value());
  };
  struct Case {
    const char* version;
    // What the other server does to the version `id` just before the commit.
    std::function<void(const std::string& id)> other_server;
    int status;
    std::string msg;           // "<id>" stands for the identifier
    const char* status_after;  // of the version after the commit; "" when it is gone
  };
  // Cases 1 and 2 change the version itself, by committing it or by taking its identifier away.
  // Cases 3 and 4 change only its index, so the version stays reserved and the commit must be
  // refused for what the new index lacks. Cases 3 and 4 differ in one step: whether the noted
  // index was also stored.
  const Case cases[] = {
      {"1",
       [&](const std::string& id) {
         // That server checked the index this one is about to check.
         EXPECT_TRUE((*other)
                         ->Commit(CommitValues{id, "", "", 0, 1, digest_of(MakeIndex(chunks))})
                         .value());
       },
       409, "x.y.z:1@prod is already exists", "commited"},
      {"2",
       [&](const std::string& id) {
         // The same four values as in the reservation under test, so this reserves the same
         // version again. The store reports the identifier it replaced, which shows that the case
         // hit the right row and did not create another version.
         VersionKey key{RepoName{"x", "y", "z"}, "2", "prod", "linux.amd64"};
         EXPECT_EQ((*other)->Reserve(key, std::string(32, 'e'), 1).value().superseded_id, id);
       },
       404, "unknown version identifier \"<id>\"; reserve the version again", ""},
      // The other server takes an upload of a new index after the checks of the old one: the
      // new one must be checked before anything is committed.
      {"3",
       [&](const std::string& id) {
         // Note first, store second, the order given above for an index upload. By the time the
         // commit reaches the catalogue, the digest there no longer belongs to the index that the
         // service has checked.
         note_index(id);
         store_index(id);
       },
       409,
       "1 of the 2 chunks named by the index of x.y.z:3@prod are missing from the chunk store, "
       "the first is " +
           absent.hex,
       "reserved"},
      // Its upload was noted but the index never stored (that server failed midway).
      {"4", [&](const std::string& id) { note_index(id); }, 409,
       "the index of x.y.z:4@prod has not been uploaded", "reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    HttpResponse reserved;
    service.NewRepoVersionId(ReserveBody("x.y.z", c.version, "prod", "linux.amd64").dump(),
                             reserved);
    ASSERT_EQ(reserved.status, 200) << reserved.body;
    std::string id = json::parse(reserved.body)["data"]["id"];
    // The chunk is the same in each round and the repository too, so from the second round on this
    // uploads a chunk that is already there. That must succeed as well.
    for (const auto& chunk : chunks) {
      HttpResponse put;
      // PutChunk is given the path without its first seven characters, unlike the HTTP client,
      // which sends all of ChunkPath.
      service.PutChunk(ChunkPath("x.y.z", chunk).substr(7), chunk.body, put);
      ASSERT_EQ(put.status, 200) << put.body;
    }
    HttpResponse index;
    service.PutIndex(id, MakeIndex(chunks), index);
    ASSERT_EQ(index.status, 200) << index.body;

    // Set only now, after the reservation and the uploads, so that the change falls between the
    // checks of the commit and the commit itself. The lambda refers to c and id, which end with
    // this round.
    overtake = [&] { c.other_server(id); };
    HttpResponse res;
    service.CommitRepoVersion(CommitBody(id, "x.y.z", c.version, "prod", "linux.amd64").dump(),
                              res);
    // Replaces the lambda before the locals it refers to go out of scope, and makes a further
    // commit harmless.
    overtake = [] {};
    EXPECT_EQ(res.status, c.status);
    std::string msg = c.msg;
    // Only case 2 has the placeholder. The identifier is made by the service in this round, so the
    // table cannot hold it.
    if (auto at = msg.find("<id>"); at != std::string::npos) {
      msg.replace(at, 4, id);
    }
    EXPECT_EQ(json::parse(res.body)["msg"], msg);
    // Asked through the other store, so the answer is what the shared catalogue holds and not
    // something the service remembers.
    auto after = (*other)->FindById(id);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    // FindById succeeds with an empty optional when the identifier is gone, as in case 2 after the
    // second reservation. That is turned into "" to match the table.
    EXPECT_EQ(*after ? (*after)->status : "", c.status_after);
  }
}

TEST_P(MetaApiTest, ReservationRefusesInvalidRequests) {
  struct Case {
    const char* name;
    std::string body;
    std::string msg;
  };
  // Builds a well-formed body around one bad value. The cases that test the body itself, such as a
  // missing member or a wrong type, write their text by hand.
  auto body = [](const char* name, const char* version, const char* branch, const char* system) {
    return ReserveBody(name, version, branch, system).dump();
  };
  // The messages also fix the order of the checks: "1.0\t" ends in white space, yet it is reported
  // for its control character. Lengths are tried one past the limit, 65 characters for a part and
  // 129 bytes for a version, and a long version is quoted up to 80 characters. One literal is
  // split after \xae because the digit 2 would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"two parts", body("x.y", "1", "prod", "linux.amd64"),
       "invalid repository name \"x.y\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"empty part", body("x..z", "1", "prod", "linux.amd64"),
       "invalid repository name \"x..z\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"four parts", body("a.b.c.d", "1", "prod", "linux.amd64"),
       "invalid repository name \"a.b.c.d\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"slash in a part", body("a.b/c.d", "1", "prod", "linux.amd64"),
       "invalid repository name \"a.b/c.d\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"unknown branch", body("x.y.z", "1", "main", "linux.amd64"),
       "invalid branch \"main\", expected one of prod, pre, uat, dev"},
      {"branch in capitals", body("x.y.z", "1", "PROD", "linux.amd64"),
       "invalid branch \"PROD\", expected one of prod, pre, uat, dev"},
      {"system any", body("x.y.z", "1", "prod", "any"),
       "invalid system \"any\", expected one of linux.amd64, linux.arm64, darwin.amd64, "
       "darwin.arm64, windows.amd64"},
      {"empty version", body("x.y.z", "", "prod", "linux.amd64"), "version must not be empty"},
      {"version of blanks", body("x.y.z", "  ", "prod", "linux.amd64"),
       "version \"  \" is only white space"},
      {"version of an ideographic space", body("x.y.z", "\xe3\x80\x80", "prod", "linux.amd64"),
       "version \"\xe3\x80\x80\" is only white space"},
      {"blank before the version", body("x.y.z", " 1.0", "prod", "linux.amd64"),
       "version \" 1.0\" begins or ends with white space"},
      {"blank after the version", body("x.y.z", "1.0 ", "prod", "linux.amd64"),
       "version \"1.0 \" begins or ends with white space"},
      {"no-break space after the version", body("x.y.z", "1.0\xc2\xa0", "prod", "linux.amd64"),
       "version \"1.0\xc2\xa0\" begins or ends with white space"},
      {"tab after the version", body("x.y.z", "1.0\t", "prod", "linux.amd64"),
       "version \"1.0\\x09\" contains control characters"},
      {"version with a line break", body("x.y.z", "1\n2", "prod", "linux.amd64"),
       "version \"1\\x0a2\" contains control characters"},
      {"part of 65 characters",
       body(("x." + std::string(65, 'b') + ".z").c_str(), "1", "prod", "linux.amd64"),
       "invalid repository name \"x." + std::string(65, 'b') +
           ".z\": each part may be at most 64 characters long"},
      {"version of 129 bytes", body("x.y.z", std::string(129, '1').c_str(), "prod", "linux.amd64"),
       "version \"" + std::string(80, '1') + "...\" is longer than 128 bytes"},
      {"version with a right-to-left override",
       body("x.y.z",
            "1\xe2\x80\xae"
            "2",
            "prod", "linux.amd64"),
       "version \"1\xe2\x80\xae"
       "2\" contains bidirectional formatting characters"},
      {"missing members", "{}",
       "invalid repository name \"\", expected <domain>.<biz>.<project> made of letters, digits, "
       "\"-\" and \"_\""},
      {"member of the wrong type",
       R"({"name": 5, "version": "1", "branch": "prod", "system": "linux.amd64"})",
       "member name must be a string"},
      {"not JSON", "name=x.y.z", "request body is not valid JSON"},
      {"JSON array", "[]", "request body must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the text directly instead of using Reserve, which takes a parsed value: two of the
    // cases are not JSON objects, and one of those is not JSON at all.
    auto r = client_->Put("/meta/new_repo_version_id", c.body, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Body(r), (json{{"code", 400}, {"msg", c.msg}, {"data", nullptr}}));
  }
  // A reservation creates its repository, so the check has to come before anything is written.
  // Most bodies above name the valid repository x.y.z, which would show up in this list if the
  // order were wrong.
  auto repos = Body(Get("/meta/list_repos"));
  EXPECT_EQ(repos["data"], json::array()) << "a refused reservation created a repository";
}

TEST_P(MetaApiTest, ReservedVersionIsReportedWithItsStatus) {
  std::string id = ReserveId("x.y.z", "0.0.1");
  // An identifier is 32 lowercase hexadecimal digits. Other tests make up identifiers of this
  // shape, such as 32 times the letter a, to get past the format check and be refused as unknown.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(ReserveId("x.y.z", "0.0.2"), id);

  json got = GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=0.0.1");
  ASSERT_EQ(got["code"], 0);
  json v = got["data"];
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["full_name"], "x.y.z");
  EXPECT_EQ(v["version"], "0.0.1");
  EXPECT_EQ(v["branch"], "prod");
  EXPECT_EQ(v["system"], "linux.amd64");
  EXPECT_EQ(v["status"], "reserved");
  EXPECT_GT(v["created_at"].get<int64_t>(), 0);
}

TEST_P(MetaApiTest, CommittedVersionCannotBeReservedAgain) {
  // Push leaves the version committed and returns its identifier, which the second commit below
  // needs.
  std::string id = Push(*client_, "x.y.z", "0.0.1", "prod", "linux.amd64", chunks_);
  auto again = Reserve(ReserveBody("x.y.z", "0.0.1", "prod", "linux.amd64"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(Body(again)["msg"], "x.y.z:0.0.1@prod is already exists");
  // Committing the same identifier twice is refused the same way.
  auto recommit = Commit(CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64"));
  ASSERT_TRUE(recommit);
  EXPECT_EQ(recommit->status, 409);
  EXPECT_EQ(Body(recommit)["msg"], "x.y.z:0.0.1@prod is already exists");

  json v = GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=0.0.1")["data"];
  EXPECT_EQ(v["id"], id);
  EXPECT_EQ(v["status"], "commited");
  // The same version on another branch or system is another version.
  EXPECT_FALSE(ReserveId("x.y.z", "0.0.1", "dev").empty());
  EXPECT_FALSE(ReserveId("x.y.z", "0.0.1", "prod", "darwin.arm64").empty());
}

TEST_P(MetaApiTest, ReservingAnUncommittedVersionAgainReplacesItsIdentifier) {
  std::string first = ReserveId("x.y.z", "0.0.1");
  // The index is stored under the first identifier before that is replaced. Without this upload
  // the 404 below would prove nothing, as there would have been no index to lose.
  auto index = client_->Put("/index/" + first, MakeIndex(chunks_), "application/octet-stream");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->status, 200);
  std::string second = ReserveId("x.y.z", "0.0.1");
  ASSERT_NE(second, first);

  // The first identifier is gone: its index, its commit and further uploads.
  EXPECT_EQ(Get("/index/" + first)->status, 404);
  auto commit = Commit(CommitBody(first, "x.y.z", "0.0.1", "prod", "linux.amd64"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->status, 404);
  EXPECT_EQ(Body(commit)["msg"],
            "unknown version identifier \"" + first + "\"; reserve the version again");
  EXPECT_EQ(client_->Put("/index/" + first, MakeIndex(chunks_), "application/octet-stream")->status,
            404);

  EXPECT_EQ(GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=0.0.1")["data"]["id"],
            second);
  // The replaced reservations must not block the version: it can still be taken all the way to a
  // commit.
  Push(*client_, "x.y.z", "0.0.1", "prod", "linux.amd64", chunks_);
}

TEST_P(MetaApiTest, CommitIsRefusedUnlessTheVersionIsComplete) {
  std::string id = ReserveId("x.y.z", "0.0.1");
  std::string other = ReserveId("x.y.z", "0.0.2");
  struct Case {
    const char* name;
    // Runs before the commit is sent.
    std::function<void()> prepare;
    json body;
    int status;
    std::string msg;
  };
  // Returns a function instead of uploading at once, because the table is built before the first
  // case runs. The list of chunks is captured by value, since the parameter it comes from is gone
  // by the time the function is called.
  auto put_index = [&](const std::vector<TestChunk>& chunks) {
    return [&, chunks] {
      ASSERT_EQ(client_->Put("/index/" + id, MakeIndex(chunks), "")->status, 200);
    };
  };
  // Uploads at once, unlike put_index, so the table wraps it in a lambda of its own.
  auto put_chunk = [&](const TestChunk& c) {
    ASSERT_EQ(client_->Put(ChunkPath("x.y.z", c), c.body, "")->status, 200);
  };
  auto nothing = [] {};
  // The cases build on each other and must keep their order: the index uploaded for the second
  // case and the chunk for the third stay in place. One chunk is still missing in all later cases,
  // so their messages also show that a wrong identifier or build time is reported before a missing
  // chunk.
  const Case cases[] = {
      {"no index uploaded", nothing, CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64"), 409,
       "the index of x.y.z:0.0.1@prod has not been uploaded"},
      {"both chunks missing", put_index(chunks_),
       CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64"), 409,
       "2 of the 2 chunks named by the index of x.y.z:0.0.1@prod are missing from the chunk "
       "store, the first is " +
           chunks_[0].hex},
      {"second chunk missing", [&] { put_chunk(chunks_[0]); },
       CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64"), 409,
       "1 of the 2 chunks named by the index of x.y.z:0.0.1@prod are missing from the chunk "
       "store, the first is " +
           chunks_[1].hex},
      {"identifier of another version", nothing,
       CommitBody(other, "x.y.z", "0.0.1", "prod", "linux.amd64"), 409,
       "version identifier " + other +
           " was reserved for x.y.z:0.0.2@prod (linux.amd64), not x.y.z:0.0.1@prod "
           "(linux.amd64)"},
      {"other system", nothing, CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.arm64"), 409,
       "version identifier " + id +
           " was reserved for x.y.z:0.0.1@prod (linux.amd64), not x.y.z:0.0.1@prod "
           "(linux.arm64)"},
      {"unknown identifier", nothing,
       CommitBody(std::string(32, 'a'), "x.y.z", "0.0.1", "prod", "linux.amd64"), 404,
       "unknown version identifier \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"; reserve the version "
       "again"},
      {"malformed identifier", nothing, CommitBody("../x", "x.y.z", "0.0.1", "prod", "linux.amd64"),
       400, "invalid version identifier \"../x\""},
      {"negative build time", nothing, CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64", -5),
       400, "member build_time must be a non-negative whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT that fails in here leaves only the prepare function, so the commit is still sent
    // and may fail for a second reason.
    c.prepare();
    auto r = Commit(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Body(r)["msg"], c.msg);
    // Checked after each refusal, because a commit that was refused but had already changed the
    // status would make the next cases fail for the wrong reason.
    EXPECT_EQ(
        GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=0.0.1")["data"]["status"],
        "reserved");
  }
  // The last missing piece. The same commit now passes, so the refusals above left the reservation
  // usable.
  put_chunk(chunks_[1]);
  auto r = Commit(CommitBody(id, "x.y.z", "0.0.1", "prod", "linux.amd64"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["data"]["status"], "commited");
}

TEST_P(MetaApiTest, CommitRecordsBuildTimeHashAndDescription) {
  struct Case {
    const char* name;
    const char* version;
    int64_t build_time;
  };
  // A build time of 0 stands for none given. It is accepted, unlike the negative one in the test
  // above.
  const Case cases[] = {{"client build time", "1.0", 1700000000}, {"no build time", "2.0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = ReserveId("x.y.z", c.version);
    // Read before the commit, because a commit with a build time overwrites created_at and the
    // time of the reservation could not be read afterwards.
    int64_t reserved_at = GetVersion(std::string("branch=prod&name=x.y.z&system=linux.amd64&"
                                                 "version=") +
                                     c.version)["data"]["created_at"];
    for (const auto& chunk : chunks_) {
      client_->Put(ChunkPath("x.y.z", chunk), chunk.body, "");
    }
    ASSERT_EQ(client_->Put("/index/" + id, MakeIndex(chunks_), "")->status, 200);
    json body = CommitBody(id, "x.y.z", c.version, "prod", "linux.amd64", c.build_time);
    body["git_hash"] = "0123456789abcdef0123456789abcdef01234567";
    body["description"] = "first release";
    ASSERT_EQ(Commit(body)->status, 200);

    // For version 1.0 this gives 1700000000, the time from the commit. For 2.0 the build time is
    // 0, so the time of the reservation stays.
    int64_t expected_created = c.build_time != 0 ? c.build_time : reserved_at;
    json v = GetVersion(std::string("branch=prod&name=x.y.z&system=linux.amd64&version=") +
                        c.version)["data"];
    EXPECT_EQ(v["status"], "commited");
    EXPECT_EQ(v["git_hash"], "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(v["description"], "first release");
    EXPECT_EQ(v["created_at"], expected_created);
    // Not strictly greater: the reservation and the commit may fall into the same tick of the
    // clock.
    EXPECT_GE(v["updated_at"].get<int64_t>(), reserved_at);

    // Lists are newest first, so with a limit of 1 the only entry is the version committed in this
    // round, also in the second round when two are committed. The list calls created_at build_time
    // and updated_at has its counterpart in commit_time.
    json list =
        Body(Get("/meta/list_repo_versions?branch=prod&detail=true&limit=1&name=x.y.z&"
                 "status=commited&system=linux.amd64"));
    json entry = list["data"][0];
    EXPECT_EQ(entry["v"], c.version);
    EXPECT_EQ(entry["build_time"], expected_created);
    EXPECT_GE(entry["commit_time"].get<int64_t>(), reserved_at);
    EXPECT_EQ(entry["git_hash"], "0123456789abcdef0123456789abcdef01234567");
  }
}

TEST_P(MetaApiTest, VersionsWithInnerBlanksAreTakenAndOldOnesEndingInBlanksAreStillFound) {
  // Passes the version as a parameter so that the client encodes it. Blanks and the bytes of a
  // no-break space cannot be written as they are into the query string that GetVersion takes.
  auto get = [&](const std::string& version) {
    return Body(client_->Get(
        "/meta/get_repo_version",
        httplib::Params{
            {"branch", "prod"}, {"name", "x.y.z"}, {"system", "linux.amd64"}, {"version", version}},
        httplib::Headers{}));
  };
  for (const char* version : {"1.0", "1 0",
                              "1.0 rc\xc2\xa0"
                              "2"}) {
    SCOPED_TRACE(version);
    std::string id = ReserveId("x.y.z", version);
    json found = get(version);
    EXPECT_EQ(found["data"]["id"], id);
    EXPECT_EQ(found["data"]["version"], version);
  }

  // An older server took versions that end in a blank: asked for exactly, they are found, and
  // such a reservation can still be committed.
  auto older = OpenCatalogue();
  ASSERT_TRUE(older);
  const RepoName name{"x", "y", "z"};
  const std::string committed_id(32, 'c');
  // Goes straight to the store, because the endpoint refuses a version that ends in a blank. The
  // store itself does not judge the text, so the check belongs to the service.
  ASSERT_TRUE(older->Reserve(VersionKey{name, "2.0 ", "prod", "linux.amd64"}, committed_id, 100)
                  .value()
                  .reserved);
  // No index or chunk was uploaded for this version. The store commits what it is told; the checks
  // for completeness are made by the service before it calls the store.
  ASSERT_TRUE(older->Commit(CommitValues{committed_id, "abc", "", 0, 200, ""}).value());
  json found = get("2.0 ");
  EXPECT_EQ(found["data"]["id"], committed_id);
  EXPECT_EQ(found["data"]["status"], "commited");
  // The lookup compares the exact text. If the server trimmed versions, "2.0" would find "2.0 "
  // here.
  EXPECT_EQ(get("2.0")["code"], 404);

  const std::string reserved_id(32, 'd');
  ASSERT_TRUE(older->Reserve(VersionKey{name, "3.0 ", "prod", "linux.amd64"}, reserved_id, 100)
                  .value()
                  .reserved);
  for (const auto& chunk : chunks_) {
    ASSERT_EQ(client_->Put(ChunkPath("x.y.z", chunk), chunk.body, "")->status, 200);
  }
  ASSERT_EQ(client_->Put("/index/" + reserved_id, MakeIndex(chunks_), "")->status, 200);
  // Goes through the server this time. The rule against outer blanks must therefore apply to new
  // reservations only; applied to commits too, it would strand this one.
  auto commit = Commit(CommitBody(reserved_id, "x.y.z", "3.0 ", "prod", "linux.amd64"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->status, 200) << commit->body;
  EXPECT_EQ(get("3.0 ")["data"]["status"], "commited");
}

TEST_P(MetaApiTest, CommitWithoutAGitHashIsRefusedAndTheVersionStaysReserved) {
  // Gives latest() a version to return while 2.0 is refused. It also puts the chunks into the
  // repository, which is why 2.0 needs nothing but its index before it can be committed.
  Push(*client_, "x.y.z", "1.0", "prod", "linux.amd64", chunks_);
  std::string id = ReserveId("x.y.z", "2.0");
  ASSERT_EQ(client_->Put("/index/" + id, MakeIndex(chunks_), "")->status, 200);
  auto latest = [&] {
    return GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=")["data"]["version"];
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Three ways to leave out the hash, all with the same answer. The message names the member in
  // the absent case too, where no value was sent.
  const Case cases[] = {
      {"empty", [](json& body) { body["git_hash"] = ""; }},
      {"null", [](json& body) { body["git_hash"] = nullptr; }},
      {"absent", [](json& body) { body.erase("git_hash"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CommitBody fills in a hash, which the change then takes away. A fresh body for each case
    // keeps the changes from adding up.
    json body = CommitBody(id, "x.y.z", "2.0", "prod", "linux.amd64");
    c.change(body);
    auto r = Commit(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Body(r),
              (json{{"code", 400}, {"msg", "git_hash must not be empty"}, {"data", nullptr}}));
    EXPECT_EQ(GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=2.0")["data"]["status"],
              "reserved");
    // A refused commit must not move the latest version either, which is what clients that ask for
    // no version get.
    EXPECT_EQ(latest(), "1.0");
  }
  // The same reservation, committed with a hash.
  auto r = Commit(CommitBody(id, "x.y.z", "2.0", "prod", "linux.amd64"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(latest(), "2.0");
}

TEST_P(MetaApiTest, EmptyVersionSelectsTheLatestCommitOfBranchAndSystem) {
  auto latest = [&](const std::string& branch, const std::string& system) {
    return GetVersion("branch=" + branch + "&name=x.y.z&system=" + system + "&version=");
  };
  // Asked before anything is pushed: even for a repository that does not exist yet, the answer is
  // about the missing commit and not about the repository.
  json none = latest("prod", "linux.amd64");
  EXPECT_EQ(none["code"], 404);
  EXPECT_EQ(none["msg"], "x.y.z@prod has no committed version for linux.amd64");

  // Commit order decides, not the version text.
  Push(*client_, "x.y.z", "0.0.2", "prod", "linux.amd64", chunks_);
  Push(*client_, "x.y.z", "0.0.1", "prod", "linux.amd64", chunks_);
  Push(*client_, "x.y.z", "0.0.9", "dev", "linux.amd64", chunks_);
  Push(*client_, "x.y.z", "0.0.8", "prod", "darwin.arm64", chunks_);
  // The 0.1.0 reservation is the last event on prod for linux.amd64, so a search by newest row
  // without regard to status would return it.
  ReserveId("x.y.z", "0.1.0");  // newer, but never committed

  // 0.0.1 was pushed after 0.0.2, so it wins here although its number is lower. The 0.0.9 and
  // 0.0.8 commits came later still, but on another branch or system.
  EXPECT_EQ(latest("prod", "linux.amd64")["data"]["version"], "0.0.1");
  EXPECT_EQ(latest("dev", "linux.amd64")["data"]["version"], "0.0.9");
  EXPECT_EQ(latest("prod", "darwin.arm64")["data"]["version"], "0.0.8");
  json missing = latest("uat", "linux.amd64");
  EXPECT_EQ(missing["code"], 404);
  EXPECT_EQ(missing["msg"], "x.y.z@uat has no committed version for linux.amd64");
  // A version asked for by name gets a message that names it, different from the one for an empty
  // version.
  json unknown = GetVersion("branch=prod&name=x.y.z&system=linux.amd64&version=7.7.7");
  EXPECT_EQ(unknown["code"], 404);
  EXPECT_EQ(unknown["msg"], "x.y.z:7.7.7@prod not found for linux.amd64");
}

TEST_P(MetaApiTest, VersionListsAreNewestFirstAndPaged) {
  for (const char* v : {"1", "2", "3", "4", "5"}) {
    Push(*client_, "x.y.z", v, "prod", "linux.amd64", chunks_);
  }
  // Versions 6 and 7 are there to be filtered out: 6 belongs to another system and 7 is never
  // committed. A filter that is ignored shows up as one of them at the head of a page.
  Push(*client_, "x.y.z", "6", "prod", "windows.amd64", chunks_);
  ReserveId("x.y.z", "7");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> versions;
    bool has_next;
    bool has_prev;
  };
  const std::string base = "branch=prod&detail=false&name=x.y.z&";
  // has_prev follows the offset and not the rows found, so an offset of 9 over five versions still
  // has a previous page. Without a status the reserved 7 comes first and 5 follows, as 6 is for
  // another system. The huge limit is the largest unsigned 64-bit number, for which limit + 1
  // would wrap to 0. An unknown repository gives an empty page and no error.
  const Case cases[] = {
      {"first page", base + "limit=2&status=commited&system=linux.amd64", {"5", "4"}, true, false},
      {"middle page",
       base + "limit=2&offset=2&status=commited&system=linux.amd64",
       {"3", "2"},
       true,
       true},
      {"last page",
       base + "limit=2&offset=4&status=commited&system=linux.amd64",
       {"1"},
       false,
       true},
      {"past the end",
       base + "limit=2&offset=9&status=commited&system=linux.amd64",
       {},
       false,
       true},
      {"every system", base + "limit=3&status=commited&system=any", {"6", "5", "4"}, true, false},
      {"reserved included without status",
       base + "limit=2&system=linux.amd64",
       {"7", "5"},
       true,
       false},
      {"huge limit",
       base + "limit=18446744073709551615&status=commited&system=linux.amd64",
       {"5", "4", "3", "2", "1"},
       false,
       false},
      {"other branch",
       "branch=uat&name=x.y.z&limit=5&status=commited&system=any",
       {},
       false,
       false},
      {"unknown repository",
       "branch=prod&name=q.q.q&limit=5&status=commited&system=any",
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get("/meta/list_repo_versions?" + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json body = Body(r);
    std::vector<std::string> got;
    for (const auto& v : body["data"]) {
      got.push_back(v["v"]);
    }
    EXPECT_EQ(got, c.versions);
    EXPECT_EQ(body["has_next"], c.has_next);
    EXPECT_EQ(body["has_prev"], c.has_prev);
  }
}

TEST_P(MetaApiTest, ListQueriesRefuseInvalidParameters) {
  struct Case {
    const char* name;
    std::string path;
    std::string msg;
  };
  // Lists accept the system any, which a reservation refuses, so the expected message ends with
  // it. The search part is sent as a%2Eb and quoted as a.b: it is checked after decoding, so an
  // encoded dot cannot slip past.
  const Case cases[] = {
      {"limit not a number", "/meta/list_repo_versions?branch=prod&limit=ten&name=x.y.z&system=any",
       "limit must be a whole number, not \"ten\""},
      {"negative offset", "/meta/list_repos?domain=x&offset=-1",
       "offset must be a whole number, not \"-1\""},
      {"detail not a boolean", "/meta/list_repos?detail=yes",
       "detail must be true or false, not "
       "\"yes\""},
      {"unknown status", "/meta/list_repo_versions?branch=prod&name=x.y.z&status=done&system=any",
       "status must be commited or empty, not \"done\""},
      {"system current", "/meta/list_repo_versions?branch=prod&name=x.y.z&system=current",
       "invalid system \"current\", expected one of linux.amd64, linux.arm64, darwin.amd64, "
       "darwin.arm64, windows.amd64, any"},
      {"search part with a dot", "/meta/list_repos?domain=a%2Eb",
       "domain \"a.b\" may only contain letters, digits, \"-\" and \"_\""},
      {"get_repo without project", "/meta/get_repo?business=y&domain=x",
       "invalid repository name \"x.y.\", expected <domain>.<biz>.<project> made of letters, "
       "digits, \"-\" and \"_\""},
      {"get_repo_version without branch",
       "/meta/get_repo_version?name=x.y.z&system=linux.amd64&version=1",
       "invalid branch \"\", expected one of prod, pre, uat, dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Body(r)["msg"], c.msg);
  }
}

TEST_P(MetaApiTest, RepositorySearchMatchesPrefixesInNameOrder) {
  // Created out of order, so that a list in order of creation cannot pass for one in order of
  // name.
  for (const char* name : {"b.a.a", "a.bb.c", "ab.x.y", "a.b.c", "a_x.b.c", "a.b.d"}) {
    ReserveId(name, "1");
  }
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> repos;
    bool has_next;
    bool has_prev;
  };
  // Each part is matched as a prefix, so business=b finds b and bb. In an SQL LIKE pattern an
  // unescaped underscore stands for any one character, and "a_" would then find ab.x.y too. The
  // order is by byte value: "_" comes before "b", so a_x precedes ab on both back ends, whatever
  // order a locale might prefer. The page at offset 2 holds the third and fourth of five matches,
  // hence a page on either side.
  const Case cases[] = {
      {"everything",
       "limit=10",
       {"a.b.c", "a.b.d", "a.bb.c", "a_x.b.c", "ab.x.y", "b.a.a"},
       false,
       false},
      {"domain prefix",
       "domain=a&limit=10",
       {"a.b.c", "a.b.d", "a.bb.c", "a_x.b.c", "ab.x.y"},
       false,
       false},
      {"underscore is no wildcard", "domain=a_&limit=10", {"a_x.b.c"}, false, false},
      {"two parts",
       "business=b&domain=a&limit=10",
       {"a.b.c", "a.b.d", "a.bb.c", "a_x.b.c"},
       false,
       false},
      {"three parts", "business=b&domain=a&limit=10&project=d", {"a.b.d"}, false, false},
      {"project alone", "limit=10&project=c", {"a.b.c", "a.bb.c", "a_x.b.c"}, false, false},
      {"paged", "domain=a&limit=2&offset=2", {"a.bb.c", "a_x.b.c"}, true, true},
      {"no match", "domain=zz&limit=10", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get("/meta/list_repos?detail=false&" + c.query);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json body = Body(r);
    std::vector<std::string> got;
    for (const auto& repo : body["data"]) {
      // Put together again from the three parts, so the parts have to come back separately and in
      // the right members.
      got.push_back(repo["domain"].get<std::string>() + "." + repo["business"].get<std::string>() +
                    "." + repo["project"].get<std::string>());
    }
    EXPECT_EQ(got, c.repos);
    EXPECT_EQ(body["has_next"], c.has_next);
    EXPECT_EQ(body["has_prev"], c.has_prev);
  }
}

TEST_P(MetaApiTest, RepositoryIsCreatedByItsFirstReservation) {
  // The query parameter for the project is called name, while the reply below calls it project.
  auto missing = Get("/meta/get_repo?business=y&domain=x&name=z");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Body(missing)["msg"], "repository x.y.z not found");

  ReserveId("x.y.z", "1");
  json repo = Body(Get("/meta/get_repo?business=y&domain=x&name=z"))["data"];
  EXPECT_GT(repo["id"].get<uint64_t>(), 0u);
  EXPECT_EQ(repo["domain"], "x");
  EXPECT_EQ(repo["business"], "y");
  EXPECT_EQ(repo["project"], "z");
  EXPECT_EQ(repo["git"], "");
  EXPECT_EQ(repo["description"], "");
  EXPECT_GT(repo["created_at"].get<int64_t>(), 0);
  // Equal times are allowed, as nothing has changed the repository since it was created.
  EXPECT_GE(repo["updated_at"].get<int64_t>(), repo["created_at"].get<int64_t>());
}

TEST_P(MetaApiTest, UnknownPathsAndMethodsGetAJsonError) {
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  // A known path with the wrong method gets the same 404 and the same body as an unknown path, not
  // a 405. The requests are wrapped in lambdas so that they are sent inside the loop, under the
  // trace of their case.
  const Case cases[] = {
      {"unknown endpoint", [&] { return Get("/meta/delete_repo"); }, 404},
      {"root", [&] { return Get("/"); }, 404},
      {"POST instead of PUT",
       [&] { return client_->Post("/meta/new_repo_version_id", "{}", "application/json"); }, 404},
      {"GET of a PUT endpoint", [&] { return Get("/meta/commit_repo_version"); }, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Body(r), (json{{"code", c.status}, {"msg", "not found"}, {"data", nullptr}}));
  }
}

TEST_P(MetaApiTest, OversizedMetadataBodyIsRefused) {
  json body = ReserveBody("x.y.z", "1", "prod", "linux.amd64");
  // 70 * 1024 is 71680 bytes, above the limit of 65536 even before the other members are counted.
  // Those are valid, so the size is the only reason to refuse the request.
  body["padding"] = std::string(70 * 1024, 'p');
  auto r = Reserve(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Body(r)["msg"], "request body is larger than 65536 bytes");
  // The server still answers on a new connection.
  EXPECT_EQ(server_->Client()->Get("/services")->status, 200);
}

TEST(PostgresFrozenDatabaseTest, RequestsFailWithinTheBoundsAndServeAgainOnceItContinues) {
  std::string url = NewTestDatabase();
  if (url.empty()) {
    return;
  }
  qel::testing::TempDir dir;
  ServerConfig config;
  // Bounds of seconds, set by the URL: an answer within 1 s + 2 s, a connection within 2 s.
  config.database = url +
                    "?connect_timeout=2&keepalives_idle=1&keepalives_interval=1&keepalives_count=2&"
                    "tcp_user_timeout=2000&options=-c%20statement_timeout%3D1000";
  TestServer server(dir.path() / "data", config);
  auto client = server.Client();
  const std::vector<TestChunk> chunks = {MakeChunk(PlainBytes(1, 3000))};
  // Done before the freeze: it gives the reads below a version to find, and it leaves a connection
  // open for the first request to take.
  std::string id = Push(*client, "x.y.z", "1", "prod", "linux.amd64", chunks);
  const std::string latest =
      "/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version=";
  ASSERT_EQ(Body(client->Get(latest))["data"]["id"], id);

  // Far above the bounds, far below the client's wait for an answer (30 s): a request held
  // until the database continues would get no answer at all.
  constexpr auto kBound = std::chrono::seconds(15);
  // Takes a function, not a reply, so that the clock starts before the request is sent. A steady
  // clock is not moved by changes to the system time. Any status from 500 up will do, because the
  // requests may fail in different ways.
  auto expect_failure_in_time = [&](const std::function<httplib::Result()>& send) {
    auto started = std::chrono::steady_clock::now();
    auto r = send();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r) << "no answer";
    EXPECT_GE(r->status, 500) << r->body;
    EXPECT_LT(took, kBound);
  };
  {
    // The database stays frozen for as long as this object lives, so all requests that are meant
    // to fail must be sent and answered inside this block.
    FrozenTestCluster frozen;
    ASSERT_GT(frozen.stopped(), 1u);
    struct Case {
      const char* name;
      std::function<httplib::Result()> send;
    };
    // The first request takes the pooled connection, whose answer never comes; the next ones
    // find the pool empty and cannot connect.
    const Case cases[] = {
        {"read on the pooled connection", [&] { return client->Get(latest); }},
        {"reservation on a new connection",
         [&] {
           return client->Put("/meta/new_repo_version_id",
                              ReserveBody("x.y.z", "2", "prod", "linux.amd64").dump(), "");
         }},
        {"list on a new connection",
         [&] {
           return client->Get("/meta/list_repo_versions?branch=prod&name=x.y.z&system=any&limit=5");
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      expect_failure_in_time(c.send);
    }
    // Requests at once each fail within the bounds as well: none holds a worker for long.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        // A client for each thread, so that the four requests are open at the same time. Sent
        // through one client they would queue behind each other, and the waits would add up.
        auto own = server.Client();
        expect_failure_in_time([&] { return own->Get(latest); });
      });
    }
    // Joined inside the block, while the database is still frozen. The threads also use the server
    // and the lambda by reference, and a std::thread destroyed without a join ends the process.
    for (auto& t : threads) {
      t.join();
    }
  }
  // The connections that waited were closed, not pooled: the first request after the database
  // continues gets its own answer, not one meant for an earlier request.
  auto back = client->Get(latest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  // The identifier is compared and not just the status: a late answer to one of the earlier
  // requests could also carry a 200.
  EXPECT_EQ(Body(back)["data"]["id"], id);
  // Version 2 was already asked for during the freeze. Whether or not that request took effect in
  // the database, a version that is not committed can be reserved again, so 200 is right in both
  // cases.
  auto reserved = client->Put("/meta/new_repo_version_id",
                              ReserveBody("x.y.z", "2", "prod", "linux.amd64").dump(), "");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->status, 200) << reserved->body;
}

// One suite for each back end instead of one with two values, so the test names begin with Sqlite
// or Postgres and a filter can pick one of them.
INSTANTIATE_TEST_SUITE_P(Sqlite, MetaApiTest, ::testing::Values(MetaBackend::kSqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, MetaApiTest, ::testing::Values(MetaBackend::kPostgres));

}  // namespace
}  // namespace qel::server::testing
