// The query commands desc, info, list and search, run as the built `qel` binary against the
// built `qel-server` on 127.0.0.1. The versions they query are published through the server's
// HTTP API directly (reserve, upload chunks and index, commit), the way a push would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/compress.hpp"
#include "qel/castore/chunk/digest.hpp"
#include "qel/castore/format/const.hpp"
#include "qel/castore/format/index.hpp"

#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace qel {
namespace {

using nlohmann::json;
using qel::testing::ReadFile;
using qel::testing::TempDir;
using qel::testing::WriteFile;

// QEL_BINARY_DIR has to be a macro holding a string literal, because the paths are joined at
// compile time by literal concatenation. Both programs must already be built in that tree when the
// tests start.
const std::string kQel = QEL_BINARY_DIR "/src/qel/qel";
const std::string kServer = QEL_BINARY_DIR "/src/server/qel-server";

using Outcome = qel::testing::ProgramRun;

// Runs `argv` with exactly the environment `env`, standard input from /dev/null and the output
// streams captured through files in `dir`, its working directory.
Outcome RunProgram(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::filesystem::path& dir) {
  // `dir` is passed twice, for the captured streams and as the working directory, so a command
  // that looks for .qel in its working directory finds what a test put there.
  return qel::testing::RunProgram(std::move(argv), std::move(env), dir, dir);
}

// The result points into the buffers of `strings` and ends with the null pointer that execv
// requires. The strings must outlive the result and must not be changed while it is in use.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// A qel-server process on 127.0.0.1 with a port of its choosing, stopped by the destructor.
class ServerProcess {
 public:
  // `config` is the server's YAML configuration, or empty for none.
  ServerProcess(const std::filesystem::path& dir, const std::string& config) {
    // Creating the nested path also creates `dir` itself, which the configuration file and the log
    // need below.
    std::filesystem::create_directories(dir / "data");
    // Port 0 lets the kernel pick a free port, so servers of parallel test runs do not collide.
    // The port actually chosen is read back from the server's output.
    std::vector<std::string> argv = {kServer, "--listen", "127.0.0.1:0", "--data",
                                     (dir / "data").string()};
    if (!config.empty()) {
      WriteFile(dir / "server.yaml", config);
      argv.push_back("--config");
      argv.push_back((dir / "server.yaml").string());
    }
    // Both pipe ends are close-on-exec, so the server keeps only the copy that dup2 puts on
    // descriptor 1. Returning early on failure leaves pid_ at -1 and port_ at 0, which the
    // destructor and the fixtures both understand.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    // The access log goes to a file: nobody reads it while the server runs.
    int err_fd =
        ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The argument array is built before the fork, so the child has nothing to allocate between
    // fork and exec.
    std::vector<char*> args = CStrings(argv);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // dup2 clears close-on-exec on the new descriptor, which is why 1 and 2 survive execv. The
      // child leaves through _exit so that it does not run the exit handlers or flush the stdio
      // buffers it inherited from the test process. The codes 126 and 127 follow the shell's
      // convention.
      if (::dup2(out[1], 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err_fd);
    // The first line of standard output is the port; it is written once the socket listens.
    std::string line;
    char c;
    // The parent has closed its own write end by now. If the server dies before printing a port,
    // read returns 0 and the loop ends instead of blocking.
    while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) {
      line += c;
    }
    ::close(out[0]);
    // atoi stops at the newline, so "43121\n" gives 43121. An empty line gives 0, the value the
    // fixtures take as a failed start.
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << "qel-server did not start; see " << (dir / "server.log");
  }
  // Waiting after the signal reaps the child and makes sure it has exited before the caller
  // removes its data directory. The guard matters because kill with -1 would signal every process
  // the user is allowed to signal.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would make two destructors signal and wait for the same process.
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Stays -1 until a fork succeeds, which tells the destructor whether there is a child to stop.
  pid_t pid_ = -1;
  // 0 means that no server is listening. The fixtures test it before they publish or run anything.
  int port_ = 0;
};

// Hashes the uncompressed bytes, just as Publisher::Upload does for a chunk's identifier, so a
// test can work out the expected identifiers without asking the server.
std::string ChunkHex(const std::string& plain) {
  return castore::Digest.Sum(ByteSpan(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()))
      .String();
}

// Publishes versions through the server's own API, as a push does.
class Publisher {
 public:
  Publisher(const std::string& url, const std::string& token) : client_(url) {
    // Default headers go out with each request of client_, so the token is set once here. It is
    // sent bare, without a scheme word in front. With an empty token no header is added.
    if (!token.empty()) {
      client_.set_default_headers({{"Authorization", token}});
    }
  }

  // Reserves a version and returns its identifier.
  std::string Reserve(const std::string& name, const std::string& version,
                      const std::string& branch, const std::string& system) {
    // When the request fails, Data records the failure and returns an empty object. value() then
    // yields an empty identifier instead of throwing.
    json body = {{"name", name}, {"version", version}, {"branch", branch}, {"system", system}};
    return Data(client_.Put("/meta/new_repo_version_id", body.dump(), "application/json"))
        .value("id", "");
  }

  // Uploads the chunks of `plains` (compressed, each once) and an index listing them in order.
  void Upload(const std::string& name, const std::string& id,
              const std::vector<std::string>& plains) {
    // The limits are 16, 64 and 256 KiB. The test chunks are only 26 and 27 bytes long: nothing is
    // split here, each plain string becomes one chunk as it stands.
    castore::Index idx;
    idx.Index.FeatureFlags = castore::TarFeatureFlags;
    idx.Index.ChunkSizeMin = 16 << 10;
    idx.Index.ChunkSizeAvg = 64 << 10;
    idx.Index.ChunkSizeMax = 256 << 10;
    // Running offset of the next chunk in the unpacked stream. For A, B, A with 26, 27 and 26
    // bytes the chunks start at 0, 26 and 53.
    uint64_t start = 0;
    for (const std::string& plain : plains) {
      // A view of `plain`, not a copy. The digest, the size and the offsets all refer to these
      // uncompressed bytes, and only the uploaded body is compressed.
      ByteSpan bytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
      castore::IndexChunk ic{castore::Digest.Sum(bytes), start, plain.size()};
      start += plain.size();
      idx.Chunks.push_back(ic);
      auto compressed = castore::Compress(bytes);
      // An ASSERT in a helper leaves just this function. Publish still goes on to Commit, with the
      // failure already recorded for the suite.
      ASSERT_TRUE(compressed.has_value());
      // Chunks are filed under their first four hex digits, so a digest starting with ab12 goes to
      // /chunk/<name>/ab12/. For A, B, A the third request writes to the same path as the first.
      const std::string hex = ic.ID.String();
      auto put = client_.Put(
          "/chunk/" + name + "/" + hex.substr(0, 4) + "/" + hex + ".cacnk",
          std::string(reinterpret_cast<const char*>(compressed->data()), compressed->size()),
          "application/octet-stream");
      ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
    }
    // The index is serialised in memory and uploaded after its chunks. With no plains the loop is
    // skipped and an index without chunks is still stored, which lets `info --detail` succeed on
    // such a version.
    VectorSink sink;
    ASSERT_TRUE(idx.WriteTo(sink).has_value());
    auto put = client_.Put("/index/" + id, std::string(sink.bytes().begin(), sink.bytes().end()),
                           "application/octet-stream");
    ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no reply");
  }

  void Commit(const std::string& id, const std::string& name, const std::string& version,
              const std::string& branch, const std::string& system, int64_t build_time,
              const std::string& git_hash, const std::string& description) {
    json body = {{"id", id},
                 {"name", name},
                 {"version", version},
                 {"branch", branch},
                 {"system", system},
                 {"build_time", build_time},
                 {"git_hash", git_hash},
                 {"description", description}};
    // The returned data is not needed. Going through Data makes a rejected commit show up as a
    // test failure.
    Data(client_.Put("/meta/commit_repo_version", body.dump(), "application/json"));
  }

  // Reserve, upload and commit in one go.
  std::string Publish(const std::string& name, const std::string& version,
                      const std::string& branch, const std::string& system,
                      const std::vector<std::string>& plains, int64_t build_time,
                      const std::string& git_hash, const std::string& description) {
    // The steps depend on each other: Reserve yields the identifier that the index and the commit
    // refer to, and the commit comes last because listings leave out versions that are merely
    // reserved.
    std::string id = Reserve(name, version, branch, system);
    Upload(name, id, plains);
    Commit(id, name, version, branch, system, build_time, git_hash, description);
    return id;
  }

  // The `data` of a GET of the metadata API.
  json Get(const std::string& path_and_query) { return Data(client_.Get(path_and_query)); }

 private:
  // Unwraps the reply envelope and returns its "data" member. A transport failure, where `r` holds
  // no response, and a status other than 200 are both recorded as test failures and give an empty
  // object, so an error body is not parsed.
  static json Data(const httplib::Result& r) {
    if (!r || r->status != 200) {
      ADD_FAILURE() << (r ? r->body : "no reply");
      return json::object();
    }
    return json::parse(r->body)["data"];
  }

  httplib::Client client_;
};

// RFC 3339 of `t` at a fixed offset east of UTC, written independently of the client's code.
std::string TimeAt(int64_t t, int offset_minutes) {
  // Shifting the instant and then formatting it as UTC gives the wall clock of the zone without
  // touching TZ in the test process. For example, 1600000000 is 2020-09-13T12:26:40Z, and with 480
  // minutes it becomes 2020-09-13T20:26:40+08:00.
  time_t shifted = static_cast<time_t>(t + offset_minutes * 60);
  tm tm{};
  ::gmtime_r(&shifted, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // RFC 3339 allows both Z and +00:00 for UTC. The client is expected to print Z, and the
  // comparisons are on exact text.
  if (offset_minutes == 0) {
    return out + "Z";
  }
  char zone[16];
  // The sign is printed separately and both fields use the absolute value, so -210 minutes gives
  // -03:30 and not a sign in each field.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                std::abs(offset_minutes) / 60, std::abs(offset_minutes) % 60);
  return out + zone;
}

// The complete text of a failed command: the error line, an empty line, the usage hint and another
// empty line. Text mode prints it on standard output, while with --json it is expected on standard
// error.
std::string Failed(const std::string& command, const std::string& message) {
  return "[E] " + message + "\n\nRun 'qel " + command + " --help' for usage.\n\n";
}

// The chunks of version 0.0.1: the index lists the first one twice.
const std::string kPlainA = "first chunk of x.y.z 0.0.1";
// Must differ from kPlainA, otherwise both would have the same digest and the expected chunk list
// could not tell them apart.
const std::string kPlainB = "second chunk of x.y.z 0.0.1";
// Base for all build times. Version 0.0.i gets this plus i, so 0.0.7 is built at 1600000007 and a
// mix-up between versions shows in the output.
constexpr int64_t kBuildTime = 1600000000;

// One server for the suite, holding:
//   x.y.z prod linux.amd64    0.0.1 .. 0.0.7 (committed in this order; 0.0.1 has chunks A, B, A)
//   x.y.z prod windows.amd64  w1
//   x.y.z uat  linux.amd64    u1
//   x.a.b prod linux.amd64    1
//   q.r.s prod linux.amd64    1
//   x.y.z prod linux.amd64    0.1.0-rc (reserved, never committed)
class QueryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The tests only read from this server. One that published or
  // reserved something would change the exact listings the others expect.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = new ServerProcess(dir_->path() / "server", "");
    // Nothing is published when the server is not up. SetUp then fails each test on the same
    // condition.
    if (server_->port() <= 0) {
      return;
    }
    Publisher p(server_->url(), "");
    for (int i = 1; i <= 7; ++i) {
      std::string v = "0.0." + std::to_string(i);
      std::vector<std::string> plains;
      // Only 0.0.1 has chunks. The other versions get an empty list and so an index without
      // entries, the case that `info --detail` checks with 0.0.2.
      if (i == 1) {
        plains = {kPlainA, kPlainB, kPlainA};
      }
      // 0.0.7 is committed with an empty description, which must appear as "(none)". The others
      // get "release 1" to "release 6".
      p.Publish("x.y.z", v, "prod", "linux.amd64", plains, kBuildTime + i,
                "hash-" + std::to_string(i), i == 7 ? "" : "release " + std::to_string(i));
    }
    // w1 is committed after 0.0.7 but has the smaller build time. It still has to head the listing
    // for any system, so an ordering by build time would be noticed.
    p.Publish("x.y.z", "w1", "prod", "windows.amd64", {}, kBuildTime, "hash-w", "windows");
    p.Publish("x.y.z", "u1", "uat", "linux.amd64", {}, kBuildTime, "hash-u", "uat build");
    p.Publish("x.a.b", "1", "prod", "linux.amd64", {}, kBuildTime, "hash-a", "");
    p.Publish("q.r.s", "1", "prod", "linux.amd64", {}, kBuildTime, "hash-q", "");
    // This version stays uncommitted on purpose: `list` must leave it out, and `info` must tell it
    // apart from a version that was never reserved.
    p.Reserve("x.y.z", "0.1.0-rc", "prod", "linux.amd64");
  }
  static void TearDownTestSuite() {
    // The server is stopped before the directory holding its data and log is removed.
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs against a
    // server that is not there.
    ASSERT_GT(server_->port(), 0);
    // work_ is an ordinary member and GoogleTest builds a new fixture for each test. Home,
    // configuration and any .qel directory are therefore private to one test, and the case without
    // a manifest relies on that.
    home_ = work_.path() / "home";
    std::filesystem::create_directories(home_);
    config_ = (work_.path() / "qel.yaml").string();
    WriteFile(config_, "server: " + server_->url() + "\n");
  }

  Outcome Qel(std::vector<std::string> args, const std::string& tz = "UTC") {
    // The program and its -c option go in front, so a test's own arguments come later on the
    // command line. A test can name another configuration by passing -c again.
    args.insert(args.begin(), {kQel, "-c", config_});
    // The environment is given in full, so nothing from the developer's shell leaks in. TZ decides
    // the zone in which the client prints times.
    return RunProgram(args, {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TZ=" + tz},
                      work_.path());
  }

  static Publisher Api() { return Publisher(server_->url(), ""); }

  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  TempDir work_;
  std::filesystem::path home_;
  std::string config_;
};

// Without flags the expected branch is prod and the expected system is linux.amd64, so u1 and w1
// appear only when asked for. The trace names the failing row of the table.
TEST_F(QueryTest, ListPrintsTheNewestCommittedVersions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Newest first, down to 0.0.3: five of the seven committed versions. A count of zero or below is
  // expected to fall back to the same five.
  const std::string newest5 = "0.0.7\n0.0.6\n0.0.5\n0.0.4\n0.0.3\n";
  const Case cases[] = {
      {"five by default", {"list", "x.y.z"}, newest5},
      {"count 0 means five", {"list", "x.y.z", "--count", "0"}, newest5},
      {"negative count means five", {"list", "x.y.z", "-n", "-3"}, newest5},
      {"count 2", {"list", "x.y.z", "-n", "2"}, "0.0.7\n0.0.6\n"},
      {"more than there are, uncommitted left out",
       {"list", "x.y.z", "-n", "20"},
       "0.0.7\n0.0.6\n0.0.5\n0.0.4\n0.0.3\n0.0.2\n0.0.1\n"},
      {"any system", {"list", "x.y.z", "--system", "any", "-n", "3"}, "w1\n0.0.7\n0.0.6\n"},
      {"another system", {"list", "x.y.z", "--system", "windows.amd64"}, "w1\n"},
      {"another branch", {"list", "x.y.z", "-b", "uat"}, "u1\n"},
      {"nothing on the branch", {"list", "x.y.z", "--branch", "dev"}, "(none)\n"},
      {"unknown repository", {"list", "n.o.p"}, "(none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, c.want);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(QueryTest, ListDetailPrintsEachVersionFollowedByTwoEmptyLines) {
  // The commit times are set by the server, so they are read from its API instead of being
  // computed. The reply is newest first, which makes versions[0] 0.0.7. The spelling "commited" is
  // part of the interface and must be kept.
  json versions = Api().Get(
      "/meta/list_repo_versions?name=x.y.z&branch=prod&system=linux.amd64&limit=2&status=commited");
  ASSERT_EQ(versions.size(), 2u);
  const int64_t commit7 = versions[0]["commit_time"].get<int64_t>();
  const int64_t commit6 = versions[1]["commit_time"].get<int64_t>();

  Outcome run = Qel({"list", "x.y.z", "-n", "2", "--detail"});
  EXPECT_EQ(run.status, 0) << run.out;
  // The last field ends its own line and two more newlines follow, so every record, the last one
  // included, closes with two empty lines.
  EXPECT_EQ(run.out, "v: 0.0.7\ngit_hash: hash-7\nsystem: linux.amd64\nbuild_time: " +
                         TimeAt(kBuildTime + 7, 0) + "\ncommit_time: " + TimeAt(commit7, 0) +
                         "\ndescription: (none)\n\n\n"
                         "v: 0.0.6\ngit_hash: hash-6\nsystem: linux.amd64\nbuild_time: " +
                         TimeAt(kBuildTime + 6, 0) + "\ncommit_time: " + TimeAt(commit6, 0) +
                         "\ndescription: release 6\n\n\n");

  // The same instant in another zone: 1600000007 has to be printed as 2020-09-13T20:26:47+08:00.
  // Only the build time is checked, since the full layout is compared above.
  Outcome shanghai = Qel({"list", "x.y.z", "-n", "1", "--detail"}, "Asia/Shanghai");
  EXPECT_NE(shanghai.out.find("build_time: " + TimeAt(kBuildTime + 7, 8 * 60) + "\n"),
            std::string::npos)
      << shanghai.out;
}

TEST_F(QueryTest, SearchMatchesPartialNames) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  // Results are expected in name order, not in the order of publication: x.a.b comes before x.y.z
  // although it was published later. With a count of 1 and an offset of 1, "x" skips x.a.b and
  // leaves x.y.z.
  const Case cases[] = {
      {"domain only", {"search", "x"}, "x.a.b\nx.y.z\n"},
      {"parts after the third are dropped", {"search", "x.y.z.w"}, "x.y.z\n"},
      {"domain and business", {"search", "x.y"}, "x.y.z\n"},
      {"empty parts match everything", {"search", ".."}, "q.r.s\nx.a.b\nx.y.z\n"},
      {"count and offset", {"search", "x", "-n", "1", "--off", "1"}, "x.y.z\n"},
      {"no match", {"search", "zzz"}, "(none)\n"},
      {"negative offset finds nothing", {"search", "x", "--off", "-1"}, "(none)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, c.want);
  }
}

// Builds the text of one repository from its JSON record. It accepts both the API's record and the
// client's own --json output, so the two must use the same keys. Empty git and description fields
// become "(none)", and both timestamps are shown at the given offset.
std::string RepositoryText(const json& r, int offset_minutes) {
  auto or_none = [](const std::string& s) { return s.empty() ? std::string("(none)") : s; };
  return "name: " + r["domain"].get<std::string>() + "." + r["business"].get<std::string>() + "." +
         r["project"].get<std::string>() + "\ndomain: " + r["domain"].get<std::string>() +
         "\nbusiness: " + r["business"].get<std::string>() +
         "\ngit: " + or_none(r["git"].get<std::string>()) +
         "\ncreated_at: " + TimeAt(r["created_at"].get<int64_t>(), offset_minutes) +
         "\nupdated_at: " + TimeAt(r["updated_at"].get<int64_t>(), offset_minutes) +
         "\ndescription: " + or_none(r["description"].get<std::string>()) + "\n";
}

TEST_F(QueryTest, SearchDetailPrintsRepositoryRecords) {
  // The query parameter `name` takes just the last part of the repository name, here b. The record
  // returns it as "project".
  json xab = Api().Get("/meta/get_repo?domain=x&business=a&name=b");
  json xyz = Api().Get("/meta/get_repo?domain=x&business=y&name=z");
  Outcome run = Qel({"search", "x", "--detail"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, RepositoryText(xab, 0) + "\n\n" + RepositoryText(xyz, 0) + "\n\n");
}

TEST_F(QueryTest, DescPrintsTheRepositoryAndTwoEmptyLines) {
  json xyz = Api().Get("/meta/get_repo?domain=x&business=y&name=z");
  // Makes sure that a real record with a real timestamp was fetched before it serves as the
  // expectation.
  ASSERT_GT(xyz["created_at"].get<int64_t>(), 0);
  struct Case {
    const char* tz;
    int offset_minutes;
  };
  // The record is the same in both rounds. Only TZ differs, so created_at and updated_at must move
  // by 480 minutes and everything else must stay.
  for (const Case& c : {Case{"UTC", 0}, Case{"Asia/Shanghai", 8 * 60}}) {
    SCOPED_TRACE(c.tz);
    Outcome run = Qel({"desc", "x.y.z"}, c.tz);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, RepositoryText(xyz, c.offset_minutes) + "\n\n");
  }
}

// The text that `info` prints for a version of x.y.z. `created` is the record's created_at, shown
// under build_time as plain seconds, unlike the formatted dates of `list --detail`.
std::string ManifestText(const std::string& version, const std::string& branch,
                         const std::string& system, const std::string& hash, int64_t created,
                         const std::string& description) {
  return "name: x.y.z\nbranch: " + branch + "\nversion: " + version + "\nsystem: " + system +
         "\ngit_hash: " + hash + "\nbuild_time: " + std::to_string(created) +
         "\ndescription: " + description + "\n";
}

TEST_F(QueryTest, InfoPrintsTheVersionAsAManifest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string version, branch, system, hash, description;
  };
  // "current" must resolve to the same linux.amd64 that is used when no system is given. The two
  // other rows change branch and system one at a time.
  const Case cases[] = {
      {"default branch and system",
       {"info", "x.y.z", "0.0.2"},
       "0.0.2",
       "prod",
       "linux.amd64",
       "hash-2",
       "release 2"},
      {"committed without description",
       {"info", "x.y.z", "0.0.7", "--system", "current"},
       "0.0.7",
       "prod",
       "linux.amd64",
       "hash-7",
       "(none)"},
      {"other branch",
       {"info", "x.y.z", "u1", "-b", "uat"},
       "u1",
       "uat",
       "linux.amd64",
       "hash-u",
       "uat build"},
      {"other system",
       {"info", "x.y.z", "w1", "--system", "windows.amd64"},
       "w1",
       "prod",
       "windows.amd64",
       "hash-w",
       "windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's own branch and system select the record, because a version is identified by all
    // four values. Only created_at is taken from it; the remaining fields are spelled out in the
    // table.
    json v = Api().Get("/meta/get_repo_version?name=x.y.z&version=" + c.version +
                       "&branch=" + c.branch + "&system=" + c.system);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, ManifestText(c.version, c.branch, c.system, c.hash,
                                    v["created_at"].get<int64_t>(), c.description) +
                           "\n");
  }
}

TEST_F(QueryTest, InfoDetailListsTheChunksInIndexOrder) {
  json v1 =
      Api().Get("/meta/get_repo_version?name=x.y.z&version=0.0.1&branch=prod&system=linux.amd64");
  Outcome run = Qel({"info", "x.y.z", "0.0.1", "--detail"});
  EXPECT_EQ(run.status, 0) << run.out;
  // The identifier of A must be printed twice. A client that listed the distinct chunks would
  // print two lines here instead of three.
  EXPECT_EQ(run.out, ManifestText("0.0.1", "prod", "linux.amd64", "hash-1",
                                  v1["created_at"].get<int64_t>(), "release 1") +
                         "\n\nchunk id list:\n" + ChunkHex(kPlainA) + "\n" + ChunkHex(kPlainB) +
                         "\n" + ChunkHex(kPlainA) + "\n");

  json v2 =
      Api().Get("/meta/get_repo_version?name=x.y.z&version=0.0.2&branch=prod&system=linux.amd64");
  Outcome empty = Qel({"info", "x.y.z", "0.0.2", "--detail"});
  EXPECT_EQ(empty.status, 0) << empty.out;
  // An index without entries still prints the heading, with nothing after it.
  EXPECT_EQ(empty.out, ManifestText("0.0.2", "prod", "linux.amd64", "hash-2",
                                    v2["created_at"].get<int64_t>(), "release 2") +
                           "\n\nchunk id list:\n");
}

TEST_F(QueryTest, FailuresPrintOnlyTheErrorAndTheUsageHint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    std::string message;
  };
  // Exactly three parts without slashes or blanks are expected, for `list`, `desc` and `info`
  // alike. `search` is looser and takes partial names.
  const std::string kPattern = "invalid <domain>.<biz>.<project> pattern";
  // A version that is reserved but uncommitted and one that is unknown give different messages,
  // and only the second names the system. The messages are compared literally, spelling included.
  const Case cases[] = {
      {"list with two parts", {"list", "x.y"}, "list", kPattern},
      {"desc with four parts", {"desc", "x.y.z.w"}, "desc", kPattern},
      {"info with a slash", {"info", "x/y.z.w", "1"}, "info", kPattern},
      {"desc with a blank", {"desc", "x.y.z "}, "desc", kPattern},
      {"system in capitals",
       {"list", "x.y.z", "--system", "ANY"},
       "list",
       "unsupported system ANY"},
      {"info refuses any",
       {"info", "x.y.z", "0.0.1", "--system", "any"},
       "info",
       "unsupported system any"},
      {"uncommitted version",
       {"info", "x.y.z", "0.1.0-rc"},
       "info",
       "x.y.z:0.1.0-rc@prod is not commited"},
      // Its index was never uploaded: fetching it would fail differently.
      {"uncommitted version with detail",
       {"info", "x.y.z", "0.1.0-rc", "--detail"},
       "info",
       "x.y.z:0.1.0-rc@prod is not commited"},
      {"unknown version",
       {"info", "x.y.z", "9.9.9"},
       "info",
       "x.y.z:9.9.9@prod not found for linux.amd64"},
      {"unknown repository", {"desc", "n.o.p"}, "desc", "repository n.o.p not found"},
      {"offset is not a flag of search",
       {"search", "x", "--offset", "10"},
       "search",
       "unknown flag: --offset"},
      {"show has no token", {"show", "--token", "t"}, "show", "unknown flag: --token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 1);
    // Comparing the whole output also shows that nothing was printed before the error.
    EXPECT_EQ(run.out, Failed(c.command, c.message));
  }
}

TEST_F(QueryTest, VerboseLinesNameTheSystemAndTheMetadataClient) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // The prefix stops just before the timeout, which each case appends: 2000 when no flag is given
  // and 700 from --timeout. The client must reach the metadata service at the server's own address
  // plus /meta.
  const std::string meta = "[V] new meta server with " + server_->url() + "/meta, ";
  // The two cases also place --verbose before and after the subcommand, and both positions must
  // work.
  const Case cases[] = {
      {"list any",
       {"--verbose", "list", "x.y.z", "--system", "any", "-n", "1"},
       {"[V] Use system: any\n", meta + "2000\n", "w1\n"}},
      {"info with a timeout",
       {"info", "x.y.z", "0.0.1", "--verbose", "--timeout", "700"},
       {"[V] Use system: linux.amd64\n", meta + "700\n", "name: x.y.z\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 0) << run.out;
    size_t pos = 0;
    // Each search starts behind the previous hit, so the lines must come in this order but others
    // may stand between them. After a miss the position stays where it was, and the remaining
    // lines are still checked.
    for (const std::string& line : c.lines) {
      size_t found = run.out.find(line, pos);
      EXPECT_NE(found, std::string::npos) << line << " in order in\n" << run.out;
      pos = found == std::string::npos ? pos : found + line.size();
    }
  }
}

// A server that demands a token and announces an index service nobody listens on: what works
// without the index service must not touch it.
class RestrictedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // Port 1 on the loopback address stands for a service that refuses connections. Publishing
    // still works because Publisher sends chunks and indexes to the server itself, whatever
    // address is announced.
    server_ = new ServerProcess(dir_->path() / "server",
                                "services:\n  index_address: http://127.0.0.1:1\n"
                                "tokens:\n  - token: good\n    rights: [read, write]\n");
    if (server_->port() <= 0) {
      return;
    }
    // The server demands a token here, so the publisher needs one with write rights as well.
    Publisher p(server_->url(), "good");
    p.Publish("x.y.z", "1", "prod", "linux.amd64", {kPlainA}, kBuildTime, "hash-1", "one");
    p.Reserve("x.y.z", "2", "prod", "linux.amd64");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(server_->port(), 0);
    std::filesystem::create_directories(work_.path() / "home");
    config_ = (work_.path() / "qel.yaml").string();
    // The configuration carries the valid token, so a test needs --token only to override it.
    WriteFile(config_, "server: " + server_->url() + "\ntoken: good\n");
  }

  Outcome Qel(std::vector<std::string> args) {
    args.insert(args.begin(), {kQel, "-c", config_});
    return RunProgram(args,
                      {"HOME=" + (work_.path() / "home").string(), "PATH=/usr/bin:/bin", "TZ=UTC"},
                      work_.path());
  }

  static inline TempDir* dir_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  TempDir work_;
  std::string config_;
};

TEST_F(RestrictedServerTest, InfoWithoutDetailNeedsNoIndexService) {
  Outcome run = Qel({"info", "x.y.z", "1"});
  EXPECT_EQ(run.status, 0) << run.out;
  // Only the first line is compared. The exact layout is covered by the tests of QueryTest.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "name: x.y.z");

  Outcome detail = Qel({"info", "x.y.z", "1", "--detail"});
  EXPECT_EQ(detail.status, 1);
  // Only the error: nothing of the version was printed before the index fetch failed.
  EXPECT_EQ(detail.out.rfind("[E] http://127.0.0.1:1/index/: ", 0), 0u) << detail.out;

  // The commit state has to be checked before the index is fetched. In the other order this would
  // end in the connection error seen above.
  Outcome uncommitted = Qel({"info", "x.y.z", "2", "--detail"});
  EXPECT_EQ(uncommitted.status, 1);
  EXPECT_EQ(uncommitted.out, Failed("info", "x.y.z:2@prod is not commited"));
}

TEST_F(RestrictedServerTest, TokenFromTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string want;
  };
  // The token is trimmed before it is used: "  good\t" becomes "good", and three blanks become
  // empty, which counts as not given and leaves the configured token in force. A wrong token on
  // the command line must win over the valid one in the file.
  const Case cases[] = {
      {"configured token", {"list", "x.y.z"}, 0, "1\n"},
      {"blanks around the token are removed", {"list", "x.y.z", "--token", "  good\t"}, 0, "1\n"},
      {"blank token falls back to the configured one",
       {"search", "x", "--token", "   "},
       0,
       "x.y.z\n"},
      {"wrong token",
       {"list", "x.y.z", "--token", "bad"},
       1,
       Failed("list", "unknown access token")},
      {"wrong token for desc",
       {"desc", "x.y.z", "--token", "bad"},
       1,
       Failed("desc", "unknown access token")},
      {"wrong token for search",
       {"search", "x", "--token=bad"},
       1,
       Failed("search", "unknown access token")},
      {"wrong token for info",
       {"info", "x.y.z", "1", "--token", "bad"},
       1,
       Failed("info", "unknown access token")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.want);
  }
}

TEST_F(RestrictedServerTest, TokenOnlyOnTheCommandLine) {
  // Discovery needs no token, so a configuration file without one does not stop the command
  // before the token given on the command line is used.
  WriteFile(config_, "server: " + server_->url() + "\n");
  Outcome with = Qel({"list", "x.y.z", "--token", "good"});
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.out, "1\n");
  // With no token from either source the server's answer differs from the one for a wrong token:
  // "access token required" instead of "unknown access token".
  Outcome without = Qel({"list", "x.y.z"});
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.out, Failed("list", "access token required"));
}

// --json: one document on standard output that carries what the text form shows.

std::string VersionText(const json& v) {
  auto or_none = [](const std::string& s) { return s.empty() ? std::string("(none)") : s; };
  // The document carries times as seconds, and TimeAt turns them into the text form at offset 0.
  // This matches only runs made with TZ set to UTC, the default of Qel.
  return "v: " + v["v"].get<std::string>() +
         "\ngit_hash: " + or_none(v["git_hash"].get<std::string>()) +
         "\nsystem: " + v["system"].get<std::string>() +
         "\nbuild_time: " + TimeAt(v["build_time"].get<int64_t>(), 0) +
         "\ncommit_time: " + TimeAt(v["commit_time"].get<int64_t>(), 0) +
         "\ndescription: " + or_none(v["description"].get<std::string>()) + "\n";
}

// The counterpart of ManifestText that takes every field from the document, so a wrong or absent
// value shows up as a difference from the real text output. It also checks that the version is
// marked as committed.
std::string VersionManifestText(const json& rv) {
  const std::string description = rv["description"].get<std::string>();
  EXPECT_EQ(rv["status"], "commited");
  return "name: " + rv["full_name"].get<std::string>() +
         "\nbranch: " + rv["branch"].get<std::string>() +
         "\nversion: " + rv["version"].get<std::string>() +
         "\nsystem: " + rv["system"].get<std::string>() +
         "\ngit_hash: " + rv["git_hash"].get<std::string>() +
         "\nbuild_time: " + std::to_string(rv["created_at"].get<int64_t>()) +
         "\ndescription: " + (description.empty() ? "(none)" : description) + "\n";
}

// Each element of doc[key] as `text` gives it, joined as a listing prints them.
std::string ListingText(const json& doc, const std::string& key,
                        const std::function<std::string(const json&)>& text) {
  // `doc` is const, and operator[] on a const object has undefined behaviour for an absent key.
  // The contains check must therefore come first.
  if (!doc.contains(key) || !doc[key].is_array()) {
    ADD_FAILURE() << "no array " << key << " in " << doc.dump();
    return "";
  }
  // An empty result must still be an array under its key. The text form prints "(none)" for it.
  if (doc[key].empty()) {
    return "(none)\n";
  }
  std::string out;
  for (const json& item : doc[key]) {
    out += text(item);
  }
  return out;
}

// The parser rejects anything after the first value, so stray output around the document is
// caught. Parsing does not throw: bad input is recorded as a failure and comes back as a discarded
// value, which a caller should test before indexing into it.
json ParseDocument(const std::string& out) {
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  json doc = json::parse(out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << "not one JSON document: " << out;
  return doc;
}

TEST_F(QueryTest, JsonCarriesWhatTheTextShows) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The text form, written from the document.
    std::function<std::string(const json&)> text;
  };
  // Each row pairs a command with a function that rebuilds the text output from the JSON document.
  // The expectation comes from the real text run, so the two forms cannot drift apart unnoticed.
  const Case cases[] = {
      {"list",
       {"list", "x.y.z", "-n", "3"},
       [](const json& d) {
         return ListingText(d, "versions",
                            [](const json& v) { return v["v"].get<std::string>() + "\n"; });
       }},
      {"list with detail",
       {"list", "x.y.z", "-n", "2", "--detail"},
       [](const json& d) {
         return ListingText(d, "versions", [](const json& v) { return VersionText(v) + "\n\n"; });
       }},
      {"empty list",
       {"list", "x.y.z", "-b", "dev"},
       [](const json& d) {
         // The result has to be empty, so this function should not run. If an item did appear, the
         // "?" would make the comparison with "(none)" fail.
         return ListingText(d, "versions", [](const json&) { return std::string("?"); });
       }},
      {"search",
       {"search", ".."},
       [](const json& d) {
         return ListingText(d, "repositories",
                            [](const json& r) { return r["name"].get<std::string>() + "\n"; });
       }},
      {"search with detail",
       {"search", "x", "--detail"},
       [](const json& d) {
         return ListingText(d, "repositories",
                            [](const json& r) { return RepositoryText(r, 0) + "\n\n"; });
       }},
      {"empty search",
       {"search", "zzz"},
       [](const json& d) {
         return ListingText(d, "repositories", [](const json&) { return std::string("?"); });
       }},
      {"desc",
       {"desc", "x.y.z"},
       [](const json& d) {
         EXPECT_EQ(d["name"], "x.y.z");
         return RepositoryText(d, 0) + "\n\n";
       }},
      {"info",
       {"info", "x.y.z", "0.0.2"},
       [](const json& d) {
         // Without --detail the key must be absent altogether, not present with an empty list.
         EXPECT_FALSE(d.contains("chunks"));
         return VersionManifestText(d) + "\n";
       }},
      {"info of another branch and system",
       {"info", "x.y.z", "w1", "--system", "windows.amd64"},
       [](const json& d) { return VersionManifestText(d) + "\n"; }},
      {"info with detail",
       {"info", "x.y.z", "0.0.1", "--detail"},
       [](const json& d) {
         // The newline goes in front of each identifier and one more closes the text, which gives
         // the same layout as one line per identifier.
         std::string out = VersionManifestText(d) + "\n\nchunk id list:";
         for (const json& id : d["chunks"]) {
           out += "\n" + id.get<std::string>();
         }
         return out + "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome text = Qel(c.args);
    ASSERT_EQ(text.status, 0) << text.out;
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    Outcome doc = Qel(args);
    EXPECT_EQ(doc.status, 0) << doc.out << doc.err;
    EXPECT_EQ(doc.err, "");
    json parsed = ParseDocument(doc.out);
    // The functions index into the document, so they run only on one that was parsed.
    // ParseDocument has already recorded the failure otherwise.
    if (!parsed.is_discarded()) {
      EXPECT_EQ(c.text(parsed), text.out) << doc.out;
    }
  }
}

TEST_F(QueryTest, JsonInfoCarriesTheServiceRecordAndTheChunks) {
  json want =
      Api().Get("/meta/get_repo_version?name=x.y.z&version=0.0.1&branch=prod&system=linux.amd64");
  Outcome run = Qel({"info", "x.y.z", "0.0.1", "--detail", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  json doc = ParseDocument(run.out);
  // These fields must equal the service's own record. The times are compared as the raw numbers
  // here, not as formatted text.
  for (const char* key : {"id", "full_name", "branch", "version", "system", "git_hash",
                          "description", "status", "created_at", "updated_at"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(doc[key], want[key]);
  }
  // The order of the index and the repeated identifier of A must both survive in the array.
  EXPECT_EQ(doc["chunks"], json::array({ChunkHex(kPlainA), ChunkHex(kPlainB), ChunkHex(kPlainA)}));
}

TEST_F(QueryTest, JsonKeepsStandardOutputForTheDocumentOnFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string command;
    std::string message;
  };
  // The failures come from different stages: argument parsing, name checks, the server's answer
  // and a local file. All of them must end in the same form of document.
  const Case cases[] = {
      {"invalid name",
       {"list", "x.y", "--json"},
       "list",
       "invalid <domain>.<biz>.<project> pattern"},
      {"uncommitted version",
       {"info", "x.y.z", "0.1.0-rc", "--json"},
       "info",
       "x.y.z:0.1.0-rc@prod is not commited"},
      {"unknown repository", {"desc", "n.o.p", "--json"}, "desc", "repository n.o.p not found"},
      {"unknown flag",
       {"search", "x", "--json", "--offset", "1"},
       "search",
       "unknown flag: --offset"},
      {"wrong argument count", {"search", "--json"}, "search", "accepts 1 arg(s), received 0"},
      {"no manifest",
       {"show", "--json"},
       "show",
       work_.path().string() + "/.qel/manifest.json is not exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Qel(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Failed(c.command, c.message));
    // Comparing the whole object rules out additional keys. The document carries the bare message,
    // without the "[E]" prefix and the usage hint that go to standard error.
    EXPECT_EQ(ParseDocument(run.out), json({{"error", c.message}}));
  }

  // The configuration is read before the command runs; its failure is a document too.
  Outcome broken = Qel({"list", "x.y.z", "--json", "-c", (work_.path() / "none.yaml").string()});
  EXPECT_EQ(broken.status, 1);
  json doc = ParseDocument(broken.out);
  ASSERT_TRUE(doc.contains("error")) << broken.out;
  // The wording of this failure is not fixed here, only that both streams report the same message.
  // Unlike the cases above, no usage hint follows.
  EXPECT_EQ(broken.err, "[E] " + doc["error"].get<std::string>() + "\n");
}

TEST_F(QueryTest, JsonSendsVerboseLinesToStandardError) {
  Outcome run = Qel({"--verbose", "list", "x.y.z", "-n", "1", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ParseDocument(run.out)["versions"][0]["v"], "0.0.7");
  // Each line may stand anywhere on standard error. The parse above has already shown that none of
  // them ended up in the document.
  for (const std::string& line :
       {std::string("[V] load "), std::string("[V] Use system: linux.amd64\n"),
        "[V] new meta server with " + server_->url() + "/meta, 2000\n"}) {
    EXPECT_NE(run.err.find(line), std::string::npos) << line << " in\n" << run.err;
  }
}

TEST_F(QueryTest, ShowJsonCarriesTheManifestAndTheIncompleteMark) {
  // `show` works on the manifest below its working directory and needs this layout to be in place
  // before it runs.
  std::filesystem::create_directories(work_.path() / ".qel");
  WriteFile(work_.path() / ".qel/manifest.json",
            R"({"name":"x.y.z","branch":"uat","version":"1.2","system":"linux.amd64",)"
            R"("git_hash":"abc","build_time":1600000000,"description":"a \u003cb\u003e"})");
  struct Case {
    const char* name;
    bool incomplete;
  };
  // The order of the cases matters: the marker written in the second round is not removed, so the
  // complete case has to come first.
  for (const Case& c : {Case{"complete", false}, Case{"marked incomplete", true}}) {
    SCOPED_TRACE(c.name);
    if (c.incomplete) {
      // The file is empty, so its mere presence has to be enough as the mark.
      WriteFile(work_.path() / ".qel/incomplete", "");
    }
    Outcome text = Qel({"show"});
    ASSERT_EQ(text.status, 0) << text.out;
    Outcome run = Qel({"show", "--json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    json doc = ParseDocument(run.out);
    // The whole object is compared, so "incomplete" must be present as a boolean even when it is
    // false.
    EXPECT_EQ(doc, json({{"name", "x.y.z"},
                         {"branch", "uat"},
                         {"version", "1.2"},
                         {"system", "linux.amd64"},
                         {"git_hash", "abc"},
                         {"build_time", 1600000000},
                         {"description", "a <b>"},
                         {"incomplete", c.incomplete}}));
    // The text on standard output is the same in both rounds. Of the two outputs compared here,
    // only the JSON document tells a complete directory from a marked one.
    EXPECT_EQ(text.out,
              "name: x.y.z\nbranch: uat\nversion: 1.2\nsystem: linux.amd64\ngit_hash: abc\n"
              "build_time: 1600000000\ndescription: a <b>\n\n");
  }
}

}  // namespace
}  // namespace qel
