#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "server/object_store.hpp"

#include "support/temp_dir.hpp"

namespace qel::e2e {

// A fresh qel-server on loopback, a client configuration naming it, an empty HOME and a working
// directory, for each test.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override;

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
  std::unique_ptr<QelServer> server_;
};

// What a failing command prints: the error line and the usage hint, each followed by an empty
// line.
std::string Failure(const std::string& command, const std::string& message);

// Counts the requests of `method` whose path starts with `prefix`.
size_t Count(const std::vector<AccessLine>& lines, const std::string& method,
             const std::string& prefix);

inline constexpr const char* kHash = "0123456789abcdef0123456789abcdef01234567";

}  // namespace qel::e2e
