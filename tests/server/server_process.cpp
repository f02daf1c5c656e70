/*
 * Runs the server program as a child process that a test can signal, wait for and read the
 * standard error of. The constructor returns once the child has printed its port as the first line
 * of standard output, or has closed that output. Meanwhile a thread collects standard error under
 * `mu_` and wakes WaitForStderr, until the pipe closes. The destructor kills and reaps a child
 * that was not waited for, then joins that thread.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace qel::server::testing {

ServerProcess::ServerProcess(const std::string& data_dir, std::vector<std::string> args) {
  std::string program = std::string(QEL_BINARY_DIR) + "/src/server/qel-server";
  std::vector<std::string> argv_text = {program, "--listen", "127.0.0.1:0", "--data", data_dir};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into `argv_text`, which must not change any more before the spawn.
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the child, except for the copies dup2 makes on 1 and
  // 2; a stray write end would hold back end of file.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with no blocked signals whatever the test's threads block.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << program;
  stdout_fd_ = out[0];
  int err_fd = err[0];
  stderr_reader_ = std::thread([this, err_fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      std::scoped_lock lock(mu_);
      stderr_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(err_fd);
    std::scoped_lock lock(mu_);
    stderr_closed_ = true;
    cv_.notify_all();
  });

  std::string line;
  char c;
  while (::read(stdout_fd_, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  EXPECT_NE(port_, 0) << "no port on standard output; standard error: " << Stderr();
}

ServerProcess::~ServerProcess() {
  if (!waited_) {
    Signal(SIGKILL);
    Wait();
  }
  if (stderr_reader_.joinable()) {
    stderr_reader_.join();
  }
  ::close(stdout_fd_);
}

void ServerProcess::Signal(int sig) { ::kill(pid_, sig); }

int ServerProcess::Wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  return status;
}

bool ServerProcess::WaitForStderr(const std::string& text) {
  std::unique_lock lock(mu_);
  // Also wakes when standard error has closed, so a child that dies without the text gives false,
  // not an endless wait.
  cv_.wait(lock, [&] { return stderr_.find(text) != std::string::npos || stderr_closed_; });
  return stderr_.find(text) != std::string::npos;
}

std::string ServerProcess::Stderr() {
  std::scoped_lock lock(mu_);
  return stderr_;
}

}  // namespace qel::server::testing
