#include "server/http_front.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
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
  kWait,  // a request was admitted and waits, suspended, for room for its body
  kBody,  // a request was admitted and its body is arriving
  kBusy,  // the request is being handled or its reply sent
};

struct Connection {
  int fd = -1;
  std::atomic<Phase> phase{Phase::kHead};
  std::atomic<int64_t> since{0};  // Clock ticks when the phase began
  bool shut = false;              // guarded by the front's mutex
  // The client's address as text; set when the connection opens.
  std::string peer;
  // The request line being read decoded a %00: C strings would cut the value there. Set and
  // cleared on the connection's own thread.
  bool encoded_nul = false;

  void Enter(Phase p) {
    since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_release);
  }
};

// Where a request stands with the body budget.
enum class Room : int {
  kNone,     // not waiting
  kWaiting,  // queued, its connection suspended
  kGranted,  // given room while it waited; its connection is being resumed
  kRefused,  // its wait ended without room; its connection is being resumed
};

// A request's claim on the body budget.
struct Claim {
  MHD_Connection* connection = nullptr;
  uint64_t wanted = 0;
  // Bytes taken from the budget and not given back yet. Guarded by the budget's mutex.
  uint64_t held = 0;
  Clock::time_point deadline;
  std::atomic<Room> room{Room::kNone};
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
  Claim claim;
  Clock::time_point wait_start;
};

// The bytes of request bodies held at once, shared by every connection. Room is given in the
// order it was asked for, so a large body is not passed over for ever by a stream of small ones;
// a body larger than the whole budget gets room when nobody else holds any. Every call may come
// from any thread; the claims it returns were given room or refused and are to be resumed by the
// caller.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t capacity) : capacity_(capacity) {}

  // Gives `claim` its room at once when it fits and nobody waits; false otherwise.
  bool TryTake(Claim& claim) {
    std::scoped_lock lock(mu_);
    if (!queue_.empty() || !Fits(claim.wanted)) {
      return false;
    }
    Grant(claim);
    return true;
  }

  // Queues `claim`, whose connection is suspended; it may be given room (or refused, once the
  // budget is closed) within the call, and is then returned for resuming.
  std::vector<Claim*> Queue(Claim& claim) {
    std::scoped_lock lock(mu_);
    if (closed_) {
      claim.room.store(Room::kRefused, std::memory_order_release);
      return {&claim};
    }
    claim.room.store(Room::kWaiting, std::memory_order_release);
    queue_.push_back(&claim);
    return GrantWaiting();
  }

  // Gives back what `claim` holds, or withdraws it from the queue.
  std::vector<Claim*> Release(Claim& claim) {
    std::scoped_lock lock(mu_);
    if (claim.room.load(std::memory_order_acquire) == Room::kWaiting) {
      queue_.remove(&claim);
      claim.room.store(Room::kNone, std::memory_order_release);
    }
    held_ -= claim.held;
    claim.held = 0;
    return GrantWaiting();
  }

  // Refuses the claims whose deadline has passed by `now`.
  std::vector<Claim*> Expire(Clock::time_point now) {
    std::scoped_lock lock(mu_);
    std::vector<Claim*> out;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if ((*it)->deadline <= now) {
        (*it)->room.store(Room::kRefused, std::memory_order_release);
        out.push_back(*it);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    if (!out.empty()) {
      std::vector<Claim*> granted = GrantWaiting();
      out.insert(out.end(), granted.begin(), granted.end());
    }
    return out;
  }

  size_t Waiting() {
    std::scoped_lock lock(mu_);
    return queue_.size();
  }

  // Refuses every claim waiting and every claim queued from now on.
  std::vector<Claim*> Close() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    std::vector<Claim*> out(queue_.begin(), queue_.end());
    queue_.clear();
    for (Claim* c : out) {
      c->room.store(Room::kRefused, std::memory_order_release);
    }
    return out;
  }

 private:
  bool Fits(uint64_t bytes) const {
    return held_ == 0 || (held_ <= capacity_ && bytes <= capacity_ - held_);
  }

  void Grant(Claim& claim) {
    held_ += claim.wanted;
    claim.held = claim.wanted;
  }

  std::vector<Claim*> GrantWaiting() {
    std::vector<Claim*> out;
    while (!queue_.empty() && Fits(queue_.front()->wanted)) {
      Claim* c = queue_.front();
      queue_.pop_front();
      Grant(*c);
      c->room.store(Room::kGranted, std::memory_order_release);
      out.push_back(c);
    }
    return out;
  }

  const uint64_t capacity_;
  // Guards everything below and the `held` of every claim; never held while resuming a
  // connection.
  std::mutex mu_;
  uint64_t held_ = 0;
  std::list<Claim*> queue_;
  bool closed_ = false;
};

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// The client's address as text, an IPv4 address mapped into IPv6 as plain IPv4.
std::string PeerText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr == nullptr) {
    return {};
  }
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Why the head of `req` could be framed differently by another reader (a proxy or cache in
// front); empty when it cannot. Such a reader would end the body elsewhere and take the rest for
// a request of its own, or route the request by another host.
std::string_view AmbiguousFrame(const HttpRequest& req) {
  size_t hosts = 0;
  size_t codings = 0;
  const std::string* coding = nullptr;
  const std::string* length = nullptr;
  bool lengths_differ = false;
  for (const auto& [name, value] : req.headers) {
    if (SameHeaderName(name, "Host")) {
      ++hosts;
    } else if (SameHeaderName(name, "Transfer-Encoding")) {
      ++codings;
      coding = &value;
    } else if (SameHeaderName(name, "Content-Length")) {
      lengths_differ = lengths_differ || (length != nullptr && *length != value);
      length = &value;
    }
  }
  if (hosts > 1) {
    return "a request must have at most one Host field";
  }
  if (codings > 0 && length != nullptr) {
    return "a request must not have both Content-Length and Transfer-Encoding";
  }
  if (codings > 1 || (coding != nullptr && !SameHeaderName(*coding, "chunked"))) {
    return "the only transfer coding accepted is chunked";
  }
  if (lengths_differ) {
    return "a request must not have two different Content-Length fields";
  }
  return {};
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
      : listener_(std::move(listener)),
        options_(options),
        handler_(handler),
        budget_(options.body_memory_bytes) {}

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
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&Impl::Unescape), this},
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
    // No new connections; connections between requests close on the next sweep. Requests
    // waiting for room for their bodies are refused: their clients can go to another server.
    MHD_quiesce_daemon(daemon_);
    stopping_flag_ = true;
    ResumeAll(budget_.Close());
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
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
  // between requests. Refuses the requests that waited for room for their bodies past theirs.
  void Sweep() {
    std::unique_lock lock(mu_);
    while (!sweeper_stop_) {
      cv_.wait_for(lock,
                   stopping_ ? std::chrono::milliseconds(20) : std::chrono::milliseconds(200));
      if (std::vector<Claim*> due = budget_.Expire(Clock::now()); !due.empty()) {
        lock.unlock();
        ResumeAll(due);
        lock.lock();
      }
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
        // A waiting connection is suspended: MHD would not see it shut down. Its wait is
        // bounded by the budget's own deadline instead.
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
      info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      c->peer = PeerText(info ? info->client_addr : nullptr);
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

  // Decodes a percent-encoded part of the request line in place, as MHD does by default, and
  // notes a decoded NUL: MHD hands the parts on as C strings, which would end at it.
  static size_t Unescape(void*, MHD_Connection* connection, char* text) {
    size_t n = MHD_http_unescape(text);
    if (std::strlen(text) != n) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (info != nullptr && info->socket_context != nullptr) {
        static_cast<Connection*>(info->socket_context)->encoded_nul = true;
      }
    }
    return n;
  }

  // Resumes the connections of claims the budget gave room to or refused.
  static void ResumeAll(const std::vector<Claim*>& claims) {
    for (Claim* c : claims) {
      MHD_resume_connection(c->connection);
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    auto* ex = static_cast<Exchange*>(*con_cls);
    if (ex != nullptr) {
      // Room is given back only now that the request has ended, and its body is freed first:
      // a deferred upload's body is read by the object store until the store answers.
      std::unique_ptr<Exchange> owned(ex);
      if (ex->claim.wanted > 0) {
        std::string().swap(ex->req.body);
        ResumeAll(self->budget_.Release(ex->claim));
      }
    }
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
    // A connection resumed from its wait for room is called as if its head had just come.
    if (Room room = ex->claim.room.load(std::memory_order_acquire);
        room == Room::kGranted || room == Room::kRefused) {
      ex->claim.room.store(Room::kNone, std::memory_order_relaxed);
      return self->AfterWait(connection, ex, room == Room::kGranted);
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
    bool encoded_nul = false;
    if (ex->conn != nullptr) {
      req.peer = ex->conn->peer;
      encoded_nul = std::exchange(ex->conn->encoded_nul, false);
    }
    // A typical request carries a handful of fields: one allocation holds them.
    req.headers.reserve(8);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectPair, &req.headers);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectPair, &req.params);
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
    // Refused before any of the body is read, and closed: where this request ends is not known
    // for sure, so nothing after it can be taken for a request.
    if (std::string_view why = AmbiguousFrame(req); !why.empty()) {
      return Reply(connection, ex, handler_.Refusal(ex->req, 400, why), true);
    }
    if (encoded_nul) {
      return Reply(connection, ex,
                   handler_.Refusal(ex->req, 400, "the request target must not contain %00"), true);
    }
    ex->admission = handler_.Admit(req);
    if (ex->admission.reply) {
      if (!ex->announced_body) {
        // Answered on the next call, once MHD knows the request is complete: a reply queued
        // from the first call makes MHD close the connection after it.
        return MHD_YES;
      }
      HttpResponse res = std::move(*ex->admission.reply);
      ex->admission.reply.reset();
      return Refuse(connection, ex, std::move(res));
    }
    if (!ex->announced_body) {
      return MHD_YES;
    }
    uint64_t declared = 0;
    bool known = !length.empty() && ParseLength(length, declared);
    ex->claim.connection = connection;
    ex->claim.wanted =
        (known ? std::min(declared, ex->admission.body_limit) : ex->admission.body_limit) *
        std::max<uint64_t>(1, ex->admission.memory_per_body_byte);
    if (ex->claim.wanted == 0 || budget_.TryTake(ex->claim)) {
      return StartBody(ex);
    }
    // No room: the connection waits suspended, its body unread, and is resumed once room frees
    // or its deadline passes. Suspended before it is queued, since it may be resumed at once.
    // MHD sends "100 Continue" only after the resumed call, so a client that asked for it holds
    // its body back meanwhile.
    ex->admission.announced.reset();
    ex->wait_start = Clock::now();
    ex->claim.deadline = ex->wait_start + options_.body_timeout;
    if (ex->conn != nullptr) {
      ex->conn->Enter(Phase::kWait);
    }
    MHD_suspend_connection(connection);
    ResumeAll(budget_.Queue(ex->claim));
    return MHD_YES;
  }

  MHD_Result StartBody(Exchange* ex) {
    if (ex->conn != nullptr) {
      ex->conn->Enter(Phase::kBody);
    }
    if (std::string length = ex->req.Header("Content-Length"); !length.empty()) {
      if (uint64_t declared = 0;
          ParseLength(length, declared) && declared <= ex->admission.body_limit) {
        ex->req.body.reserve(declared);
      }
    }
    return MHD_YES;
  }

  // The first call again for a connection that waited for room for its body.
  MHD_Result AfterWait(MHD_Connection* connection, Exchange* ex, bool granted) {
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex->wait_start);
    ex->admission.log_note += fmt::format(" waited={}ms", waited.count());
    if (granted) {
      return StartBody(ex);
    }
    return Refuse(connection, ex,
                  handler_.Refusal(ex->req, 503,
                                   stopping_flag_.load(std::memory_order_relaxed)
                                       ? "the server is stopping; try again later"
                                       : "too many request bodies at once; try again later"));
  }

  // Answers a request refused from its head whose body has not been read. Closing on bytes not
  // yet read resets the connection, and the reset can overtake the reply: a proxy in front, which
  // sends a whole buffered body at once, then answers 502. A body announced small enough is read
  // and dropped first, the reply sent after it; unless the client waits for "100 Continue" before
  // sending its body, in which case the reply goes at once and no body comes.
  MHD_Result Refuse(MHD_Connection* connection, Exchange* ex, HttpResponse res) {
    bool waits_for_continue = SameHeaderName(ex->req.Header("Expect"), "100-continue");
    if (uint64_t declared = 0; !waits_for_continue &&
                               ParseLength(ex->req.Header("Content-Length"), declared) &&
                               declared <= kDrainSlack) {
      ex->admission.reply = std::move(res);
      ex->refused_body = true;
      if (ex->conn != nullptr) {
        ex->conn->Enter(Phase::kBody);
      }
      return MHD_YES;
    }
    // The body is never read, so the connection cannot carry another request after this reply.
    return Reply(connection, ex, std::move(res), true);
  }

  static bool ParseLength(std::string_view text, uint64_t& out) {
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
  BodyBudget budget_;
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

size_t HttpFront::RequestsWaitingForRoom() const { return impl_->budget_.Waiting(); }

}  // namespace qel::server
