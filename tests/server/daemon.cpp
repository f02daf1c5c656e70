#include "daemon.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/free_port.hpp"

namespace qel::server::testing {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint16_t FreePort() { return qel::testing::FreePort(); }

pid_t SpawnDaemon(const std::vector<std::string>& args, const fs::path& dir, const fs::path& log,
                  const DaemonOwner& owner, int death_signal) {
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::string dir_text = dir.string();
  std::string log_text = log.string();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // The child: only async-signal-safe calls until exec.
  int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    ::_exit(126);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (owner.switch_user &&
      (::setgroups(0, nullptr) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0)) {
    ::_exit(126);
  }
  // Set after the change of user, which clears it.
  if (death_signal != 0 &&
      (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent)) {
    ::_exit(126);
  }
  if (::chdir(dir_text.c_str()) != 0) {
    ::_exit(126);
  }
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

void RemoveAbandonedDirs(std::string_view prefix) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    pid_t pid = std::atoi(name.c_str() + prefix.size());
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace qel::server::testing
