#include "fake_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qel::testing {
namespace {

// A socket listening on 127.0.0.1 at a port chosen by the system; -1 on failure.
int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// httplib hands every accepted connection to its task queue, so counting the tasks counts the
// connections.
class CountingQueue : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::shared_ptr<std::atomic<int>> count)
      : count_(std::move(count)), pool_(kThreads) {}
  void enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  // More than the concurrent connections of any test: each open connection holds a thread.
  static constexpr size_t kThreads = 16;
  std::shared_ptr<std::atomic<int>> count_;
  httplib::ThreadPool pool_;
};

}  // namespace

FakeServer::FakeServer() : FakeServer(std::make_unique<httplib::Server>()) {}

FakeServer::FakeServer(std::unique_ptr<httplib::Server> server)
    : server_(std::move(server)),
      tls_(dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr) {
  auto count = connections_;
  server_->new_task_queue = [count] { return new CountingQueue(count); };
  server_->set_keep_alive_max_count(1000);
  // Replies go out as one packet, not held back waiting for an acknowledgement.
  server_->set_tcp_nodelay(true);
  // Idle connections of the clients under test are dropped soon, so stopping is quick.
  server_->set_keep_alive_timeout(1);
}

void FakeServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind the fake server";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs; wait for it so the destructor cannot miss it.
  while (!server_->is_running()) {
    std::this_thread::yield();
  }
}

FakeServer::~FakeServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string FakeServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

SilentListener::SilentListener() { fd_ = ListenOnLoopback(&port_); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string SilentListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

UnansweringServer::UnansweringServer() {
  fd_ = ListenOnLoopback(&port_);
  if (fd_ < 0) {
    return;
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        return;
      }
      std::scoped_lock lock(mu_);
      if (stopping_) {
        ::close(conn);
        return;
      }
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { Serve(conn); });
    }
  });
}

void UnansweringServer::Serve(int conn) {
  // Request heads are recorded; bodies and everything else are read and dropped, so a client
  // never blocks on sending.
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) {
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      continue;
    }
    if (pending.find(" HTTP/") < end) {
      std::scoped_lock lock(mu_);
      lines_.push_back(pending.substr(0, pending.find("\r\n")));
      cv_.notify_all();
    }
    pending.clear();
  }
}

UnansweringServer::~UnansweringServer() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    for (int conn : conns_) {
      ::shutdown(conn, SHUT_RDWR);
    }
  }
  if (fd_ >= 0) {
    // Unblocks the accept.
    ::shutdown(fd_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  for (std::thread& t : threads_) {
    t.join();
  }
  for (int conn : conns_) {
    ::close(conn);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string UnansweringServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UnansweringServer::WaitForRequest(const std::string& prefix) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    for (size_t i = waited_; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        waited_ = i + 1;
        return true;
      }
    }
    return false;
  });
}

std::vector<std::string> UnansweringServer::RequestLines() {
  std::scoped_lock lock(mu_);
  return lines_;
}

RawRecorder::RawRecorder() {
  fd_ = ListenOnLoopback(&port_);
  if (fd_ < 0) {
    return;
  }
  thread_ = std::thread([this] {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return;
    }
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      head_.append(buf, static_cast<size_t>(n));
    }
    static constexpr char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ssize_t ignored = ::write(conn, kReply, sizeof kReply - 1);
    static_cast<void>(ignored);
    ::close(conn);
  });
}

RawRecorder::~RawRecorder() {
  if (thread_.joinable()) {
    // Unblocks an accept that never got a connection.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string RawRecorder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RawRecorder::Head() {
  if (thread_.joinable()) {
    thread_.join();
  }
  return head_;
}

}  // namespace qel::testing
