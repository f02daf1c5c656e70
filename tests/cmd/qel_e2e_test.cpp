// Runs the built `qel` binary as a user would: a fresh HOME, a configuration file naming an
// in-process discovery server on 127.0.0.1, and its standard streams captured.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "fake_server.hpp"

#include "qel/manifest/manifest.hpp"

#include "support/temp_dir.hpp"

namespace qel {
namespace {

using qel::testing::FakeServer;
using qel::testing::ReadFile;
using qel::testing::TempDir;
using qel::testing::WriteFile;

const std::string kQel = QEL_BINARY_DIR "/src/qel/qel";

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Gathers everything up to the end of the stream. The descriptor stays open and still belongs to
// the caller.
std::string ReadAllFd(int fd) {
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A read interrupted by a signal has not reached the end, so it is tried again.
      continue;
    } else {
      // 0 at the end of a file; EIO once the last writer of a terminal is gone.
      return data;
    }
  }
}

// Gives each test its own work directory, HOME and discovery server. Tests call Qel() and compare
// the outcome, and use discoveries_ to tell whether a run got as far as asking for the service
// addresses.
class QelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/services", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while the test body reads the count, hence the atomic.
      discoveries_.fetch_add(1);
      res.set_content(
          R"({"code":0,"msg":"","data":{"meta_address":"http://127.0.0.1:1",)"
          R"("index_address":"http://127.0.0.1:1","chunk_address":"http://127.0.0.1:1"}})",
          "application/json");
    });
    server_.Start();
    config_ = dir_ / "qel.yaml";
    WriteFile(config_, "server: " + server_.url() + "\n");
    work_ = dir_ / "work";
    std::filesystem::create_directories(work_);
  }

  // Runs qel in the work directory with a minimal environment plus `env`. With `terminal`,
  // standard output is a pseudo-terminal and `out` holds what appeared on it.
  Outcome Qel(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
              bool terminal = false) {
    // These vectors own the text that argv and envp point into. They must be complete before the
    // pointers are taken, because growing a vector can move its strings.
    std::vector<std::string> argv_s = {kQel};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = {"HOME=" + home_.path().string(), "PATH=/usr/bin:/bin",
                                      "PWD=" + work_};
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) {
      argv.push_back(a.data());
    }
    // execve finds the end of both arrays by their null entry.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Both files are truncated when opened, so a second run in the same test does not see the
    // output of the first.
    const std::string out_path = dir_ / "stdout";
    const std::string err_path = dir_ / "stderr";
    int out_fd = -1;
    int master = -1;
    if (terminal) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // process.
      master = ::posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      EXPECT_EQ(::grantpt(master), 0);
      EXPECT_EQ(::unlockpt(master), 0);
      out_fd = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      // Raw mode turns off output processing. Otherwise the terminal would turn each "\n" into
      // "\r\n" and the expected strings would not match.
      termios tio{};
      ::tcgetattr(out_fd, &tio);
      ::cfmakeraw(&tio);
      ::tcsetattr(out_fd, TCSANOW, &tio);
    } else {
      out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    // Standard error goes to a file even in terminal mode, so the two streams can be checked
    // separately.
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in_fd = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);

    // The arguments and environment are built before the fork because the server's threads are
    // running. In the child of a threaded process only async-signal-safe calls are allowed before
    // exec, which rules out allocating memory. Status 126 means the child's setup failed and 127
    // that exec did; _exit avoids running the parent's exit handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work_.c_str()) != 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
          ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(in_fd);
    Outcome run;
    // The terminal is drained before waiting, as a child that fills its buffer would block and
    // never exit. The parent has closed its own copy of out_fd by now; while that was open, the
    // read would not end.
    if (terminal) {
      run.out = ReadAllFd(master);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status and is reported as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (terminal) {
      run.out += ReadAllFd(master);
      ::close(master);
    } else {
      // The file is read only after waitpid, when the child has finished writing.
      run.out = ReadFile(out_path);
    }
    run.err = ReadFile(err_path);
    return run;
  }

  // Writes the manifest that kManifestText describes, so the two must change together. It goes
  // below work_, the directory that qel runs in.
  void StoreManifest() {
    manifest::Manifest m{
        .Name = "x.y.z",
        .Branch = "prod",
        .Version = "0.0.1",
        .System = "linux.amd64",
        .GitHash = "0123456789abcdef0123456789abcdef01234567",
        .BuildTime = 1700000000,
        .Description = "",
    };
    ASSERT_TRUE(m.Store(work_).has_value());
  }

  // The build time is printed as plain seconds, and the empty description appears as "(none)".
  static constexpr const char* kManifestText =
      "name: x.y.z\nbranch: prod\nversion: 0.0.1\nsystem: linux.amd64\n"
      "git_hash: 0123456789abcdef0123456789abcdef01234567\nbuild_time: 1700000000\n"
      "description: (none)\n\n";

  TempDir dir_;
  TempDir home_;
  FakeServer server_;
  std::atomic<int> discoveries_{0};
  std::string config_;
  std::string work_;
};

TEST_F(QelTest, NoArgumentsPrintsHelpWithoutReadingConfiguration) {
  // A broken user configuration would fail any command that loads it.
  WriteFile(home_ / ".qel/config.yaml", "server: [unclosed\n");
  // A lone --verbose still counts as no command: help is printed, and no "[V]" line shows up.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--verbose"}}) {
    Outcome r = Qel(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("binary version control system.\n")) << r.out;
    EXPECT_NE(r.out.find("  show "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[V]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // The discovery server was not contacted, in keeping with the configuration being left unread.
  EXPECT_EQ(discoveries_.load(), 0);
}

TEST_F(QelTest, VersionIsThreeLinesAndAnEmptyLine) {
  WriteFile(home_ / ".qel/config.yaml", "server: [unclosed\n");
  // The offset has no colon, as in +0800, and a "Z" would not match. regex_match covers the whole
  // output, so extra lines fail too.
  const std::regex want(
      "version: v0\\.2\\.9\ngit hash: [0-9a-f]{40}\n"
      "build time: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}\n\n");
  for (const char* flag : {"-v", "--version"}) {
    SCOPED_TRACE(flag);
    Outcome r = Qel({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(discoveries_.load(), 0);
}

TEST_F(QelTest, ParseErrorsPrintTheTwoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    bool usage;  // the root usage on standard error
  };
  // Only the unknown flag without a command also prints the root usage on standard error. The hint
  // names the command in which parsing failed: "qel" or "qel show".
  const Case cases[] = {
      {"unknown command",
       {"nope"},
       "[E] unknown command \"nope\" for \"qel\"\n\nRun 'qel --help' for usage.\n\n",
       false},
      {"unknown flag without a command",
       {"--nope"},
       "[E] unknown flag: --nope\n\nRun 'qel --help' for usage.\n\n",
       true},
      {"show has no default options",
       {"show", "--token", "x"},
       "[E] unknown flag: --token\n\nRun 'qel show --help' for usage.\n\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // A working configuration is passed each time, so its absence cannot be the cause of the
    // failure. The count of zero discoveries at the end shows that parsing stops the run before
    // the configuration is used.
    args.insert(args.end(), {"-c", config_});
    Outcome r = Qel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.usage) {
      EXPECT_TRUE(r.err.starts_with("binary version control system.\n\nUsage:\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(discoveries_.load(), 0);
}

TEST_F(QelTest, ArgumentCountIsCheckedAfterTheConfigurationLoads) {
  Outcome r = Qel({"show", "extra", "-c", config_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[E] accepts 0 arg(s), received 1\n\nRun 'qel show --help' for usage.\n\n");
  // One discovery request proves that the configuration was loaded before the extra argument was
  // refused.
  EXPECT_EQ(discoveries_.load(), 1);
}

TEST_F(QelTest, ConfigurationErrorComesBeforeTheArgumentError) {
  // The message names the directory of the binary, so the expected path is resolved to its
  // canonical form first.
  const std::string exe_dir = std::filesystem::canonical(kQel).parent_path().string();
  // The fresh HOME and work directory hold no configuration and no -c is given, so the lookup
  // finds nothing. The extra argument goes unmentioned because this error comes first.
  Outcome none = Qel({"show", "extra"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "[E] lost configuration, set " + exe_dir + "/config.yaml, or use -c <config.yaml>\n");

  // The configured server is asked for the service addresses even for show.
  WriteFile(dir_ / "down.yaml", "server: http://127.0.0.1:1/\n");
  // The configured address ends in a slash, yet the message shows a single one before "services".
  // Neither failure prints the usage hint that argument errors carry.
  Outcome down = Qel({"show", "extra", "-c", dir_ / "down.yaml"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "[E] get services from http://127.0.0.1:1/services fail\n");
  EXPECT_EQ(discoveries_.load(), 0);
}

TEST_F(QelTest, ShowPrintsTheManifestOfTheWorkingDirectory) {
  Outcome missing = Qel({"show", "-c", config_});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "[E] " + work_ +
                             "/.qel/manifest.json is not exists\n\nRun 'qel show --help' for "
                             "usage.\n\n");

  StoreManifest();
  Outcome shown = Qel({"show", "-c", config_});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, kManifestText);
  EXPECT_EQ(shown.err, "");

  // An empty object is valid JSON but lacks the manifest's fields, and is reported as broken
  // rather than missing.
  WriteFile(work_ + "/.qel/manifest.json", "{}");
  // Here -c stands before the command, which shows that the option is accepted in either position.
  Outcome broken = Qel({"-c", config_, "show"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "[E] " + work_ +
                            "/.qel/manifest.json is broken\n\nRun 'qel show --help' for "
                            "usage.\n\n");
  // Each of the three runs asked for the services once, including the two that failed.
  EXPECT_EQ(discoveries_.load(), 3);
}

TEST_F(QelTest, VerboseLinesPrecedeTheOutput) {
  StoreManifest();
  Outcome r = Qel({"--verbose", "show", "-c", config_});
  EXPECT_EQ(r.status, 0);
  // Verbose lines share standard output with the result, so their order can be checked in one
  // string.
  EXPECT_TRUE(r.out.starts_with("[V] load ")) << r.out;
  EXPECT_NE(r.out.find("[V] load " + config_ + " => OK\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n" + std::string(kManifestText))) << r.out;
}

TEST_F(QelTest, ColourOnlyOnATerminalThatAllowsIt) {
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool coloured;
  };
  // The --color flag is passed in every case, so the other conditions decide. Output to a file,
  // TERM=dumb or the mere presence of NO_COLOR each keep the text plain.
  const Case cases[] = {
      {"file", false, {"TERM=xterm"}, false},
      {"terminal", true, {"TERM=xterm"}, true},
      {"dumb terminal", true, {"TERM=dumb"}, false},
      {"NO_COLOR set, even empty", true, {"TERM=xterm", "NO_COLOR="}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No manifest is stored, so show fails on purpose: the run then yields verbose, error and info
    // lines to compare.
    Outcome r = Qel({"--color", "--verbose", "show", "-c", config_}, c.env, c.terminal);
    EXPECT_EQ(r.status, 1);
    const std::string error_line = "[E] " + work_ + "/.qel/manifest.json is not exists\n\n";
    if (c.coloured) {
      // Verbose lines are blue and errors red. The reset code follows the newline, so the line
      // break lies inside the coloured part.
      EXPECT_NE(r.out.find("\x1b[34m[V] load " + config_ + " => OK\n\x1b[0m"), std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\x1b[31m" + error_line + "\x1b[0m"), std::string::npos) << r.out;
      // Info lines are never coloured.
      EXPECT_TRUE(r.out.ends_with("\x1b[0mRun 'qel show --help' for usage.\n\n")) << r.out;
    } else {
      // Plain output must hold no escape character at all, not just lack these two colours.
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(error_line), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace qel
