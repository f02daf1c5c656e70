#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "server/object_store.hpp"
#include "server/s3_object_store.hpp"

#include "support/temp_dir.hpp"

namespace qel::e2e {

// What the tests talk to. By default one qel-server over a local data directory; with the
// environment variable QEL_E2E_SETUP=scaled, two instances sharing a PostgreSQL database and a
// bucket of a Ceph gateway, behind nginx, so that every case also holds for that set-up.
class ServiceUnderTest {
 public:
  // One instance over `data_dir`, with the YAML configuration file `config` (may be empty).
  ServiceUnderTest(const std::string& data_dir, const std::string& config);
  // `instances` instances, each with a data directory `data_dir`-<n> and the configuration file
  // `config`, behind a balancer whose files go below `balancer_dir` and that listens on `port`.
  ServiceUnderTest(const std::string& data_dir, const std::string& config, int instances,
                   const std::string& balancer_dir, uint16_t port);
  ~ServiceUnderTest();

  bool running() const;
  // Where clients reach it: the balancer when there is one.
  uint16_t port() const;
  std::string address() const;

  // The requests answered so far, as QelServer::AccessLog gives them. With several instances,
  // the lines of each keep their order and lines appear in the order they were first seen, so
  // that a count of lines is a mark that stays valid.
  std::vector<AccessLine> AccessLog() const;
  // Every instance's Sync.
  void Sync();
  // Blocks until `pred` holds for AccessLog; false if the instance ended first or, with several
  // instances, when it still does not hold after a minute.
  bool WaitForLog(const std::function<bool(const std::vector<AccessLine>&)>& pred);
  // A raw HTTP exchange through the address clients use.
  std::pair<int, std::string> Request(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      const std::string& token = "") const;
  // Everything the instances wrote to standard error.
  std::string ErrText() const;

 private:
  std::vector<std::unique_ptr<QelServer>> instances_;
  std::unique_ptr<Balancer> balancer_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards merged_ and seen_
  mutable std::vector<AccessLine> merged_;
  mutable std::vector<size_t> seen_;  // lines of each instance in merged_
};

// The object name of the first chunk of repository x.y.z in name order in `store`; empty (and a
// test failure) when there is none.
std::string FirstChunkOf(const qel::server::ObjectStore& store);

// True when the tests run against the scaled set-up (QEL_E2E_SETUP=scaled).
bool ScaledSetUp();

// A fresh service on loopback (see ServiceUnderTest), a client configuration naming it, an empty
// HOME and a working directory, for each test.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the running server by one started with the YAML configuration `server_yaml` (none
  // when empty) over the same data directory, and rewrites the client configuration with
  // `client_extra` appended.
  void RestartServer(const std::string& server_yaml, const std::string& client_extra = "");

  // qel -c <client config> args..., in the working directory unless options.cwd says otherwise.
  Outcome Qel(std::vector<std::string> args, QelOptions options = {});
  Process StartQelProcess(std::vector<std::string> args, QelOptions options, bool stdin_pipe);

  // The requests the server logged after the mark. The server logs a request just after it has
  // answered it, so a request a client saw answered may still be missing for a moment: Mark and
  // RequestsSince first have a marker request logged, which covers everything but the very last
  // requests of a command; WaitForCount waits for those.
  size_t Mark();
  std::vector<AccessLine> RequestsSince(size_t mark);
  // Blocks until the server has logged at least `n` requests of `method` on paths starting with
  // `prefix`.
  void WaitForCount(const std::string& method, const std::string& prefix, size_t n);

  // Pushes `dir` (relative to the working directory) as `version` on branch prod with a fixed
  // hash and description; expects success, and returns once the commit is in the access log.
  void Push(const std::string& dir, const std::string& version);

  std::string Path(const std::string& relative) const { return dir_ / relative; }

  // Stops the server, hands its object store to `use`, and starts it again without a server
  // configuration: the store admits one process at a time.
  void WithObjectStore(const std::function<void(qel::server::ObjectStore&)>& use);
  // The identities of the chunks the server holds for repository x.y.z (restarts the server).
  std::set<std::string> StoredChunks();

  qel::testing::TempDir dir_;
  std::string home_;
  std::string work_;
  std::string data_;
  std::string config_;
  std::unique_ptr<ServiceUnderTest> server_;
  // The scaled set-up's database URL and bucket, kept across restarts of the instances.
  std::string database_;
  qel::server::S3Settings bucket_;
  uint16_t balancer_port_ = 0;
};

// What a failing command prints: the error line and the usage hint, each followed by an empty
// line.
std::string Failure(const std::string& command, const std::string& message);

// Counts the requests of `method` whose path starts with `prefix`.
size_t Count(const std::vector<AccessLine>& lines, const std::string& method,
             const std::string& prefix);

inline constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

}  // namespace qel::e2e
