/*
 * Starts child programs with fork and execve and collects their output on one reader thread per
 * stream, so tests can block on text a child writes rather than sleep. Process is the base: the
 * qel runs, the server and nginx all go through it, and its Wait reaps the child before it waits
 * for both streams to end. Server readiness, log synchronisation and nginx startup are all
 * predicates run over a StreamCollector's growing text. Because the reader threads drain both
 * pipes all the time, a child cannot stall on a full output pipe while the test is busy feeding it
 * or waiting for it.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/free_port.hpp"

namespace qel::e2e {
namespace {

// A test writing to the standard input of a child that already ended must see an error, not be
// killed by SIGPIPE.
void IgnoreSigpipeOnce() {
  // Initialising a function-local static runs the lambda once, even when several threads spawn
  // children at the same time.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null
// pointer is the end mark execve needs for both argv and envp.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// Text after the last newline is dropped, since the child may still be writing that line: "a\nb"
// gives only "a".
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Parses an access-log line; diagnostics ("qel-server: ...") and partial lines give nothing.
std::optional<AccessLine> ParseAccessLine(const std::string& line) {
  std::istringstream in(line);
  AccessLine a;
  std::string status;
  // Only the first three words are read, so "GET /x 200 51 3ms" gives GET, /x and 200.
  if (!(in >> a.method >> a.path >> status)) {
    return std::nullopt;
  }
  if (a.method == "qel-server:" ||
      std::from_chars(status.data(), status.data() + status.size(), a.status).ec != std::errc()) {
    return std::nullopt;
  }
  return a;
}

// Paths under this prefix belong to Sync's markers; AccessLog and WaitForLog filter them out.
constexpr std::string_view kSyncPath = "/e2e-sync/";

}  // namespace

// The thread starts in the body, once the mutex, condition variable and text it uses have been
// constructed.
StreamCollector::StreamCollector(int fd) : fd_(fd) {
  thread_ = std::thread([this] { Run(); });
}

StreamCollector::~StreamCollector() {
  // Joining comes before closing: a descriptor closed while Run still reads could be reused, and
  // Run would then read another file's data.
  thread_.join();
  ::close(fd_);
}

void StreamCollector::Run() {
  char buf[65536];
  while (true) {
    // The blocking read happens without the lock, so Text and WaitUntil can look at the text while
    // the child is silent.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::scoped_lock lock(mu_);
    // Zero is the end of the stream; any error other than EINTR is treated the same way, so
    // waiters are always released.
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

std::string StreamCollector::Text() const {
  std::scoped_lock lock(mu_);
  return text_;
}

// `pred` runs with mu_ held, so it must not call Text or another wait on this collector, which
// would deadlock. It is evaluated once more after the wait because the stream's end also wakes it,
// with or without a match.
bool StreamCollector::WaitUntil(const std::function<bool(std::string_view)>& pred) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_ || pred(text_); });
  return pred(text_);
}

void StreamCollector::WaitForEnd() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return ended_; });
}

Process::Process(const SpawnOptions& options) {
  IgnoreSigpipeOnce();
  // The copies and pointer arrays are built before the fork because allocating memory in the child
  // could deadlock on a lock another thread held at that moment.
  std::vector<std::string> argv_s = options.argv;
  std::vector<std::string> env_s = options.env;
  std::vector<char*> argv = CStrings(argv_s);
  std::vector<char*> envp = CStrings(env_s);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // With O_CLOEXEC, a child started at the same time does not keep these pipe ends after its exec;
  // a stray writing end would hold back the end of the stream. The dup2 copies below lack the flag
  // and so survive the exec.
  if (options.stdin_pipe) {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  } else {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    sigset_t none;
    // The signal mask and ignored signals pass through execve, so the SIGPIPE setting made for the
    // test process has to be undone here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Exit status 126 means the working directory or the streams could not be set up, 127 that the
    // program could not be executed. A relative argv[0] is resolved after the chdir.
    if ((cwd != nullptr && ::chdir(cwd) != 0) || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 ||
        ::dup2(err[1], 2) < 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent then closes the child's ends; if it kept the writing ends, the collectors would
  // never see their streams end.
  EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Without a stdin pipe this is -1, which makes WriteStdin and CloseStdin do nothing.
  stdin_fd_ = in[1];
  out_ = std::make_unique<StreamCollector>(out[0]);
  err_ = std::make_unique<StreamCollector>(err[0]);
}

Process::~Process() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it is no
  // longer signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
  Wait();
  CloseStdin();
}

void Process::WriteStdin(std::string_view data) {
  while (!data.empty() && stdin_fd_ >= 0) {
    // A pipe may take only part of the data, so the loop goes on with the rest. It blocks while
    // the pipe is full and the child does not read.
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the child no longer reads
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Process::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

void Process::Signal(int sig) {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, sig);
  }
}

int Process::Wait() {
  if (status_) {
    return *status_;
  }
  int raw = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  // An exit with 3 gives 3, a death by SIGKILL (9) gives 137, and a failed waitpid gives -1.
  status_ = got != pid_ ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // A descendant that inherited the streams holds this up until it closes them too. After it, Text
  // returns the complete output.
  out_->WaitForEnd();
  err_->WaitForEnd();
  return *status_;
}

std::string BuiltProgram(const std::string& relative) {
  return std::string(QEL_BINARY_DIR) + "/" + relative;
}

QelServer::QelServer(const std::string& data_dir, const std::string& config) {
  SpawnOptions spawn;
  spawn.argv = {BuiltProgram("src/server/qel-server"), "--listen", "127.0.0.1:0", "--data",
                data_dir};
  if (!config.empty()) {
    spawn.argv.push_back("--config");
    spawn.argv.push_back(config);
  }
  spawn.env = {"PATH=/usr/bin:/bin"};
  process_ = std::make_unique<Process>(spawn);
  // Port 0 in the arguments lets the system choose; the server prints its choice as its first
  // line. Waiting for the newline keeps a half-written number from being parsed.
  const bool got_port =
      process_->out().WaitUntil([](std::string_view t) { return t.find('\n') != t.npos; });
  if (!got_port) {
    ADD_FAILURE() << "qel-server did not start: " << process_->err().Text();
    // port_ stays 0 here, which is what running() reports on.
    return;
  }
  std::string text = process_->out().Text();
  port_ = static_cast<uint16_t>(std::stoi(text.substr(0, text.find('\n'))));
}

QelServer::~QelServer() {
  process_->Signal(SIGTERM);
  process_->Wait();
}

std::string QelServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<AccessLine> QelServer::AccessLog() const {
  std::vector<AccessLine> out;
  for (const std::string& line : SplitLines(process_->err().Text())) {
    auto parsed = ParseAccessLine(line);
    if (parsed && !parsed->path.starts_with(kSyncPath)) {
      out.push_back(std::move(*parsed));
    }
  }
  return out;
}

void QelServer::Sync() {
  // The counter makes each marker path new ("/e2e-sync/1", then "/e2e-sync/2"), so the line of an
  // earlier Sync cannot satisfy this one. The answer's status does not matter, only that the
  // request is logged.
  const std::string marker = std::string(kSyncPath) + std::to_string(++syncs_);
  Request("GET", marker);
  const bool seen = process_->err().WaitUntil([&](std::string_view text) {
    for (const std::string& line : SplitLines(text)) {
      auto parsed = ParseAccessLine(line);
      if (parsed && parsed->path == marker) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(seen) << "the server ended before logging " << marker;
}

// The log is parsed afresh from the start each time text arrives. `pred` runs under the error
// stream's lock, so it must use the lines it is given and not call AccessLog or ErrText.
bool QelServer::WaitForLog(const std::function<bool(const std::vector<AccessLine>&)>& pred) {
  return process_->err().WaitUntil([&](std::string_view text) {
    std::vector<AccessLine> lines;
    for (const std::string& line : SplitLines(text)) {
      auto parsed = ParseAccessLine(line);
      if (parsed && !parsed->path.starts_with(kSyncPath)) {
        lines.push_back(std::move(*parsed));
      }
    }
    return pred(lines);
  });
}

std::pair<int, std::string> QelServer::Request(const std::string& method, const std::string& path,
                                               const std::string& body,
                                               const std::string& token) const {
  return HttpExchange(port_, method, path, body, token);
}

std::pair<int, std::string> HttpExchange(uint16_t port, const std::string& method,
                                         const std::string& path, const std::string& body,
                                         const std::string& token) {
  httplib::Client client("127.0.0.1", port);
  httplib::Headers headers;
  if (!token.empty()) {
    // The token is sent as the whole header value, with no scheme put in front of it.
    headers.emplace("Authorization", token);
  }
  // Turning away other methods here lets the last branch below stand for POST. GET and HEAD ignore
  // `body`.
  if (method != "GET" && method != "HEAD" && method != "PUT" && method != "POST") {
    ADD_FAILURE() << "unsupported method " << method;
    return {0, ""};
  }
  httplib::Result res = method == "GET"    ? client.Get(path, headers)
                        : method == "HEAD" ? client.Head(path, headers)
                        : method == "PUT"  ? client.Put(path, headers, body, "application/json")
                                           : client.Post(path, headers, body, "application/json");
  if (!res) {
    // With status 0, the second value is the client's error text rather than a response body.
    return {0, httplib::to_string(res.error())};
  }
  return {res->status, res->body};
}

std::unique_ptr<Process> StartNginx(const std::string& prefix, std::string conf, bool& started) {
  if (::geteuid() == 0) {
    // Workers of a root master would otherwise run as an unprivileged user that cannot use the
    // test's directories.
    conf = "user root;\n" + conf;
  }
  {
    // The inner scope closes the file, and so flushes it, before nginx is started to read it.
    std::ofstream out(prefix + "/nginx.conf", std::ios::binary | std::ios::trunc);
    out << conf;
  }
  SpawnOptions spawn;
  // With "daemon off" the master stays the spawned process, so Signal and Wait act on nginx
  // itself.
  spawn.argv = {kNginx, "-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"};
  spawn.env = {"PATH=/usr/sbin:/usr/bin:/bin"};
  // The line awaited below is logged at notice level, so `conf` must send notices to standard
  // error; otherwise the wait lasts until nginx ends.
  auto process = std::make_unique<Process>(spawn);
  // The master has bound its sockets before it starts the workers.
  started = process->err().WaitUntil(
      [](std::string_view t) { return t.find("start worker process") != t.npos; });
  return process;
}

Balancer::Balancer(const std::string& prefix, uint16_t port,
                   const std::vector<uint16_t>& upstreams) {
  std::filesystem::create_directories(prefix);
  std::string servers;
  for (uint16_t p : upstreams) {
    // max_fails=0 stops nginx from setting an instance aside after failures, so one that was
    // restarted gets requests again at once.
    servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=0;\n";
  }
  // Pid file and temporary folders lie below `prefix`, so several balancers can run side by side.
  // HTTP/1.1 with an empty Connection header is what lets the upstream connections be kept alive,
  // and a client_max_body_size of 0 lifts the upload limit.
  std::string conf = std::string(R"(worker_processes 1;
error_log stderr notice;
pid )") + prefix + R"(/nginx.pid;
events { worker_connections 512; }
http {
  client_body_temp_path )" +
                     prefix + R"(/body;
  proxy_temp_path )" +
                     prefix +
                     R"(/proxy;
  fastcgi_temp_path )" +
                     prefix + R"(/fastcgi;
  uwsgi_temp_path )" +
                     prefix +
                     R"(/uwsgi;
  scgi_temp_path )" + prefix +
                     R"(/scgi;
  access_log off;
  upstream qel {
)" + servers + R"(    keepalive 16;
  }
  server {
    listen 127.0.0.1:)" +
                     std::to_string(port) +
                     R"(;
    client_max_body_size 0;
    location / {
      proxy_pass http://qel;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_next_upstream error timeout;
    }
  }
}
)";
  process_ = StartNginx(prefix, conf, started_);
}

Balancer::~Balancer() {
  process_->Signal(SIGTERM);
  process_->Wait();
}

Process StartQel(const std::string& home, const std::vector<std::string>& args,
                 const QelOptions& options, bool stdin_pipe) {
  SpawnOptions spawn;
  spawn.argv = {BuiltProgram("src/qel/qel")};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  // chdir does not update PWD, so it is passed explicitly to match the directory the child starts
  // in.
  spawn.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "PWD=" + options.cwd};
  spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
  spawn.cwd = options.cwd;
  spawn.stdin_pipe = stdin_pipe;
  return Process(spawn);
}

Outcome RunQel(const std::string& home, const std::vector<std::string>& args,
               const QelOptions& options) {
  Process p = StartQel(home, args, options, options.input.has_value());
  if (options.input) {
    p.WriteStdin(*options.input);
    // Closing gives the child its end of input; without it, a qel reading to the end and the Wait
    // below would block each other.
    p.CloseStdin();
  }
  Outcome o;
  o.status = p.Wait();
  o.out = p.out().Text();
  o.err = p.err().Text();
  return o;
}

uint16_t FreePort() { return qel::testing::FreePort(); }

}  // namespace qel::e2e
