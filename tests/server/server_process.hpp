#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::server::testing {

// The built qel-server program run as a child process on 127.0.0.1 port 0. Its standard error
// is collected by a reader thread (so the access log can never fill the pipe and stall it).
class ServerProcess {
 public:
  // Starts `<build>/src/server/qel-server --listen 127.0.0.1:0 --data <data_dir>` plus `args`
  // and reads the port from the first line of its standard output. Test assertions fail when it
  // does not start.
  explicit ServerProcess(const std::string& data_dir, std::vector<std::string> args = {});
  // Kills the process if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  void Signal(int sig);
  // Waits for the process to end; returns its wait status.
  int Wait();
  // Blocks until standard error holds a line containing `text`, or the process closed it;
  // returns whether the line was seen.
  bool WaitForStderr(const std::string& text);
  std::string Stderr();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int stdout_fd_ = -1;
  std::thread stderr_reader_;
  std::mutex mu_;  // guards stderr_ and stderr_closed_
  std::condition_variable cv_;
  std::string stderr_;
  bool stderr_closed_ = false;
  bool waited_ = false;
};

}  // namespace qel::server::testing
