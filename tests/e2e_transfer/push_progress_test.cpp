// What push shows while it uploads: a progress line on a terminal, nothing anywhere else, and
// with --verbose a summary of the upload.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "tree.hpp"
#include <nlohmann/json.hpp>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/index.hpp"

namespace qel::e2e {
namespace {

using nlohmann::json;
using qel::testing::ReadFile;
using qel::testing::WriteFile;

// The outcome of a run whose standard error was a terminal or a file.
struct Shown {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // what reached the terminal, or the file
};

enum class Stderr { kTerminal, kFile };

class PushProgressTest : public TransferTest {
 protected:
  // Runs qel -c <config> args... in the working directory with standard input from /dev/null,
  // standard output into a file and standard error on a pseudo-terminal of 100 columns (also the
  // controlling terminal) or into a file.
  Shown Run(std::vector<std::string> args, Stderr where,
            const std::vector<std::string>& extra_env = {}) {
    args.insert(args.begin(), {BuiltProgram("src/qel/qel"), "-c", config_});
    std::vector<std::string> env = {"HOME=" + home_, "PATH=/usr/bin:/bin", "PWD=" + work_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const std::string out_path = Path("stdout");
    const std::string err_path = Path("stderr");
    int master = -1;
    int slave = -1;
    if (where == Stderr::kTerminal) {
      winsize ws{};
      ws.ws_col = 100;
      ws.ws_row = 24;
      if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << errno;
        return {};
      }
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = slave;
      if (where == Stderr::kTerminal) {
        ::close(master);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
      } else {
        err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      }
      if (in < 0 || out < 0 || err < 0 || ::chdir(work_.c_str()) != 0 || ::dup2(in, 0) < 0 ||
          ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    Shown shown;
    if (where == Stderr::kTerminal) {
      ::close(slave);
      // Read while the child runs, so a full terminal buffer never holds it up; the reads fail
      // once the child and everything it started have closed the terminal.
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          shown.err.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      ::close(master);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    shown.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    shown.out = ReadFile(out_path);
    if (where == Stderr::kFile) {
      shown.err = ReadFile(err_path);
    }
    return shown;
  }

  // A tree of three regular files (370006 bytes of contents), two directories and a link, whose
  // contents cut into distinct chunks.
  void MakeTree(const std::string& dir) {
    std::filesystem::create_directories(Path(dir + "/sub/empty"));
    WriteRandomFile(Path(dir + "/a.bin"), 300000, 1);
    WriteRandomFile(Path(dir + "/sub/b.bin"), 70000, 2);
    WriteFile(Path(dir + "/c.txt"), "hello\n");
    std::filesystem::create_symlink("a.bin", Path(dir + "/link"));
  }

  std::vector<std::string> PushArgs(const std::string& version) {
    return {"push", "x.y.z", version, "tree", "-b", "prod", "--yes", "--hash", kHash};
  }
};

TEST_F(PushProgressTest, LineOnATerminalIsClearedAtTheEnd) {
  MakeTree("work/tree");
  Shown shown = Run(PushArgs("1"), Stderr::kTerminal);
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_EQ(shown.out, "");
  ASSERT_TRUE(shown.err.starts_with("\rPushing: ")) << shown.err;
  // Nothing but blanks follows the last line drawn, and they cover the longest line.
  const size_t last = shown.err.rfind('\r', shown.err.size() - 2);
  ASSERT_NE(last, std::string::npos);
  const std::string blanks = shown.err.substr(last + 1);
  ASSERT_TRUE(blanks.ends_with('\r')) << shown.err;
  EXPECT_EQ(blanks.find_first_not_of(' '), blanks.size() - 1) << shown.err;
  size_t longest = 0;
  for (size_t pos = 0; (pos = shown.err.find("\rPushing: ", pos)) != std::string::npos; ++pos) {
    const size_t end = shown.err.find('\r', pos + 1);
    longest = std::max(longest, end - pos - 1);
  }
  EXPECT_GE(blanks.size() - 1, longest);
  EXPECT_LT(longest, 100u) << "a line as wide as the terminal wraps";
  EXPECT_EQ(shown.err.find('\n'), std::string::npos) << shown.err;
}

TEST_F(PushProgressTest, NoLineWhenQuietOrWithoutATerminal) {
  MakeTree("work/tree");
  struct Case {
    const char* name;
    Stderr where;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"terminal and --quiet", Stderr::kTerminal, {"--quiet"}, {}},
      {"standard error is a file", Stderr::kFile, {}, {}},
      // The download bar's switch puts that bar into a file, never this line.
      {"file and the bar switch set", Stderr::kFile, {}, {"QEL_PROGRESSBAR_ENABLED=1"}},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = PushArgs(std::to_string(++version));
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Shown shown = Run(args, c.where, c.env);
    EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "");
  }
}

struct Summary {
  uint64_t files = 0, bytes = 0, chunks_new = 0, chunks_reused = 0, uploaded = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

std::ostream& operator<<(std::ostream& os, const Summary& s) {
  return os << s.files << " files, " << s.bytes << " bytes, " << s.chunks_new << " new, "
            << s.chunks_reused << " reused, " << s.uploaded << " uploaded";
}

// The numbers of the summary line in `out`, the last line of a verbose push.
Summary ParseSummary(const std::string& out) {
  const size_t at = out.rfind("[V] pushed ");
  Summary s;
  double seconds = -1;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at,
                  "[V] pushed %" SCNu64 " files, %" SCNu64 " bytes: %" SCNu64
                  " chunks new, %" SCNu64 " reused, %" SCNu64 " bytes uploaded in %lfs\n",
                  &s.files, &s.bytes, &s.chunks_new, &s.chunks_reused, &s.uploaded,
                  &seconds) != 6) {
    ADD_FAILURE() << "no summary line in\n" << out;
  }
  EXPECT_GE(seconds, 0.0);
  EXPECT_TRUE(out.ends_with("s\n")) << out;
  return s;
}

TEST_F(PushProgressTest, VerboseSummaryOfATreePushedTwice) {
  MakeTree("work/tree");
  Shown first =
      Run({"--verbose", "push", "x.y.z", "1", "tree", "-b", "prod", "--yes"}, Stderr::kFile);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.err, "");
  Shown second =
      Run({"--verbose", "push", "x.y.z", "2", "tree", "-b", "prod", "--yes"}, Stderr::kFile);
  ASSERT_EQ(second.status, 0) << second.out;

  // The stored index of the first version: its chunks, all distinct for this tree.
  Outcome info = Qel({"info", "x.y.z", "1", "--json"});
  ASSERT_EQ(info.status, 0) << info.out;
  const std::string id = json::parse(info.out)["id"].get<std::string>();
  auto [status, body] = server_->Request("GET", "/index/" + id);
  ASSERT_EQ(status, 200) << body;
  SpanSource src(ByteSpan(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  auto index = castore::IndexFromReader(src);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  uint64_t archive = 0;
  std::set<std::string> distinct;
  for (const castore::IndexChunk& c : index->Chunks) {
    archive += c.Size;
    distinct.insert(c.ID.String());
  }
  const uint64_t chunks = index->Chunks.size();
  ASSERT_GT(chunks, 3u);
  ASSERT_EQ(distinct.size(), chunks);

  struct Case {
    const char* name;
    const Shown& run;
    Summary want;
  };
  const Case cases[] = {
      {"first push uploads every chunk", first, {3, 370006, chunks, 0, archive}},
      {"second push finds every chunk stored", second, {3, 370006, 0, chunks, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSummary(c.run.out), c.want);
  }
}

}  // namespace
}  // namespace qel::e2e
