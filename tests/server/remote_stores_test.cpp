// Which stores a server keeps where: the data directory and its lock only for what stays local,
// and the bucket's secret from the file or the environment, never shown.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "ceph_cluster.hpp"
#include "pg_cluster.hpp"
#include "server/server.hpp"

#include "support/temp_dir.hpp"

namespace qel::server::testing {
namespace {

ServerOptions Options(const std::filesystem::path& data_dir, const ServerConfig& config) {
  ServerOptions options;
  options.listen = ListenAddress{"127.0.0.1", 0};
  options.data_dir = data_dir;
  options.config = config;
  options.access_log = [](std::string_view) {};
  return options;
}

TEST(RemoteStoresTest, TheDataDirectoryAndItsLockAreNeededOnlyForWhatStaysLocal) {
  ServerConfig remote;
  remote.database = NewTestDatabase();
  if (remote.database.empty()) {
    return;
  }
  remote.objects = NewTestBucket();
  if (remote.objects.endpoint.empty()) {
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
    bool with_data;
    // What opening a second server next to the first gives: "" when it opens.
    std::string first_error;
    std::string second_error;
  };
  const std::string data = (dir.path() / "data").string();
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
    std::filesystem::remove_all(data);
    const std::filesystem::path where = c.with_data ? std::filesystem::path(data) : "";
    auto first = Server::Open(Options(where, c.config));
    if (!c.first_error.empty()) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().message(), c.first_error);
      continue;
    }
    ASSERT_TRUE(first.has_value()) << first.error().message();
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
  std::string command =
      env + " " + std::string(QEL_BINARY_DIR) + "/src/server/qel-server " + args + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    return {-1, ""};
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    out.append(buf, n);
  }
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(RemoteStoresTest, TheProgramTakesTheSecretKeyFromTheEnvironmentAndNeverShowsIt) {
  S3Settings bucket = NewTestBucket();
  if (bucket.endpoint.empty()) {
    return;
  }
  qel::testing::TempDir dir;
  const std::string config = (dir.path() / "server.yaml").string();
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

}  // namespace
}  // namespace qel::server::testing
