#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Real programs as child processes for the end-to-end tests: `qel` run as a user would run it,
// `qel-server` on 127.0.0.1 with its access log followed line by line, and the streams of any
// child collected while it runs. Every wait here is for something a child writes or for its exit;
// nothing polls the clock.
namespace qel::e2e {

// Everything a child writes to one stream, read on a thread of its own until the stream ends.
class StreamCollector {
 public:
  // Takes over the reading end `fd`.
  explicit StreamCollector(int fd);
  // Waits for the end of the stream.
  ~StreamCollector();
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  std::string Text() const;
  // Blocks until `pred` holds for the text so far, or the stream has ended; returns whether it
  // holds.
  bool WaitUntil(const std::function<bool(std::string_view)>& pred) const;
  // Blocks until the stream has ended (every writer closed it).
  void WaitForEnd() const;

 private:
  void Run();

  int fd_;
  mutable std::mutex mu_;  // guards text_ and ended_
  mutable std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the child's whole environment
  std::string cwd;                // empty: the test's working directory
  bool stdin_pipe = false;        // a pipe the test writes to; else /dev/null
};

// A child process with its standard output and error collected. The child starts with no blocked
// signals and default dispositions, whatever the test process has.
class Process {
 public:
  explicit Process(const SpawnOptions& options);
  // Kills a child still running and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void WriteStdin(std::string_view data);
  void CloseStdin();
  void Signal(int sig);
  // Waits for the exit and for both streams to end; standard input stays open, so a child
  // reading it must be given its end (CloseStdin) or a signal first. Returns the exit status, or
  // 128 + the signal that ended the child. Later calls return the same value.
  int Wait();

  StreamCollector& out() { return *out_; }
  StreamCollector& err() { return *err_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::unique_ptr<StreamCollector> out_;
  std::unique_ptr<StreamCollector> err_;
};

// One request of qel-server's access log: "<method> <path> <status> <bytes> <ms>ms".
struct AccessLine {
  std::string method;
  std::string path;
  int status = 0;
};

// qel-server on 127.0.0.1, any free port, over its own data directory.
class QelServer {
 public:
  // Starts the server and waits for its port. `config` (may be empty) is a YAML file.
  QelServer(const std::string& data_dir, const std::string& config = "");
  // Stops the server (SIGTERM) and reaps it.
  ~QelServer();

  uint16_t port() const { return port_; }
  std::string address() const;
  bool running() const { return port_ != 0; }

  // Requests answered so far, in the order the server logged them. Marker requests of Sync are
  // left out.
  std::vector<AccessLine> AccessLog() const;
  // Returns once every request answered before the call is in the access log: sends a marker
  // request and waits for its line.
  void Sync();
  // Blocks until `pred` holds for the access log (as AccessLog gives it); false if the server
  // ended first.
  bool WaitForLog(const std::function<bool(const std::vector<AccessLine>&)>& pred);
  // A raw HTTP exchange with the server: `method` on `path` with a JSON `body` (may be empty).
  // Returns the status and the response body; status 0 when no response came.
  std::pair<int, std::string> Request(const std::string& method, const std::string& path,
                                      const std::string& body = "",
                                      const std::string& token = "") const;

  // Sends `sig` to the server process; SIGKILL stands for a crash of its machine.
  void Signal(int sig) { process_->Signal(sig); }

  // Everything the server wrote to standard error (access log and diagnostics).
  std::string ErrText() const { return process_->err().Text(); }

 private:
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  int syncs_ = 0;
};

// A raw HTTP exchange with 127.0.0.1:`port`: `method` (GET or PUT) on `path` with a JSON `body`
// (may be empty). Returns the status and the response body; status 0 when no response came.
std::pair<int, std::string> HttpExchange(uint16_t port, const std::string& method,
                                         const std::string& path, const std::string& body = "",
                                         const std::string& token = "");

inline constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx in the foreground balancing over the instances on `upstreams`. Requests are handed to
// the next instance when one cannot be reached, as a site's balancer does; bodies are buffered
// so that a retried upload can be sent again.
// nginx in the foreground with the configuration `conf`, its files below `prefix` (which must
// exist); a "user root" line is added when the tests run as root. `started` says whether its
// workers came up.
std::unique_ptr<Process> StartNginx(const std::string& prefix, std::string conf, bool& started);

class Balancer {
 public:
  // Writes its configuration and temporary folders below `prefix` and listens on `port`.
  Balancer(const std::string& prefix, uint16_t port, const std::vector<uint16_t>& upstreams);
  // Stops nginx (SIGTERM) and reaps it.
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  bool started() const { return started_; }
  std::string ErrText() const { return process_->err().Text(); }

 private:
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

// The outcome of one qel run.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

struct QelOptions {
  std::string cwd = {};
  std::optional<std::string> input = {};  // standard input; /dev/null when absent
  std::vector<std::string> env = {};      // added to HOME, PATH and PWD
};

// The built qel, run with HOME=`home` and PWD=`options.cwd`.
Process StartQel(const std::string& home, const std::vector<std::string>& args,
                 const QelOptions& options, bool stdin_pipe);
Outcome RunQel(const std::string& home, const std::vector<std::string>& args,
               const QelOptions& options);

// A TCP port on 127.0.0.1 that was free a moment ago (for programs that cannot report the port
// they picked themselves), outside the ports outgoing connections are given.
uint16_t FreePort();

// The path of a program built in this tree.
std::string BuiltProgram(const std::string& relative);

}  // namespace qel::e2e
