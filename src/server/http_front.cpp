#include "server/http_front.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qel::server {
namespace {

using Clock = std::chrono::steady_clock;

// An over-long body is read on and dropped for this many bytes more, so that a client still
// sending hears the 413 instead of a reset; past that the connection is closed.
constexpr uint64_t kDrainSlack = uint64_t{1} << 20;

// Where a connection stands, for the deadlines and for a graceful stop.
enum class Phase : int {
  kHead,  // waiting for (the rest of) a request head: nothing is lost by closing
  kBody,  // a request was admitted and its body is arriving
  kBusy,  // the request is being handled or its reply sent
};

struct Connection {
  int fd = -1;
  std::atomic<Phase> phase{Phase::kHead};
  std::atomic<int64_t> since{0};  // Clock ticks when the phase began
  bool shut = false;              // guarded by the front's mutex

  void Enter(Phase p) {
    since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_release);
  }
};

// One request on a connection, from its head to the end of its reply.
struct Exchange {
  Connection* conn = nullptr;
  Clock::time_point start = Clock::now();
  HttpRequest req;
  Admission admission;
  bool announced_body = false;
  bool too_large = false;
  uint64_t dropped = 0;
  // Refused from its head; its body, announced small, is read and dropped before the reply.
  bool refused_body = false;
  // The reply a worker produced for a parked connection.
  std::optional<HttpResponse> ready;
};

// The client's address as text, or "" when it cannot be told.
std::string PeerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = info->client_addr;
  const void* raw = nullptr;
  if (addr->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  } else if (addr->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  }
  if (raw == nullptr || ::inet_ntop(addr->sa_family, raw, text, sizeof text) == nullptr) {
    return "";
  }
  return text;
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// A small pool of threads for blocking handlers.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] { Run(); });
    }
  }
  ~WorkerPool() {
    {
      std::scoped_lock lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      t.join();
    }
  }
  void Submit(std::function<void()> job) {
    {
      std::scoped_lock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) {
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

class HttpFront::Impl {
 public:
  Impl(UniqueFd listener, const FrontOptions& options, HttpHandler& handler)
      : listener_(std::move(listener)), options_(options), handler_(handler) {}

  ~Impl() { Stop(); }

  Result<void> Start() {
    workers_ = std::make_unique<WorkerPool>(std::max(1u, options_.blocking_workers));
    // MHD keeps a request's head in a per-connection pool; the pool bounds a head that never
    // ends, and the front checks the exact caps once the head is complete. MHD clears the whole
    // pool for every request, so it is kept at MHD's usual size unless the head cap needs more.
    size_t pool = std::max<size_t>(options_.max_header_bytes + (16 << 10), 32 << 10);
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, listener_.get(), nullptr},
        // The limit is the front's own (see Admit): MHD's is split between its threads and, once
        // reached, leaves further connections waiting unaccepted instead of refusing them.
        {MHD_OPTION_CONNECTION_LIMIT,
         static_cast<intptr_t>(options_.max_connections) * std::max(1u, options_.io_threads) + 16,
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(pool), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.idle_timeout.count()),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), this},
    };
    if (options_.io_threads > 1) {
      items.push_back({MHD_OPTION_THREAD_POOL_SIZE, options_.io_threads, nullptr});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, &Impl::Admit, this, &Impl::OnRequest, this,
                               MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
      return Fail("cannot start the HTTP server");
    }
    sweeper_ = std::thread([this] { Sweep(); });
    return {};
  }

  void Stop() {
    if (daemon_ == nullptr) {
      return;
    }
    // No new connections; connections between requests close on the next sweep.
    MHD_quiesce_daemon(daemon_);
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      stopping_flag_ = true;
      cv_.notify_all();
      auto deadline = Clock::now() + options_.stop_grace;
      done_cv_.wait_until(lock, deadline, [this] { return RequestsInProgress() == 0; });
      // Past the grace period, whatever still reads a body is closed too; handlers already
      // running on workers finish, as a parked connection must be resumed before the end.
      for (Connection* c : connections_) {
        if (c->phase.load() != Phase::kBusy && !c->shut) {
          ::shutdown(c->fd, SHUT_RDWR);
          c->shut = true;
        }
      }
      done_cv_.wait(lock, [this] { return parked_ == 0; });
      sweeper_stop_ = true;
    }
    cv_.notify_all();
    sweeper_.join();
    workers_.reset();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

 private:
  size_t RequestsInProgress() const {
    size_t n = 0;
    for (Connection* c : connections_) {
      n += c->phase.load() != Phase::kHead && !c->shut;
    }
    return n;
  }

  // Closes connections past their deadline; while stopping, also every connection that is
  // between requests.
  void Sweep() {
    std::unique_lock lock(mu_);
    while (!sweeper_stop_) {
      cv_.wait_for(lock,
                   stopping_ ? std::chrono::milliseconds(20) : std::chrono::milliseconds(200));
      auto now = Clock::now().time_since_epoch().count();
      int64_t head_limit =
          std::chrono::duration_cast<Clock::duration>(options_.header_timeout).count();
      int64_t body_limit =
          std::chrono::duration_cast<Clock::duration>(options_.body_timeout).count();
      for (Connection* c : connections_) {
        if (c->shut) {
          continue;
        }
        Phase p = c->phase.load(std::memory_order_acquire);
        int64_t age = now - c->since.load(std::memory_order_relaxed);
        bool close = (p == Phase::kHead && (stopping_ || age > head_limit)) ||
                     (p == Phase::kBody && age > body_limit);
        if (close) {
          // The descriptor stays MHD's: shutting it down makes MHD see the end of the
          // connection and close it on its own thread.
          ::shutdown(c->fd, SHUT_RDWR);
          c->shut = true;
        }
      }
      if (stopping_) {
        done_cv_.notify_all();
      }
    }
  }

  // Refuses a connection past the limit as soon as it is accepted: the client learns at once
  // instead of waiting in the queue.
  static MHD_Result Admit(void* cls, const sockaddr*, socklen_t) {
    auto* self = static_cast<Impl*>(cls);
    return self->open_.load(std::memory_order_relaxed) < self->options_.max_connections ? MHD_YES
                                                                                        : MHD_NO;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode toe) {
    auto* self = static_cast<Impl*>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new Connection();
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      c->fd = info ? info->connect_fd : -1;
      c->Enter(Phase::kHead);
      *socket_context = c;
      self->open_.fetch_add(1, std::memory_order_relaxed);
      std::scoped_lock lock(self->mu_);
      self->connections_.insert(c);
      return;
    }
    auto* c = static_cast<Connection*>(*socket_context);
    if (c == nullptr) {
      return;
    }
    {
      std::scoped_lock lock(self->mu_);
      self->connections_.erase(c);
    }
    self->open_.fetch_sub(1, std::memory_order_relaxed);
    self->done_cv_.notify_all();
    delete c;
    *socket_context = nullptr;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    delete ex;
    *con_cls = nullptr;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      static_cast<Connection*>(info->socket_context)->Enter(Phase::kHead);
    }
    if (self->stopping_flag_.load(std::memory_order_relaxed)) {
      self->done_cv_.notify_all();
    }
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex == nullptr) {
      ex = new Exchange();
      *con_cls = ex;
      return self->Begin(connection, ex, url, method);
    }
    if (*upload_data_size > 0) {
      return self->TakeBody(ex, upload_data, upload_data_size);
    }
    if (ex->ready) {
      HttpResponse res = std::move(*ex->ready);
      ex->ready.reset();
      return self->Reply(connection, ex, std::move(res), false);
    }
    return self->Finish(connection, ex);
  }

  MHD_Result Begin(MHD_Connection* connection, Exchange* ex, const char* url, const char* method) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    ex->conn = info ? static_cast<Connection*>(info->socket_context) : nullptr;
    HttpRequest& req = ex->req;
    req.method = method;
    req.path = url;
    req.connection = reinterpret_cast<uintptr_t>(connection);
    // A typical request carries a handful of fields: one allocation holds them.
    req.headers.reserve(8);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectPair, &req.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectPair, &req.params);
    req.peer = PeerAddress(connection);
    std::string length = req.Header("Content-Length");
    ex->announced_body = req.HasHeader("Transfer-Encoding") || (!length.empty() && length != "0");
    size_t head_bytes = req.method.size() + req.path.size();
    for (const auto& [k, v] : req.headers) {
      head_bytes += k.size() + v.size() + 4;
    }
    if (req.headers.size() > options_.max_header_count) {
      return Reply(connection, ex, handler_.Refusal(ex->req, 431, "too many header fields"), true);
    }
    if (head_bytes > options_.max_header_bytes) {
      return Reply(connection, ex,
                   handler_.Refusal(ex->req, 431, "request header fields too large"), true);
    }
    ex->admission = handler_.Admit(req);
    if (ex->admission.reply && ex->announced_body) {
      // Closing on bytes not yet read resets the connection, and the reset can overtake the
      // reply: a proxy in front, which sends a whole buffered body at once, then answers 502. A
      // body announced small enough is read and dropped first, the reply sent after it.
      if (uint64_t declared = 0;
          !length.empty() && ParseLength(length, declared) && declared <= kDrainSlack) {
        ex->refused_body = true;
        if (ex->conn != nullptr) {
          ex->conn->Enter(Phase::kBody);
        }
        return MHD_YES;
      }
      // Refused before its body: the body is never read, so the connection cannot carry another
      // request after this reply.
      HttpResponse res = std::move(*ex->admission.reply);
      ex->admission.reply.reset();
      return Reply(connection, ex, std::move(res), true);
    }
    if (!ex->announced_body) {
      // Answered on the next call, once MHD knows the request is complete: a reply queued
      // from the first call makes MHD close the connection after it.
      return MHD_YES;
    }
    if (ex->conn != nullptr) {
      ex->conn->Enter(Phase::kBody);
    }
    if (uint64_t declared = 0;
        !length.empty() && ParseLength(length, declared) && declared <= ex->admission.body_limit) {
      ex->req.body.reserve(declared);
    }
    return MHD_YES;
  }

  static bool ParseLength(const std::string& text, uint64_t& out) {
    out = 0;
    for (char c : text) {
      if (c < '0' || c > '9' || out > (UINT64_MAX - 9) / 10) {
        return false;
      }
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return !text.empty();
  }

  MHD_Result TakeBody(Exchange* ex, const char* data, size_t* size) {
    size_t n = *size;
    *size = 0;
    if (ex->refused_body) {
      return MHD_YES;  // at most the announced length, which MHD holds the client to
    }
    if (!ex->too_large && ex->req.body.size() + n <= ex->admission.body_limit) {
      ex->req.body.append(data, n);
      return MHD_YES;
    }
    if (!ex->too_large) {
      ex->too_large = true;
      ex->dropped = ex->req.body.size();
      std::string().swap(ex->req.body);
    }
    ex->dropped += n;
    return ex->dropped > ex->admission.body_limit + kDrainSlack ? MHD_NO : MHD_YES;
  }

  MHD_Result Finish(MHD_Connection* connection, Exchange* ex) {
    if (ex->admission.reply) {
      HttpResponse res = std::move(*ex->admission.reply);
      ex->admission.reply.reset();
      return Reply(connection, ex, std::move(res), ex->refused_body);
    }
    if (ex->too_large) {
      return Reply(connection, ex,
                   handler_.Refusal(ex->req, 413,
                                    fmt::format("request body is larger than {} bytes",
                                                ex->admission.body_limit)),
                   true);
    }
    if (ex->conn != nullptr) {
      ex->conn->Enter(Phase::kBusy);
    }
    if (!ex->admission.blocking && !ex->admission.deferred) {
      HttpResponse res;
      handler_.Handle(ex->req, res);
      return Reply(connection, ex, std::move(res), false);
    }
    {
      std::scoped_lock lock(mu_);
      ++parked_;
    }
    // Parked before the handler runs: its reply may come at once, from any thread, and the
    // connection must be suspended before it is resumed.
    MHD_suspend_connection(connection);
    HttpHandler::Responder resume = [this, connection, ex](HttpResponse res) {
      ex->ready = std::move(res);
      MHD_resume_connection(connection);
      // Notified under the lock: the reply may come from a thread the front does not join (the
      // object store's), and once Stop sees no request parked the front may be gone.
      std::scoped_lock lock(mu_);
      --parked_;
      done_cv_.notify_all();
    };
    if (ex->admission.deferred && !ex->admission.blocking) {
      handler_.HandleLater(ex->req, std::move(resume));
      ex->admission.announced.reset();
    } else if (ex->admission.deferred) {
      workers_->Submit([this, ex, resume = std::move(resume)]() mutable {
        handler_.HandleLater(ex->req, std::move(resume));
      });
    } else {
      workers_->Submit([this, ex, resume = std::move(resume)] {
        HttpResponse res;
        handler_.Handle(ex->req, res);
        resume(std::move(res));
      });
    }
    return MHD_YES;
  }

  MHD_Result Reply(MHD_Connection* connection, Exchange* ex, HttpResponse res, bool close) {
    if (ex->conn != nullptr) {
      ex->conn->Enter(Phase::kBusy);
    }
    if (close || stopping_flag_.load(std::memory_order_relaxed)) {
      res.SetHeader("Connection", "close");
    }
    const bool from_file = res.file.valid();
    uint64_t bytes = ex->req.method == "HEAD" ? 0 : from_file ? res.file_size : res.body.size();
    MHD_Response* r = nullptr;
    if (from_file) {
      // MHD closes the file with the response, and sends from it with sendfile where it can. A
      // reply to HEAD states the same length and sends nothing.
      int fd = res.file.Release();
      r = MHD_create_response_from_fd_at_offset64(res.file_size, fd, res.file_offset);
      if (r == nullptr) {
        ::close(fd);
      }
    } else if (res.body.empty()) {
      // Most replies to HEAD: nothing to own or free.
      r = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    } else {
      auto* body = new std::string(std::move(res.body));
      r = MHD_create_response_from_buffer_with_free_callback_cls(
          body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
      if (r == nullptr) {
        delete body;
      }
    }
    if (r == nullptr) {
      return MHD_NO;
    }
    for (const auto& [k, v] : res.headers) {
      MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(res.status), r);
    MHD_destroy_response(r);
    handler_.Log(ex->req, ex->admission, res.status, bytes, Clock::now() - ex->start);
    return queued;
  }

  UniqueFd listener_;
  FrontOptions options_;
  HttpHandler& handler_;
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<WorkerPool> workers_;
  std::thread sweeper_;

  // Guards the connection set, the `shut` flags, the flags below and parked_.
  std::mutex mu_;
  std::condition_variable cv_;       // wakes the sweeper
  std::condition_variable done_cv_;  // announces finished requests while stopping
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  std::atomic<bool> stopping_flag_{false};
  std::atomic<unsigned> open_{0};  // connections open
  bool sweeper_stop_ = false;
  size_t parked_ = 0;

  friend class HttpFront;
};

HttpFront::HttpFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpFront::~HttpFront() = default;

Result<std::unique_ptr<HttpFront>> HttpFront::Start(UniqueFd listener, const FrontOptions& options,
                                                    HttpHandler& handler) {
  auto impl = std::make_unique<Impl>(std::move(listener), options, handler);
  QEL_TRY(impl->Start());
  return std::unique_ptr<HttpFront>(new HttpFront(std::move(impl)));
}

void HttpFront::Stop() { impl_->Stop(); }

}  // namespace qel::server
