/*
 * Runs a one-node Ceph cluster for the tests and hands out S3 settings that point at its gateway.
 * NewTestBucket goes through one process-wide Cluster, which is launched on first use and then
 * shared by later callers. Launch writes the configuration and the keys, then starts the monitor,
 * the OSD and the gateway in that order, since each needs the one before it, and finally creates
 * the S3 user. The inner steps report failure as text, with "" for success, and the outer
 * functions turn that text into a skipped or failed test. Process ids above zero mark running
 * daemons, and Stop ends those and removes the directory.
 */
#include "ceph_cluster.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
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
#include "pg_cluster.hpp"

namespace qel::server::testing {
namespace {

namespace fs = std::filesystem;

// Launch creates the gateway's user with this key and NewBucket hands it out, so both must use the
// same constant.
constexpr const char* kAccessKey = "AKQELTEST";

// The last `n` bytes of the file at `path`: the end of a daemon's log says why it stopped.
std::string Tail(const fs::path& path, size_t n = 3000) {
  std::string text = ReadText(path);
  // Of a text of 5000 bytes, with n at 3000, the part from offset 2000 on is kept; a text of 3000
  // bytes or fewer is returned whole.
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// The kernel makes a new random UUID at each read of this file. The newline after it is cut off
// because the value goes into a configuration line and into command arguments.
std::string NewUuid() {
  std::string uuid = ReadText("/proc/sys/kernel/random/uuid");
  while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == ' ')) {
    uuid.pop_back();
  }
  return uuid;
}

// Stops `pid` with SIGTERM, and with SIGKILL when it has not ended after `grace`.
void Terminate(pid_t& pid, std::chrono::milliseconds grace) {
  // The value -1 stands for "not running" and must not reach kill, where it would address every
  // process this user may signal.
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  // With WNOHANG, 0 means the process still runs. Its own pid means it has ended and been reaped,
  // and -1 means there is nothing to wait for; both end the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The caller's variable is reset through the reference, so a second call does nothing and cannot
  // signal an unrelated process that was given the same id later.
  pid = -1;
}

bool Installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// Owns the daemons and their directory. A gateway_ above zero is what Start takes as the sign that
// the cluster is up.
class Cluster {
 public:
  ~Cluster() { Stop(); }

  std::optional<std::string> Unavailable() {
    for (const char* program :
         {"ceph-mon", "ceph-osd", "radosgw", "ceph", "monmaptool", "ceph-authtool"}) {
      if (!Installed(program)) {
        return std::string(program) +
               " is not installed; install ceph-mon, ceph-osd, radosgw and ceph-common "
               "(scripts/install-deps) to run these tests";
      }
    }
    return std::nullopt;
  }

  // Starts the cluster unless it runs; returns what went wrong, or "".
  std::string Start() {
    if (gateway_ > 0) {
      return "";
    }
    // A failed launch is remembered, so later tests fail at once with the same text instead of
    // each waiting through another attempt.
    if (!failure_.empty()) {
      return failure_;
    }
    failure_ = Launch();
    if (!failure_.empty()) {
      // The parts that did start are stopped and the directory is removed. The log tails survive
      // because they were already copied into failure_.
      Stop();
    }
    return failure_;
  }

  S3Settings NewBucket() {
    S3Settings s;
    s.endpoint = "http://127.0.0.1:" + std::to_string(gateway_port_);
    // The counter is raised before use, so the names run qel-test-1, qel-test-2 and so on, and no
    // two calls in one process share a bucket.
    s.bucket = "qel-test-" + std::to_string(++buckets_);
    s.access_key = kAccessKey;
    s.secret_key = kTestS3SecretKey;
    return s;
  }

  // Only the gateway is killed; the monitor and the OSD, which hold the objects, keep running.
  // Waiting for the process leaves no zombie and frees its port before ResumeGateway starts a new
  // one there.
  void PauseGateway() {
    if (gateway_ > 0) {
      ::kill(gateway_, SIGKILL);
      int status = 0;
      ::waitpid(gateway_, &status, 0);
      gateway_ = -1;
    }
  }

  std::string ResumeGateway() { return gateway_ > 0 ? "" : RunGateway(); }

  void Stop() {
    // The gateway first: stopped after the OSD or the monitor, it waits for them for good.
    Terminate(gateway_, std::chrono::seconds(5));
    Terminate(osd_, std::chrono::seconds(10));
    Terminate(monitor_, std::chrono::seconds(10));
    if (!dir_.empty()) {
      // With an error code, remove_all reports a failure without throwing, which matters because
      // the destructor also comes through here.
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

 private:
  // Runs a setup command to its end; returns what went wrong, or "".
  std::string Run(const std::vector<std::string>& args) {
    fs::path log = dir_ / "setup.log";
    pid_t pid = SpawnDaemon(args, dir_, log, {}, SIGKILL);
    int status = 0;
    // The order of the conditions matters: status is filled in only by a successful waitpid, and
    // the exit code has a meaning only when the process exited by itself rather than by a signal.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return args[0] + " failed:\n" + Tail(log);
    }
    return "";
  }

  std::string Conf() const { return (dir_ / "ceph.conf").string(); }

  std::string Launch() {
    // A cluster of a test process that crashed was killed with it, but its directory stays.
    RemoveAbandonedDirs("qel-ceph.");
    std::string pattern =
        (fs::temp_directory_path() / ("qel-ceph." + std::to_string(::getpid()) + ".XXXXXX"))
            .string();
    // mkdtemp replaces the X's in place, so after success pattern holds the real name of the
    // directory.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return "cannot create a directory for the cluster in " + fs::temp_directory_path().string();
    }
    dir_ = pattern;
    for (const char* sub : {"run", "mon", "osd", "rgw"}) {
      fs::create_directories(dir_ / sub);
    }
    uint16_t monitor_port = FreePort();
    gateway_port_ = FreePort();
    std::string d = dir_.string();
    // The same id must stand in ceph.conf and in the monitor map made below. Sizes in the
    // configuration are in bytes: 8589934592 is 8 GiB for the OSD's block file, 536870912 is 512
    // MiB and 67108864 is 64 MiB.
    const std::string fsid = NewUuid();
    // The values that make one node on one small machine work and start quickly: one copy of
    // every object, few placement groups, short proposal rounds, small caches.
    std::ofstream(dir_ / "ceph.conf")
        << "[global]\n"
        << "fsid = " << fsid << "\n"
        << "mon_host = v2:127.0.0.1:" << monitor_port << "\n"
        << "run_dir = " << d << "/run\n"
        << "log_file = " << d << "/$name.log\n"
        << "admin_socket = " << d << "/run/$name.asok\n"
        << "mon_data = " << d << "/mon\n"
        << "osd_data = " << d << "/osd\n"
        << "keyring = " << d << "/$name.keyring\n"
        << "osd_objectstore = bluestore\n"
        << "bluestore_block_create = true\n"
        << "bluestore_block_size = 8589934592\n"
        << "osd_pool_default_size = 1\n"
        << "osd_pool_default_min_size = 1\n"
        << "mon_allow_pool_size_one = true\n"
        << "osd_pool_default_pg_num = 8\n"
        << "osd_pool_default_pgp_num = 8\n"
        << "mon_max_pg_per_osd = 1000\n"
        << "paxos_propose_interval = 0.05\n"
        << "mon_warn_on_pool_no_redundancy = false\n"
        << "mon_data_avail_warn = 1\n"
        << "mon_data_avail_crit = 0\n"
        << "auth_allow_insecure_global_id_reclaim = false\n"
        << "osd_memory_target = 536870912\n"
        << "bluestore_cache_autotune = false\n"
        << "bluestore_cache_size = 67108864\n"
        << "[client.rgw]\n"
        << "rgw_frontends = beast endpoint=127.0.0.1:" << gateway_port_ << "\n"
        << "rgw_data = " << d << "/rgw\n";
    const std::string conf = Conf();
    // "osd new" registers this id with the monitor and "ceph-osd --mkfs" writes it into the OSD's
    // store; the two must agree.
    const std::string osd_uuid = NewUuid();
    // The order counts: the admin key is imported into the monitor's keyring, and the map is made,
    // before --mkfs builds the monitor's store from them. The keyring files follow the
    // $name.keyring pattern of the configuration, so mon.a finds mon.a.keyring.
    const std::vector<std::vector<std::string>> setup = {
        {"ceph-authtool", "--create-keyring", "mon.a.keyring", "--gen-key", "-n", "mon.", "--cap",
         "mon", "allow *"},
        {"ceph-authtool", "--create-keyring", "client.admin.keyring", "--gen-key", "-n",
         "client.admin", "--cap", "mon", "allow *", "--cap", "osd", "allow *", "--cap", "mgr",
         "allow *"},
        {"ceph-authtool", "mon.a.keyring", "--import-keyring", "client.admin.keyring"},
        {"monmaptool", "--create", "--addv", "a",
         "[v2:127.0.0.1:" + std::to_string(monitor_port) + "]", "--fsid", fsid, "monmap"},
        {"ceph-mon", "--mkfs", "-i", "a", "--monmap", "monmap", "-c", conf},
    };
    for (const auto& step : setup) {
      if (std::string failure = Run(step); !failure.empty()) {
        return failure;
      }
    }
    // The commands in osd_setup talk to this monitor, so it must be started first; their connect
    // timeout of 30 s gives it time to come up. With -f it stays in the foreground, so the pid
    // kept here is the daemon's own.
    monitor_ =
        SpawnDaemon({"ceph-mon", "-i", "a", "-c", conf, "-f"}, dir_, dir_ / "mon.out", {}, SIGKILL);
    // The OSD's key must exist before its file system is made.
    const std::vector<std::vector<std::string>> osd_setup = {
        {"ceph", "-c", conf, "--connect-timeout", "30", "osd", "new", osd_uuid},
        {"ceph", "-c", conf, "--connect-timeout", "30", "auth", "get-or-create", "osd.0", "mon",
         "allow profile osd", "osd", "allow *", "mgr", "allow profile osd", "-o", "osd.0.keyring"},
        {"ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", osd_uuid, "-c", conf},
        {"ceph", "-c", conf, "--connect-timeout", "30", "auth", "get-or-create", "client.rgw",
         "mon", "allow rw", "osd", "allow rwx", "-o", "client.rgw.keyring"},
    };
    for (const auto& step : osd_setup) {
      if (std::string failure = Run(step); !failure.empty()) {
        return failure + "\nmonitor log:\n" + Tail(dir_ / "mon.a.log");
      }
    }
    osd_ =
        SpawnDaemon({"ceph-osd", "-i", "0", "-c", conf, "-f"}, dir_, dir_ / "osd.out", {}, SIGKILL);
    // The gateway keeps its data in the OSD, so it comes last. It has to answer before the user is
    // created.
    if (std::string failure = RunGateway(); !failure.empty()) {
      return failure;
    }
    return Run({"radosgw-admin", "-c", conf, "-n", "client.admin", "user", "create", "--uid=qel",
                "--display-name=qel", std::string("--access-key=") + kAccessKey,
                std::string("--secret-key=") + kTestS3SecretKey});
  }

  // Starts the gateway and waits until it answers; returns what went wrong, or "".
  std::string RunGateway() {
    gateway_ = SpawnDaemon({"radosgw", "-c", Conf(), "-n", "client.rgw", "-f"}, dir_,
                           dir_ / "rgw.out", {}, SIGKILL);
    httplib::Client probe("127.0.0.1", gateway_port_);
    probe.set_connection_timeout(std::chrono::seconds(1));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // No reply, or a status other than 200, means the gateway is not ready yet, and polling goes
      // on.
      if (auto res = probe.Get("/"); res && res->status == 200) {
        return "";
      }
      int status = 0;
      // A gateway that has died is noticed at once instead of after the full 120 s. This call also
      // reaps it, so gateway_ must be reset or Stop would signal a pid that is no longer ours.
      if (::waitpid(gateway_, &status, WNOHANG) == gateway_) {
        gateway_ = -1;
        return "radosgw stopped at start:\n" + Tail(dir_ / "client.rgw.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "radosgw did not answer within 120 s:\ngateway log:\n" + Tail(dir_ / "client.rgw.log") +
           "\nOSD log:\n" + Tail(dir_ / "osd.0.log");
  }

  fs::path dir_;
  pid_t monitor_ = -1;
  pid_t osd_ = -1;
  pid_t gateway_ = -1;
  uint16_t gateway_port_ = 0;
  int buckets_ = 0;
  std::string failure_;
};

// The static is built on the first call and destroyed at normal process exit, where its destructor
// stops the daemons.
Cluster& SharedCluster() {
  static Cluster cluster;
  return cluster;
}

}  // namespace

S3Settings NewTestBucket() {
  Cluster& cluster = SharedCluster();
  if (auto why = cluster.Unavailable()) {
    // GTEST_SKIP and FAIL contain a plain return and so need a function returning void, which the
    // lambda provides. They leave only the lambda, hence the separate return of empty settings.
    [&] { GTEST_SKIP() << *why; }();
    return {};
  }
  std::string failure = cluster.Start();
  if (!failure.empty()) {
    [&] { FAIL() << "cannot start a Ceph cluster: " << failure; }();
    return {};
  }
  return cluster.NewBucket();
}

void PauseTestGateway() { SharedCluster().PauseGateway(); }

void ResumeTestGateway() {
  std::string failure = SharedCluster().ResumeGateway();
  EXPECT_EQ(failure, "") << "cannot restart the gateway";
}

// The database is asked for first, so without one no cluster is started. An empty database name or
// endpoint is how the helpers say that the test was skipped or failed.
bool NewRemoteStores(ServerConfig& config) {
  config.database = NewTestDatabase();
  if (config.database.empty()) {
    return false;
  }
  config.objects = NewTestBucket();
  return !config.objects.endpoint.empty();
}

}  // namespace qel::server::testing
