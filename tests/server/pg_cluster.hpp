#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

// A throw-away PostgreSQL cluster for the tests of the PostgreSQL catalogue, and the choice of
// catalogue back end for tests that run against both.
namespace qel::server::testing {

// The catalogue back ends the metadata tests run against.
enum class MetaBackend { kSqlite, kPostgres };

// "Sqlite" or "Postgres" in test names and messages.
void PrintTo(MetaBackend backend, std::ostream* os);

// The password of the test cluster's user, for tests that look for it in messages.
inline constexpr const char* kTestDatabasePassword = "Pw-4e1c9b-secret";

// The URL of a new, empty database in this process's cluster, which the first call starts:
// initdb and postgres run as the "postgres" user when the tests run as root (PostgreSQL
// refuses root), listening on 127.0.0.1 on a free port, with a password login. The cluster
// lives in a temporary directory; it is shut down when the process exits and, should the
// process die without cleaning up, by the kernel's parent-death signal.
//
// Marks the test skipped and returns "" when PostgreSQL cannot run here (its programs are not
// installed, or the tests run as root and there is no postgres user); fails the test (a fatal
// failure) when it should run but does not start.
std::string NewTestDatabase();

// Stops the server of the cluster NewTestDatabase started, as a crash would (its connections
// break at once), and starts it again on the same port: the databases are kept.
void PauseTestCluster();
void ResumeTestCluster();

// Stops every process of the cluster NewTestDatabase started (the postmaster and its children)
// with SIGSTOP, as a database host that froze: connections stay open and the kernel still
// acknowledges what is sent to them, but nothing answers, not even a new connection. The
// destructor sends the same processes SIGCONT, however the test ends; Thaw does it earlier.
class FrozenTestCluster {
 public:
  FrozenTestCluster();
  ~FrozenTestCluster() { Thaw(); }
  FrozenTestCluster(const FrozenTestCluster&) = delete;
  FrozenTestCluster& operator=(const FrozenTestCluster&) = delete;

  // The number of processes stopped: 0 when no cluster runs.
  size_t stopped() const { return stopped_.size(); }
  void Thaw();

 private:
  std::vector<pid_t> stopped_;
};

}  // namespace qel::server::testing
