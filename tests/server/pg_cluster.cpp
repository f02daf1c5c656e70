#include "pg_cluster.hpp"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon.hpp"
#include <libpq-fe.h>

namespace qel::server::testing {
namespace {

namespace fs = std::filesystem;

// The newest installed server programs, e.g. /usr/lib/postgresql/15/bin; empty when none.
fs::path FindBinDir() {
  fs::path best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = entry.path() / "bin";
    int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
      best = bin;
      best_version = version;
    }
  }
  return best;
}

class Cluster {
 public:
  ~Cluster() { Stop(); }

  // Why PostgreSQL cannot run here; nullopt when it can.
  std::optional<std::string> Unavailable() {
    if (FindBinDir().empty()) {
      return "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb); install "
             "postgresql (scripts/install-deps) to run these tests";
    }
    if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
      return "PostgreSQL refuses to run as root and there is no postgres user to run it as";
    }
    return std::nullopt;
  }

  // Starts the cluster unless it runs; returns what went wrong, or "".
  std::string Start() {
    if (pid_ > 0) {
      return "";
    }
    if (!failure_.empty()) {
      return failure_;
    }
    failure_ = Launch();
    if (!failure_.empty()) {
      Stop();
    }
    return failure_;
  }

  // A new database's URL, or "" with `error` set.
  std::string NewDatabase(std::string& error) {
    std::string name = "qel_" + std::to_string(++databases_);
    std::string admin = "host=127.0.0.1 port=" + std::to_string(port_) +
                        " dbname=postgres user=qel password=" + kTestDatabasePassword;
    PGconn* conn = PQconnectdb(admin.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
      if (PQresultStatus(r) != PGRES_COMMAND_OK) {
        error = PQresultErrorMessage(r);
      }
      PQclear(r);
    } else {
      error = PQerrorMessage(conn);
    }
    PQfinish(conn);
    if (!error.empty()) {
      return "";
    }
    return "postgresql://qel:" + std::string(kTestDatabasePassword) +
           "@127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

  // Stops the server and keeps the cluster for Resume.
  void Pause() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // Starts the server again on the same port; returns what went wrong, or "".
  std::string Resume() { return pid_ > 0 ? "" : Run(); }

  // The postmaster's process, or -1 when it does not run.
  pid_t postmaster() const { return pid_; }

  void Stop() {
    Pause();
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  std::string Launch() {
    fs::path bin = FindBinDir();
    DaemonOwner owner;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      owner = DaemonOwner{true, pw->pw_uid, pw->pw_gid};
    }
    // The parent-death signal stops the server of a test process that crashed, but its
    // directory (about 40 MB) stays.
    RemoveAbandonedDirs("qel-pg.");
    std::string pattern =
        (fs::temp_directory_path() / ("qel-pg." + std::to_string(::getpid()) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return "cannot create a directory for the cluster in " + fs::temp_directory_path().string();
    }
    dir_ = pattern;
    fs::path password_file = dir_ / "password";
    std::ofstream(password_file) << kTestDatabasePassword << "\n";
    if (owner.switch_user && (::chown(dir_.c_str(), owner.uid, owner.gid) != 0 ||
                              ::chown(password_file.c_str(), owner.uid, owner.gid) != 0)) {
      return "cannot hand " + dir_.string() + " to the postgres user";
    }
    fs::path log = dir_ / "log";
    pid_t initdb = SpawnDaemon(
        {(bin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "qel",
         "--pwfile=" + password_file.string(), "--auth-local=trust", "--auth-host=scram-sha-256",
         "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
        dir_, log, owner, 0);
    int status = 0;
    if (initdb < 0 || ::waitpid(initdb, &status, 0) != initdb || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return "initdb failed:\n" + ReadText(log);
    }
    owner_ = owner;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::string failure = Run();
      if (failure.empty() || failure.find("could not bind") == std::string::npos) {
        return failure;
      }
    }
    return "postgres found no free port:\n" + ReadText(log);
  }

  // Starts the server of the initialised cluster on port_; returns what went wrong, or "".
  std::string Run() {
    fs::path log = dir_ / "log";
    // No fsync: the cluster is thrown away, and the tests run faster. Commits still reach the
    // log before they are answered, so a stop as abrupt as PauseTestCluster's loses none.
    // SIGQUIT, PostgreSQL's immediate shutdown, when this test process ends without stopping it.
    pid_ = SpawnDaemon({(FindBinDir() / "postgres").string(), "-D", (dir_ / "data").string(), "-p",
                        std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c",
                        "unix_socket_directories=" + dir_.string(), "-c", "fsync=off", "-c",
                        "full_page_writes=off", "-c", "shared_buffers=16MB"},
                       dir_, log, owner_, SIGQUIT);
    std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) +
                       " dbname=postgres user=qel connect_timeout=2";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(ping.c_str()) == PQPING_OK) {
        return "";
      }
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "postgres stopped at start:\n" + ReadText(log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "postgres did not accept connections within 60 s:\n" + ReadText(log);
  }

  fs::path dir_;
  DaemonOwner owner_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int databases_ = 0;
  std::string failure_;
};

Cluster& SharedCluster() {
  static Cluster cluster;
  return cluster;
}

// The fields of /proc/<pid>/stat after the command name, which may hold anything: the state
// first, then the parent. Empty when the process is gone.
std::string StatAfterName(pid_t pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 > stat.size() ? "" : stat.substr(close + 2);
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) {
      continue;
    }
    std::istringstream fields(StatAfterName(pid));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) {
      out.push_back(pid);
    }
  }
  return out;
}

// Whether `pid` is stopped, or gone.
bool StoppedOrGone(pid_t pid) {
  std::string fields = StatAfterName(pid);
  return fields.empty() || fields[0] == 'T' || fields[0] == 'Z';
}

}  // namespace

void PrintTo(MetaBackend backend, std::ostream* os) {
  *os << (backend == MetaBackend::kSqlite ? "Sqlite" : "Postgres");
}

std::string NewTestDatabase() {
  Cluster& cluster = SharedCluster();
  if (auto why = cluster.Unavailable()) {
    // GTEST_SKIP and FAIL return from the function they are written in, which must return
    // void.
    [&] { GTEST_SKIP() << *why; }();
    return "";
  }
  std::string failure = cluster.Start();
  if (!failure.empty()) {
    [&] { FAIL() << "cannot start a PostgreSQL cluster: " << failure; }();
    return "";
  }
  std::string error;
  std::string url = cluster.NewDatabase(error);
  if (url.empty()) {
    [&] { FAIL() << "cannot create a database: " << error; }();
  }
  return url;
}

void PauseTestCluster() { SharedCluster().Pause(); }

void ResumeTestCluster() {
  std::string failure = SharedCluster().Resume();
  EXPECT_EQ(failure, "") << "cannot restart the PostgreSQL cluster";
}

FrozenTestCluster::FrozenTestCluster() {
  pid_t postmaster = SharedCluster().postmaster();
  if (postmaster <= 0) {
    ADD_FAILURE() << "no PostgreSQL cluster runs to freeze";
    return;
  }
  // The postmaster first, so that it forks no process that would escape.
  ::kill(postmaster, SIGSTOP);
  stopped_.push_back(postmaster);
  for (pid_t child : ChildrenOf(postmaster)) {
    ::kill(child, SIGSTOP);
    stopped_.push_back(child);
  }
  // A signal is delivered when the kernel next schedules the process: the test must not go on
  // while a backend could still answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pid_t pid : stopped_) {
    while (!StoppedOrGone(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(StoppedOrGone(pid)) << "process " << pid << " of the cluster did not stop";
  }
}

void FrozenTestCluster::Thaw() {
  for (auto it = stopped_.rbegin(); it != stopped_.rend(); ++it) {
    ::kill(*it, SIGCONT);
  }
  stopped_.clear();
}

}  // namespace qel::server::testing
