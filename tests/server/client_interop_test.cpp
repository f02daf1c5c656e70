// The project's own service clients (discovery, metadata client, HTTP chunk and index stores on
// libcurl) against the server: the wire contract seen from both ends; and the built `qel` where
// what a command makes of the server's records matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_server.hpp"

#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/client/discovery.hpp"
#include "qel/client/index_server.hpp"
#include "qel/client/meta_server.hpp"
#include "qel/client/options.hpp"
#include "qel/client/store_server.hpp"
#include "qel/config/config.hpp"

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

using Outcome = qel::testing::ProgramRun;

// Runs the built qel with `args` in `cwd`, reading the configuration `config`, with a home of its
// own and no standard input; its output streams are collected through files in `scratch`.
Outcome RunQel(std::vector<std::string> args, const std::filesystem::path& cwd,
               const std::filesystem::path& config, const std::filesystem::path& scratch) {
  // The arguments go in front of the caller's, so args starts with the subcommand, such as "pull".
  args.insert(args.begin(), {std::string(QEL_BINARY_DIR) + "/src/qel/qel", "-c", config.string()});
  std::filesystem::create_directories(scratch / "home");
  return qel::testing::RunProgram(
      std::move(args), {"HOME=" + (scratch / "home").string(), "PATH=/usr/bin:/bin"}, cwd, scratch);
}

SharedBytes Plain(uint64_t seed, size_t size) {
  std::string text = PlainBytes(seed, size);
  return SharedBytes(Bytes(text.begin(), text.end()));
}

// Each test gets a server on a fresh directory and a metadata client connected to it. A fatal
// failure in SetUp keeps the test body from running, so tests may use meta_ without checking it.
class ClientInteropTest : public qel::testing::TempDirTest {
 protected:
  void SetUp() override {
    config_.ServerAddress = server_.address();
    config_.Timeout = 5000;
    // Discovery fills in the service addresses in config_, which the metadata, index and store
    // clients are then built from, so it has to run before any of them is made.
    auto discovered = client::getServiceAddress(Context(), config_);
    ASSERT_TRUE(discovered.has_value()) << discovered.error().message();
    opt_ = client::NewClientOptions();
    auto meta = client::NewMetaServer(Context(), config_, opt_);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    meta_.emplace(std::move(*meta));
  }

  // Stores `plains` as chunks the way a push does (probe, then upload) and returns their index.
  castore::Index StoreChunks(const std::string& repo, const std::vector<SharedBytes>& plains) {
    auto server = client::NewStoreServer(Context(), config_, repo, "");
    // The fatal ASSERT macros cannot be used in a function that returns a value, so failures here
    // are recorded and the function goes on.
    EXPECT_TRUE(server.has_value());
    auto store = server->GetStore();
    EXPECT_TRUE(store.has_value()) << store.error().message();
    castore::Index index;
    index.Index.FeatureFlags = castore::TarFeatureFlags;
    // The limits are 16, 64 and 256 KiB. They are only recorded in the index: each plain becomes
    // one chunk whatever its size, even the one of 1000 bytes in a later test.
    index.Index.ChunkSizeMin = 16384;
    index.Index.ChunkSizeAvg = 65536;
    index.Index.ChunkSizeMax = 262144;
    uint64_t start = 0;
    for (const auto& plain : plains) {
      castore::Chunk chunk = castore::NewChunk(plain);
      castore::ChunkID id = chunk.ID();
      auto has = (*store)->HasChunk(id);
      EXPECT_TRUE(has.has_value()) << has.error().message();
      // A failed probe uploads nothing, and a chunk the server already has is not sent again.
      if (has && !*has) {
        auto stored = (*store)->StoreChunk(chunk);
        EXPECT_TRUE(stored.has_value()) << stored.error().message();
      }
      // The chunk is listed even when its upload was skipped, because the index describes the
      // whole content. Start and size count plain bytes, not stored ones.
      index.Chunks.push_back({id, start, plain.size()});
      start += plain.size();
    }
    EXPECT_TRUE((*store)->Close().has_value());
    return index;
  }

  // libcurl keeps its connections open; a short keep-alive lets the server stop quickly.
  static ServerConfig QuickToStop() {
    ServerConfig config;
    config.keep_alive_seconds = 1;
    return config;
  }

  // The directory belongs to the base class, so it exists before the server starts. Members are
  // destroyed in reverse order, so the clients below go before the server they talk to.
  TestServer server_{dir_.path() / "data", QuickToStop()};
  config::Config config_;
  client::ClientOptions opt_;
  std::optional<client::MetaServer> meta_;
};

// Follows a version through its whole life with the real clients: reserve, store the chunks, store
// the index, commit, then read everything back.
TEST_F(ClientInteropTest, PushAndFetchAVersion) {
  ASSERT_EQ(config_.metaAddress, server_.address());
  auto id = meta_->NewRepoVersionId("x.y.z", "0.0.1", "prod", "linux.amd64");
  ASSERT_TRUE(id.has_value()) << id.error().message();

  // The first and third plains share seed and size, so that one content stands twice in the index.
  // The chunks start at 0, 70000 and 100000.
  std::vector<SharedBytes> plains = {Plain(1, 70000), Plain(2, 30000), Plain(1, 70000)};
  castore::Index index = StoreChunks("x.y.z", plains);
  auto index_server = client::NewIndexServer(Context(), config_, "");
  ASSERT_TRUE(index_server.has_value());
  auto stored = index_server->StoreIndex(*id, index);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  auto committed =
      meta_->CommitRepoVersion(*id, "x.y.z", "0.0.1", "prod", "", "linux.amd64", "first");
  ASSERT_TRUE(committed.has_value()) << committed.error().message();

  // No version is named, so the service picks one; the version just committed is the only
  // candidate.
  auto version = meta_->GetRepoVersion("x.y.z", "", "prod", "linux.amd64");
  ASSERT_TRUE(version.has_value()) << version.error().message();
  EXPECT_TRUE(version->IsCommited());
  EXPECT_EQ(version->ID, *id);
  EXPECT_EQ(version->Version, "0.0.1");
  // The commit above passed an empty hash and this is what comes back for it. The server refuses
  // an empty git_hash, so the client cannot have sent it empty.
  EXPECT_EQ(version->GitHash, "(unknown)");
  EXPECT_EQ(version->Description, "first");
  EXPECT_GT(version->CreatedAt, 0);

  auto fetched = index_server->GetIndex(version->ID);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  // The whole list is compared, so order, starts, sizes and the repeated chunk must all survive
  // the round trip.
  EXPECT_EQ(fetched->Chunks, index.Chunks);
  EXPECT_EQ(fetched->Index.FeatureFlags, castore::TarFeatureFlags);

  auto store_server = client::NewStoreServer(Context(), config_, "x.y.z", "");
  auto store = store_server->GetStore();
  ASSERT_TRUE(store.has_value());
  for (size_t i = 0; i < plains.size(); ++i) {
    auto chunk = (*store)->GetChunk(index.Chunks[i].ID);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    auto data = chunk->Data();
    ASSERT_TRUE(data.has_value());
    // The form of std::equal with both ends also compares the lengths, so a chunk cut short fails.
    EXPECT_TRUE(std::equal(data->span().begin(), data->span().end(), plains[i].span().begin(),
                           plains[i].span().end()));
  }

  auto versions = meta_->ListRepoVersions("x.y.z", "prod", "linux.amd64", 5, false);
  ASSERT_TRUE(versions.has_value()) << versions.error().message();
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].V, "0.0.1");
  // Only the domain is given; the empty filters must not exclude the repository.
  auto repos = meta_->ListRepos("x", "", "", 5, 0, false);
  ASSERT_TRUE(repos.has_value()) << repos.error().message();
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].Project, "z");
  auto repo = meta_->GetRepo("x", "y", "z");
  ASSERT_TRUE(repo.has_value()) << repo.error().message();
  EXPECT_EQ(repo->Domain, "x");
}

TEST_F(ClientInteropTest, RefusalsReachTheClientAsTheServiceWordsThem) {
  auto id = meta_->NewRepoVersionId("x.y.z", "0.0.1", "prod", "linux.amd64");
  ASSERT_TRUE(id.has_value());

  // Reserved but not committed: found, and not committed.
  auto reserved = meta_->GetRepoVersion("x.y.z", "0.0.1", "prod", "linux.amd64");
  ASSERT_TRUE(reserved.has_value()) << reserved.error().message();
  EXPECT_FALSE(reserved->IsCommited());

  // The id is valid and only the index is missing, so the refusal shows that a commit cannot come
  // before its index.
  auto early = meta_->CommitRepoVersion(*id, "x.y.z", "0.0.1", "prod", "", "linux.amd64", "");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "the index of x.y.z:0.0.1@prod has not been uploaded");

  castore::Index index = StoreChunks("x.y.z", {Plain(3, 1000)});
  auto index_server = client::NewIndexServer(Context(), config_, "");
  ASSERT_TRUE(index_server->StoreIndex(*id, index).has_value());
  ASSERT_TRUE(
      meta_->CommitRepoVersion(*id, "x.y.z", "0.0.1", "prod", "", "linux.amd64", "").has_value());

  // Once a version is committed its name is taken, and even a new reservation for it is refused.
  auto again = meta_->NewRepoVersionId("x.y.z", "0.0.1", "prod", "linux.amd64");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "x.y.z:0.0.1@prod is already exists");

  auto missing = meta_->GetRepoVersion("x.y.z", "9.9.9", "prod", "linux.amd64");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "x.y.z:9.9.9@prod not found for linux.amd64");

  auto no_index = index_server->GetIndex(std::string(32, '0'));
  ASSERT_FALSE(no_index.has_value());
  // Unlike the refusals above, this message names the store's address and the object, not a
  // version.
  EXPECT_EQ(no_index.error().message(),
            server_.address() + "/index/: object " + std::string(32, '0') + " missing from store");
}

// A clone at 1.0 pulls twice: first while 2.0 is uploaded but its commit was refused, then after a
// valid commit. The first pull must leave the clone alone and the second must move it.
TEST_F(ClientInteropTest, PullStaysOnItsVersionWhenTheServerRefusesWhatItCouldNotRead) {
  const std::filesystem::path src = dir_.path() / "src";
  const std::filesystem::path dst = dir_.path() / "dst";
  const std::filesystem::path config = dir_.path() / "qel.yaml";
  qel::testing::WriteFile(src / "a.txt", "the files of 1.0\n");
  qel::testing::WriteFile(config, "server: " + server_.address() + "\n");
  auto qel = [&](std::vector<std::string> args, const std::filesystem::path& cwd) {
    return RunQel(std::move(args), cwd, config, dir_.path());
  };
  Outcome push = qel({"push", "x.y.z", "1.0", src.string(), "-b", "prod", "--system", "linux.amd64",
                      "--hash", "abc123", "--yes"},
                     dir_.path());
  ASSERT_EQ(push.status, 0) << push.out << push.err;
  Outcome clone = qel(
      {"clone", "x.y.z", "-d", dst.string(), "-b", "prod", "--system", "linux.amd64"}, dir_.path());
  ASSERT_EQ(clone.status, 0) << clone.out << clone.err;
  // The file is read anew at each call, so every check sees what the last command left behind.
  auto manifest = [&] {
    return json::parse(qel::testing::ReadFile(dst / ".qel" / "manifest.json"), nullptr, false);
  };
  ASSERT_EQ(manifest()["version"], "1.0");

  // What a client other than qel could send: a complete version 2.0 committed without a git
  // hash, and a version that ends in a blank.
  auto http = server_.Client();
  // Version 2.0 borrows the index of 1.0, whose chunks the push has already stored, so it is
  // complete without uploading any chunk.
  json first = Body(http->Get(
      "/meta/get_repo_version?branch=prod&name=x.y.z&system=linux.amd64&version=1.0"))["data"];
  auto index = http->Get("/index/" + first["id"].get<std::string>());
  ASSERT_TRUE(index && index->status == 200);
  auto reserved = http->Put("/meta/new_repo_version_id",
                            ReserveBody("x.y.z", "2.0", "prod", "linux.amd64").dump(), "");
  // With value() a refused reservation gives an empty id rather than an exception, and the upload
  // below then fails the test.
  std::string id = Body(reserved)["data"].value("id", "");
  ASSERT_EQ(http->Put("/index/" + id, index->body, "")->status, 200);
  json commit = CommitBody(id, "x.y.z", "2.0", "prod", "linux.amd64");
  commit["git_hash"] = "";
  auto refused = http->Put("/meta/commit_repo_version", commit.dump(), "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Body(refused)["msg"], "git_hash must not be empty");
  // This name differs from the pushed version only by the blank at its end. It must be refused at
  // the reservation, before anything can be stored under it.
  auto blank = http->Put("/meta/new_repo_version_id",
                         ReserveBody("x.y.z", "1.0 ", "prod", "linux.amd64").dump(), "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, 400);

  // Run inside the clone without arguments, pull takes the repository, branch and system from
  // there. At this point 2.0 has a reservation and an index but no commit, so it must not be
  // offered.
  Outcome pull = qel({"pull"}, dst);
  EXPECT_EQ(pull.status, 0) << pull.out << pull.err;
  EXPECT_EQ(pull.out, "x.y.z:1.0@prod (cached)\n");
  EXPECT_EQ(manifest()["version"], "1.0");
  EXPECT_EQ(manifest()["git_hash"], "abc123");
  // No marker of an unfinished update may remain, since nothing was to be changed.
  EXPECT_FALSE(std::filesystem::exists(dst / ".qel" / "incomplete"));

  // The same version committed with a hash is what the next pull moves to.
  commit["git_hash"] = "def456";
  // The body is the refused one with only the hash changed, so the refusal must have left the
  // reservation and its index usable.
  auto accepted = http->Put("/meta/commit_repo_version", commit.dump(), "");
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  Outcome moved = qel({"pull"}, dst);
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_EQ(manifest()["version"], "2.0");
  EXPECT_EQ(manifest()["git_hash"], "def456");
  // The text is still that of 1.0 because both versions share one index; only the manifest tells
  // them apart.
  EXPECT_EQ(qel::testing::ReadFile(dst / "a.txt"), "the files of 1.0\n");
}

// The same requests run once with the configured token and once with another, through both the
// metadata client and the chunk store.
TEST(ClientInteropTokenTest, TheClientsTokenIsAcceptedAsSent) {
  qel::testing::TempDir dir;
  ServerConfig config;
  config.tokens = {{"t0ken", true, true}};
  config.keep_alive_seconds = 1;
  TestServer server(dir.path(), config);

  config::Config c;
  c.ServerAddress = server.address();
  c.Token = "t0ken";
  c.Timeout = 5000;
  ASSERT_TRUE(client::getServiceAddress(Context(), c).has_value());
  for (const char* token : {"t0ken", "wrong"}) {
    SCOPED_TRACE(token);
    client::ClientOptions opt = client::NewClientOptions();
    // The metadata client gets the token as a header option and the store client as an argument.
    // The token in c stays valid in both rounds, so the refusals of the second show that these two
    // are the ones sent.
    opt.AddString("Authorization", token);
    auto meta = client::NewMetaServer(Context(), c, opt);
    ASSERT_TRUE(meta.has_value());
    auto id = meta->NewRepoVersionId("x.y.z", "1", "prod", "linux.amd64");
    auto store = client::NewStoreServer(Context(), c, "x.y.z", token)->GetStore();
    ASSERT_TRUE(store.has_value());
    // Nothing has been stored on this server, so with an accepted token the probe must answer a
    // plain false and not an error.
    auto has = (*store)->HasChunk(castore::ChunkID{});
    if (std::string(token) == "t0ken") {
      EXPECT_TRUE(id.has_value()) << id.error().message();
      ASSERT_TRUE(has.has_value()) << has.error().message();
      EXPECT_FALSE(*has);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), "unknown access token");
      ASSERT_FALSE(has.has_value());
      // The metadata client passes on the service's own words, while the chunk store reports just
      // the status code.
      EXPECT_EQ(has.error().message(), "unexpected status code: 401");
    }
  }
}

}  // namespace
}  // namespace qel::server::testing
