// Which stores a server keeps where: the data directory and its lock only for what stays local,
// and the bucket's secret from the file or the environment, never shown.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "ceph_cluster.hpp"
#include "pg_cluster.hpp"
#include "server/s3_object_store.hpp"
#include "server/server.hpp"
#include "test_server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

// Port 0 lets the kernel pick a free port, so two servers opened side by side do not fight over an
// address and a refusal can be put down to the stores. An empty `data_dir` stands for no data
// directory.
ServerOptions Options(const std::filesystem::path& data_dir, const ServerConfig& config) {
  ServerOptions options;
  options.listen = ListenAddress{"127.0.0.1", 0};
  options.data_dir = data_dir;
  options.config = config;
  options.access_log = [](std::string_view) {};
  return options;
}

// Opens a second server with the same options while the first is still held, once per mix of local
// and remote stores. Nothing is checked when NewRemoteStores returns false.
TEST(RemoteStoresTest, TheDataDirectoryAndItsLockAreNeededOnlyForWhatStaysLocal) {
  ServerConfig remote;
  if (!NewRemoteStores(remote)) {
    return;
  }
  qel::testing::TempDir dir;
  ServerConfig objects_only;
  objects_only.objects = remote.objects;
  ServerConfig records_only;
  records_only.database = remote.database;
  struct Case {
    const char* name;
    ServerConfig config;
    // False passes an empty path to the server, and the directory must then not exist afterwards
    // either.
    bool with_data;
    // What opening a second server next to the first gives: "" when it opens.
    std::string first_error;
    std::string second_error;
  };
  const std::string data = (dir.path() / "data").string();
  // The lock goes with local objects, not with local records: a second server is refused in the
  // first two cases, yet opens on the same directory once the objects are remote.
  const Case cases[] = {
      {"everything local", ServerConfig{}, true, "",
       "data directory " + data + " is in use by another qel-server"},
      {"records remote, objects local", records_only, true, "",
       "data directory " + data + " is in use by another qel-server"},
      {"objects remote, records local", objects_only, true, "", ""},
      {"both remote", remote, false, "", ""},
      {"records remote, no data directory", records_only, false,
       "a data directory is needed unless both the database and the objects are remote", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The servers of the previous case are gone by now, but their directory is not; left in place
    // it would make the existence check of "both remote" fail.
    std::filesystem::remove_all(data);
    const std::filesystem::path where = c.with_data ? std::filesystem::path(data) : "";
    auto first = Server::Open(Options(where, c.config));
    if (!c.first_error.empty()) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().message(), c.first_error);
      continue;
    }
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // `first` must stay alive across this call, since the conflict exists only while it holds the
    // lock.
    auto second = Server::Open(Options(where, c.config));
    if (c.second_error.empty()) {
      EXPECT_TRUE(second.has_value()) << second.error().message();
    } else {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().message(), c.second_error);
    }
    EXPECT_EQ(std::filesystem::exists(data), c.with_data);
  }
}

// The program's exit status and everything it wrote, run with `env` before it on a shell line.
std::pair<int, std::string> RunProgram(const std::string& env, const std::string& args) {
  // popen captures standard output only, so 2>&1 puts error messages into the same pipe. The shell
  // splits `args` at spaces, so the paths in it must hold none.
  std::string command =
      env + " " + std::string(QEL_BINARY_DIR) + "/src/server/qel-server " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so that a program with much to say is not stuck on a full
  // pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Each case must end in a refused start: a server that came up would keep running, and RunProgram
// would wait on its output without end.
TEST(RemoteStoresTest, TheProgramTakesTheSecretKeyFromTheEnvironmentAndNeverShowsIt) {
  S3Settings bucket = NewTestBucket();
  if (bucket.endpoint.empty()) {
    return;
  }
  qel::testing::TempDir dir;
  const std::string config = (dir.path() / "server.yaml").string();
  // The file leaves secret_key out, so the environment is the one place left to take it from.
  qel::testing::WriteFile(config, "objects:\n  s3_endpoint: " + bucket.endpoint +
                                      "\n  bucket: " + bucket.bucket +
                                      "\n  access_key: " + bucket.access_key + "\n");
  const std::string data = (dir.path() / "data").string();
  struct Case {
    const char* name;
    std::string env;
    std::string args;
    int status;
    std::string out;
  };
  // env -u drops a variable the test itself may have inherited. The last case carries the right
  // secret, so the search for it in the output means something; its missing --data gives status 2,
  // where the others give 1.
  const Case cases[] = {
      {"no secret anywhere", "env -u QEL_S3_SECRET_KEY", "--config " + config + " --data " + data,
       1,
       "qel-server: " + config +
           ": objects.secret_key is missing: set it there or in QEL_S3_SECRET_KEY\n"},
      {"a wrong secret", "QEL_S3_SECRET_KEY=Sk-wrong-5e1a",
       "--config " + config + " --data " + data, 1,
       "qel-server: object store " + bucket.endpoint + "/" + bucket.bucket +
           ": access denied: check the access key and the secret key\n"},
      {"a bucket but a local catalogue, no data directory",
       std::string("QEL_S3_SECRET_KEY=") + kTestS3SecretKey, "--config " + config, 2,
       "qel-server: --data is required unless the configuration names both a database and a "
       "bucket\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = RunProgram(c.env, c.args);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(out.find("Sk-wrong-5e1a"), std::string::npos) << out;
    EXPECT_EQ(out.find(kTestS3SecretKey), std::string::npos) << out;
  }
}

// A bucket's objects can be damaged or replaced behind the server's back: a scrub finds every
// chunk that is not what its name says, takes it out and forgets its record, and an upload of a
// chunk whose stored copy is damaged stores it again.
TEST(RemoteStoresTest, DamagedChunksInABucketAreFoundAndStoredAgain) {
  ServerConfig remote;
  if (!NewRemoteStores(remote)) {
    return;
  }
  qel::testing::TempDir dir;
  const TestChunk a = MakeChunk(PlainBytes(21, 9000));
  const TestChunk b = MakeChunk(PlainBytes(22, 9000));
  const TestChunk other = MakeChunk(PlainBytes(23, 9000));
  auto name = [](const TestChunk& c) {
    return "chunks/x.y.z/" + c.hex.substr(0, 4) + "/" + c.hex + ".cacnk";
  };
  auto server = std::make_unique<TestServer>(dir.path() / "data", remote);
  auto client = server->Client();
  Push(*client, "x.y.z", "1", "prod", "linux.amd64", {a, b});
  {
    auto bucket = S3ObjectStore::Open(remote.objects);
    ASSERT_TRUE(bucket.has_value()) << bucket.error().message();
    // Each name now holds a well-formed chunk of another identity, so the damage shows only when
    // the content's hash is compared with the name.
    for (const TestChunk* c : {&a, &b}) {
      const std::string& body = other.body;
      ASSERT_TRUE((*bucket)
                      ->Publish(name(*c), ByteSpan(reinterpret_cast<const uint8_t*>(body.data()),
                                                   body.size()))
                      .has_value());
    }
  }
  // The record still promises b: the upload checks the stored copy and stores b again.
  auto put = client->Put(ChunkPath("x.y.z", b), b.body, "");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(client->Get(ChunkPath("x.y.z", b))->body, b.body);

  std::vector<std::string> lines;
  ScrubOptions scrub;
  scrub.report = [&](std::string_view line) { lines.emplace_back(line); };
  // The server is still running here; with both stores remote there is no data directory to name
  // and no lock in the way.
  auto summary = ScrubStores(Options("", remote), scrub);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  // b was stored again above, so only a is left to find, and version 1 is broken by that one
  // chunk.
  EXPECT_EQ(summary->damaged, 1u);
  EXPECT_EQ(summary->broken_versions, 1u);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "damaged, taken out of service: " + name(a) + ": chunk id " + a.hex +
                          " does not match its hash " + other.hex);
  EXPECT_EQ(lines[1],
            "version x.y.z:1@prod (linux.amd64) cannot be cloned until a push "
            "repairs it: 1 of its 2 chunks are missing, the first is " +
                a.hex);
  // Missing now for every request, so the next push uploads it.
  EXPECT_EQ(client->Head(ChunkPath("x.y.z", a))->status, 404);
  Push(*client, "x.y.z", "2", "prod", "linux.amd64", {a});
  EXPECT_EQ(client->Get(ChunkPath("x.y.z", a))->body, a.body);
}

}  // namespace
}  // namespace qel::server::testing
