/*
 * Runs a program to its end and returns its exit status and output. Both streams go to files that
 * are read after the exit, so a child writing a lot cannot block on a full pipe.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace qel::testing {
namespace {

// The pointers refer into `strings`, which must outlive them unchanged; the final null ends the
// array for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramRun RunProgram(std::vector<std::string> argv, std::vector<std::string> env,
                      const std::filesystem::path& cwd, const std::filesystem::path& scratch) {
  const std::string out_path = (scratch / "stdout").string();
  const std::string err_path = (scratch / "stderr").string();
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(out_fd >= 0 && err_fd >= 0 && in_fd >= 0);
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 copies lack the close-on-exec flag, so 0, 1 and 2 survive execve while the originals
    // close. A relative argv[0] is resolved after this chdir.
    if (::chdir(cwd.c_str()) != 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  ProgramRun run;
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

}  // namespace qel::testing
