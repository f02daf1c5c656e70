#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::testing {

// An in-process HTTP (or HTTPS) server on 127.0.0.1 with a port chosen by the system, for tests.
// Register handlers on server() first, then Start(); the destructor stops it and joins its
// threads. Counts the connections it accepted.
class FakeServer {
 public:
  // A plain HTTP server.
  FakeServer();
  // Runs the given server, e.g. an httplib::SSLServer.
  explicit FakeServer(std::unique_ptr<httplib::Server> server);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts serving; returns once connections are being accepted.
  void Start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." for a TLS server.
  std::string url() const;
  // Connections accepted so far.
  int connections() const { return connections_->load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
  std::thread thread_;
};

// A TCP socket on 127.0.0.1 that listens but never accepts: connections complete in the
// kernel's backlog and requests sent on them are never answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Accepts every connection on 127.0.0.1 and reads the requests sent on it, but never answers:
// the server that stopped answering. Connections stay open until it is destroyed.
class UnansweringServer {
 public:
  UnansweringServer();
  // Closes every connection and joins its threads.
  ~UnansweringServer();
  UnansweringServer(const UnansweringServer&) = delete;
  UnansweringServer& operator=(const UnansweringServer&) = delete;
  std::string url() const;
  // Blocks until a request whose request line ("GET /path HTTP/1.1") starts with `prefix` has
  // arrived completely (its head; a body may still be on its way), looking only at requests that
  // arrived after the one an earlier call returned for.
  void WaitForRequest(const std::string& prefix);
  // The request lines that arrived so far, in order.
  std::vector<std::string> RequestLines();

 private:
  void Serve(int conn);

  int fd_ = -1;
  int port_ = -1;
  std::mutex mu_;  // guards lines_, conns_ and stopping_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t waited_ = 0;  // lines_ before this index are not looked at by WaitForRequest
  std::vector<int> conns_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Accepts one connection on 127.0.0.1, records the request head (request line and headers) as
// the bytes that arrived, and answers "200 OK" with an empty body. For checks that a parsing
// server would hide, such as empty header values or the exact spelling of names.
class RawRecorder {
 public:
  RawRecorder();
  ~RawRecorder();
  RawRecorder(const RawRecorder&) = delete;
  RawRecorder& operator=(const RawRecorder&) = delete;
  std::string url() const;
  // The recorded head; waits for the connection to be served.
  std::string Head();

 private:
  int fd_ = -1;
  int port_ = -1;
  std::string head_;
  std::thread thread_;
};

}  // namespace qel::testing
