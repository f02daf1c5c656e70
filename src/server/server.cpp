#include "server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "server/auth.hpp"
#include "server/data_dir.hpp"
#include "server/diag.hpp"
#include "server/http_front.hpp"
#include "server/names.hpp"
#include "server/pg_meta_store.hpp"
#include "server/s3_object_store.hpp"
#include "server/service.hpp"
#include "server/sqlite_meta_store.hpp"

namespace qel::server {
namespace {

// The path as it may appear in a log line: control characters escaped, length capped. Written
// into `out`, since the access log formats one line per request.
void AppendLoggable(fmt::memory_buffer& out, std::string_view path) {
  constexpr size_t kMax = 300;
  std::string_view kept = path.substr(0, kMax);
  size_t clean = 0;
  while (clean < kept.size() && static_cast<unsigned char>(kept[clean]) >= 0x21 &&
         kept[clean] != 0x7f) {
    ++clean;
  }
  out.append(kept.substr(0, clean));
  for (char c : kept.substr(clean)) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) {
      fmt::format_to(std::back_inserter(out), "%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  if (path.size() > kMax) {
    out.append(std::string_view("..."));
  }
}

std::string LoggablePath(std::string_view path) {
  fmt::memory_buffer out;
  AppendLoggable(out, path);
  return fmt::to_string(out);
}

std::string ReasonFor(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request URI too long";
    default:
      return fmt::format("request failed with status {}", status);
  }
}

std::string TooLargeMessage(uint64_t limit) {
  return fmt::format("request body is larger than {} bytes", limit);
}

// The handlers, by method and path.
enum class Route {
  kNone,
  kGetChunk,
  kPutChunk,
  kServices,
  kGetRepoVersion,
  kListRepoVersions,
  kListRepos,
  kGetRepo,
  kNewRepoVersionId,
  kCommitRepoVersion,
  kGetIndex,
  kPutIndex,
  kScrub,
};

Route FindRoute(const std::string& method, const std::string& path) {
  bool get = method == "GET" || method == "HEAD";
  bool put = method == "PUT";
  // Chunk requests outnumber all others by far: they are recognised first.
  if (path.starts_with("/chunk/")) {
    return get ? Route::kGetChunk : put ? Route::kPutChunk : Route::kNone;
  }
  if (path.starts_with("/index/")) {
    return get ? Route::kGetIndex : put ? Route::kPutIndex : Route::kNone;
  }
  struct Fixed {
    std::string_view path;
    bool put;
    Route route;
  };
  static constexpr Fixed kFixed[] = {
      {"/services", false, Route::kServices},
      {"/meta/get_repo_version", false, Route::kGetRepoVersion},
      {"/meta/list_repo_versions", false, Route::kListRepoVersions},
      {"/meta/list_repos", false, Route::kListRepos},
      {"/meta/get_repo", false, Route::kGetRepo},
      {"/meta/new_repo_version_id", true, Route::kNewRepoVersionId},
      {"/meta/commit_repo_version", true, Route::kCommitRepoVersion},
  };
  for (const Fixed& f : kFixed) {
    if (path == f.path) {
      return (f.put ? put : get) ? f.route : Route::kNone;
    }
  }
  if (path == "/admin/scrub") {
    return get || method == "POST" ? Route::kScrub : Route::kNone;
  }
  return Route::kNone;
}

// The body a route takes at most; 0 for routes that take none.
uint64_t BodyLimit(const Limits& limits, Route route) {
  switch (route) {
    case Route::kPutChunk:
      return limits.chunk_body_bytes;
    case Route::kPutIndex:
      return limits.index_body_bytes;
    case Route::kNewRepoVersionId:
    case Route::kCommitRepoVersion:
      return limits.meta_body_bytes;
    default:
      return 0;
  }
}

}  // namespace

namespace {

// Whether a request comes straight from this machine: a loopback peer, and no field saying that
// a proxy passed it on (a proxy on the same machine connects from loopback too).
bool FromThisMachine(const HttpRequest& req) {
  bool loopback =
      req.peer == "::1" || req.peer.starts_with("127.") || req.peer.starts_with("::ffff:127.");
  return loopback && !req.HasHeader("Forwarded") && !req.HasHeader("X-Forwarded-For") &&
         !req.HasHeader("X-Real-IP") && !req.HasHeader("Via");
}

}  // namespace

// Judges requests for the front (tokens, Host, head-level refusals), routes them to the
// service and writes the access log.
class ServerHandler : public HttpHandler {
 public:
  ServerHandler(Service& service, ScrubRunner& scrubber, const ServerConfig& config,
                std::function<void(std::string_view)> log)
      : service_(service),
        scrubber_(scrubber),
        tokens_(config.tokens),
        limits_(config.limits),
        allowed_hosts_(config.allowed_hosts),
        log_(std::move(log)) {
    for (size_t i = 0; i < config.tokens.size(); ++i) {
      labels_.push_back(config.tokens[i].label.empty() ? fmt::format("#{}", i + 1)
                                                       : config.tokens[i].label);
    }
  }

  Admission Admit(const HttpRequest& req) override {
    Admission out;
    auto refuse = [&](int status, std::string_view msg) {
      out.reply = Refusal(req, status, msg);
      return std::move(out);
    };
    if (!tokens_.Enabled() && !HostAllowed(req.Header("Host"), allowed_hosts_)) {
      return refuse(403, fmt::format("host {} is not served here; a server without access tokens "
                                     "answers loopback names and the allowed_hosts of its "
                                     "configuration",
                                     Quote(req.Header("Host"))));
    }
    Route route = FindRoute(req.method, req.path);
    // Discovery only names addresses: a client learns where to send its token before sending it.
    if (route != Route::kServices) {
      Access need = req.method == "GET" || req.method == "HEAD" ? Access::Read : Access::Write;
      std::optional<std::string> presented;
      if (req.HasHeader("Authorization")) {
        presented = req.Header("Authorization");
      }
      auto judgement = tokens_.Judge(presented, need);
      if (judgement.token >= 0) {
        out.log_note = " token=" + labels_[static_cast<size_t>(judgement.token)];
      }
      switch (judgement.verdict) {
        case Verdict::Allowed:
          break;
        case Verdict::Unauthenticated:
          return refuse(401, presented && !presented->empty() ? "unknown access token"
                                                              : "access token required");
        case Verdict::Forbidden:
          return refuse(403, need == Access::Read ? "this access token may not read"
                                                  : "this access token may not write");
      }
    }
    bool bodiless = req.method == "GET" || req.method == "HEAD" || req.method == "DELETE";
    std::string length = req.Header("Content-Length");
    if (bodiless && (req.HasHeader("Transfer-Encoding") || (!length.empty() && length != "0"))) {
      return refuse(400, fmt::format("a {} request must not carry a body", req.method));
    }
    if (std::string coding = req.Header("Content-Encoding");
        !coding.empty() && coding != "identity") {
      return refuse(415, "request bodies must not have a Content-Encoding");
    }
    if (req.Header("Content-Type").starts_with("multipart/")) {
      return refuse(415, "multipart bodies are not accepted");
    }
    if (route == Route::kNone) {
      return refuse(404, ReasonFor(404));
    }
    // Starting a scrub costs the disk hours of reading: only an operator on this machine may.
    if (route == Route::kScrub && !FromThisMachine(req)) {
      return refuse(403, "scrub requests are accepted only from this machine, not through a proxy");
    }
    out.body_limit = BodyLimit(limits_, route);
    // Checking an index builds its chunk table and the set of its chunks, together about twice
    // its size: thirty index uploads at once would otherwise hold five times the budget.
    if (route == Route::kPutIndex) {
      out.memory_per_body_byte = 3;
    }
    if (out.body_limit > 0 && !length.empty()) {
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (ec != std::errc() || end != length.data() + length.size()) {
        return refuse(400, "invalid Content-Length");
      }
      if (declared > out.body_limit) {
        return refuse(413, TooLargeMessage(out.body_limit));
      }
    }
    // Chunk reads from the local store are served from the connection's own thread; everything
    // that may wait on the disk, the catalogue or the network (a bucket) goes to a worker.
    out.blocking =
        route != Route::kServices && (route != Route::kGetChunk || service_.objects().Remote());
    // A chunk upload is answered once the object store has made it durable, which the store
    // does for many uploads at once on its own thread. When nothing else may wait (the
    // repository is known, the objects are local), the check and the copy into the store run
    // here, next to the body just received, and no thread waits for the disk.
    if (route == Route::kPutChunk) {
      out.deferred = true;
      out.blocking = !service_.ChunkUploadWaitsOnlyForStore(std::string_view(req.path).substr(7));
      if (!out.blocking) {
        out.announced = service_.objects().Announce(req.connection);
      }
    }
    return out;
  }

  void Handle(const HttpRequest& req, HttpResponse& res) override {
    try {
      Dispatch(req, res);
    } catch (const std::exception& e) {
      Diag("{} {}: {}", req.method, LoggablePath(req.path), e.what());
      res = HttpResponse();
      ReplyError(res, 500, "internal error");
    }
    if (res.status >= 400 && res.body.empty()) {
      ReplyError(res, res.status, ReasonFor(res.status));
    }
    MarkVary(req, res);
  }

  void HandleLater(const HttpRequest& req, Responder respond) override {
    if (FindRoute(req.method, req.path) != Route::kPutChunk) {
      HttpHandler::HandleLater(req, std::move(respond));
      return;
    }
    bool vary = req.HasHeader("Authorization");
    auto finish = [vary, respond = std::move(respond)](HttpResponse res) {
      if (res.status >= 400 && res.body.empty()) {
        ReplyError(res, res.status, ReasonFor(res.status));
      }
      if (vary) {
        res.SetHeader("Vary", "Authorization");
      }
      respond(std::move(res));
    };
    try {
      service_.PutChunkLater(std::string_view(req.path).substr(7), req.body, finish);
    } catch (const std::exception& e) {
      Diag("{} {}: {}", req.method, LoggablePath(req.path), e.what());
      HttpResponse res;
      ReplyError(res, 500, "internal error");
      finish(std::move(res));
    }
  }

  HttpResponse Refusal(const HttpRequest& req, int status, std::string_view msg) override {
    HttpResponse res;
    ReplyError(res, status, msg);
    MarkVary(req, res);
    return res;
  }

  void Log(const HttpRequest& req, const Admission& admission, int status, uint64_t bytes,
           std::chrono::steady_clock::duration took) override {
    double ms = std::chrono::duration<double, std::milli>(took).count();
    fmt::memory_buffer line;
    AppendLoggable(line, req.method);
    line.push_back(' ');
    AppendLoggable(line, req.path);
    fmt::format_to(std::back_inserter(line), " {} {} {:.1f}ms{}", status, bytes, ms,
                   admission.log_note);
    log_(std::string_view(line.data(), line.size()));
  }

 private:
  // A reply to a request that carried a token may differ from the reply to one without: a
  // cache in front must not hand it to a caller without that token.
  static void MarkVary(const HttpRequest& req, HttpResponse& res) {
    if (req.HasHeader("Authorization")) {
      res.SetHeader("Vary", "Authorization");
    }
  }

  void Dispatch(const HttpRequest& req, HttpResponse& res) {
    Service& s = service_;
    switch (FindRoute(req.method, req.path)) {
      case Route::kGetChunk:
        return s.GetChunk(req, std::string_view(req.path).substr(7), res);
      case Route::kPutChunk:
        return s.PutChunk(std::string_view(req.path).substr(7), req.body, res);
      case Route::kServices:
        return s.Services(req, res);
      case Route::kGetRepoVersion:
        return s.GetRepoVersion(req, res);
      case Route::kListRepoVersions:
        return s.ListRepoVersions(req, res);
      case Route::kListRepos:
        return s.ListRepos(req, res);
      case Route::kGetRepo:
        return s.GetRepo(req, res);
      case Route::kNewRepoVersionId:
        return s.NewRepoVersionId(req.body, res);
      case Route::kCommitRepoVersion:
        return s.CommitRepoVersion(req.body, res);
      case Route::kGetIndex:
        return s.GetIndex(req, std::string_view(req.path).substr(7), res);
      case Route::kPutIndex:
        return s.PutIndex(std::string_view(req.path).substr(7), req.body, res);
      case Route::kScrub: {
        bool started = req.method == "POST" && scrubber_.RequestNow();
        ReplyData(res, Json{{"running", scrubber_.Running()}, {"started", started}});
        if (started) {
          res.status = 202;
        }
        return;
      }
      case Route::kNone:
        break;
    }
    ReplyError(res, 404, ReasonFor(404));
  }

  Service& service_;
  ScrubRunner& scrubber_;
  TokenTable tokens_;
  Limits limits_;
  std::vector<std::string> allowed_hosts_;
  std::vector<std::string> labels_;
  std::function<void(std::string_view)> log_;
};

// Access log lines for standard error, written a batch at a time: one write per request would
// cost the server a good part of its throughput on small requests. A line waits at most a tenth
// of a second; the rest is written when the log is destroyed.
class BufferedLog {
 public:
  BufferedLog() : writer_([this] { Run(); }) {}
  ~BufferedLog() {
    {
      std::scoped_lock lock(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    writer_.join();
  }
  BufferedLog(const BufferedLog&) = delete;
  BufferedLog& operator=(const BufferedLog&) = delete;

  void Add(std::string_view line) {
    bool wake;
    {
      std::scoped_lock lock(mu_);
      pending_.append(line);
      pending_ += '\n';
      wake = pending_.size() >= kBatch;
    }
    if (wake) {
      cv_.notify_one();
    }
  }

 private:
  static constexpr size_t kBatch = 64 << 10;

  void Run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_for(lock, std::chrono::milliseconds(100),
                   [this] { return closing_ || pending_.size() >= kBatch; });
      batch.swap(pending_);
      bool last = closing_;
      lock.unlock();
      if (!batch.empty()) {
        std::fwrite(batch.data(), 1, batch.size(), stderr);
        std::fflush(stderr);
        batch.clear();
      }
      if (last) {
        return;
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool closing_ = false;
  std::thread writer_;
};

namespace {

// Resolves, binds and listens on `listen`; the socket is non-blocking.
Result<UniqueFd> Listen(const ListenAddress& listen) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(listen.port);
  if (int rc = ::getaddrinfo(listen.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Errorf("cannot listen on {}: {}", listen.String(), ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock.valid()) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same port and steal
    // half of the connections.
    int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A reply may go out as two writes (head, then body); with Nagle's algorithm the second
    // waits for the client's delayed acknowledgement. Accepted connections inherit the option.
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A burst of parallel clients (a push opens several connections at once) must not overflow
    // the queue of connections waiting to be accepted.
    if (::bind(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
        ::listen(sock.get(), SOMAXCONN) != 0) {
      err = errno;
      continue;
    }
    return sock;
  }
  return Errorf("cannot listen on {}: {}", listen.String(), ErrnoText(err));
}

uint16_t BoundPort(int sock) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// PostgreSQL when the configuration names a database, else SQLite in the data directory.
Result<std::unique_ptr<MetaStore>> OpenMetaStore(const ServerOptions& options) {
  if (options.config.database.empty()) {
    QEL_TRY_ASSIGN(auto store, SqliteMetaStore::Open((options.data_dir / "meta.db").string()));
    return store;
  }
  // A metadata request holds a connection for a few milliseconds, so a few connections serve
  // many workers; the database's connection limit (100 by default) is shared by every server.
  constexpr size_t kMaxDatabaseConnections = 16;
  QEL_TRY_ASSIGN(auto store, PgMetaStore::Open(options.config.database, kMaxDatabaseConnections));
  return store;
}

}  // namespace

void WriteDiag(std::string_view line) { fmt::print(stderr, "qel-server: {}\n", line); }

Result<std::unique_ptr<Server>> Server::Open(ServerOptions options) {
  const ListenAddress& listen = options.listen;
  if (options.config.tokens.empty() && !listen.IsLoopback()) {
    return Errorf(
        "refusing to listen on {} without access tokens: configure tokens or listen on a "
        "loopback address",
        listen.String());
  }
  std::unique_ptr<Server> server(new Server());
  bool local_objects = !options.config.objects.Enabled();
  bool local_records = options.config.database.empty();
  if ((local_objects || local_records) && options.data_dir.empty()) {
    return Fail("a data directory is needed unless both the database and the objects are remote");
  }
  std::unique_ptr<ObjectStore> objects;
  if (local_objects) {
    // Local objects belong to one server: the lock keeps a second one away.
    QEL_TRY_ASSIGN(server->lock_fd_, LockDataDirectory(options.data_dir));
    QEL_TRY_ASSIGN(objects, OpenObjectStore(options.data_dir));
  } else {
    if (local_records) {
      std::error_code ec;
      std::filesystem::create_directories(options.data_dir, ec);
      if (ec) {
        return Errorf("cannot create data directory {}: {}", options.data_dir.string(),
                      ec.message());
      }
    }
    QEL_TRY_ASSIGN(auto bucket, S3ObjectStore::Open(options.config.objects));
    objects = std::move(bucket);
  }
  QEL_TRY_ASSIGN(auto store, OpenMetaStore(options));

  QEL_TRY_ASSIGN(server->listener_, Listen(listen));
  server->port_ = BoundPort(server->listener_.get());
  std::string own_address;
  if (!listen.IsWildcard()) {
    own_address = "http://" + ListenAddress{listen.host, server->port_}.String();
  }
  if (!options.access_log) {
    server->stderr_log_ = std::make_unique<BufferedLog>();
    options.access_log = [log = server->stderr_log_.get()](std::string_view line) {
      log->Add(line);
    };
  }
  server->options_ = std::move(options);
  const ServerConfig& config = server->options_.config;
  server->service_ = std::make_unique<Service>(config, std::move(store), std::move(objects),
                                               std::move(own_address));
  server->scrubber_ =
      std::make_unique<ScrubRunner>(*server->service_, std::chrono::hours(config.scrub.every_hours),
                                    config.scrub.megabytes_per_second * 1000000);
  server->handler_ = std::make_unique<ServerHandler>(*server->service_, *server->scrubber_, config,
                                                     server->options_.access_log);
  return server;
}

Result<ScrubSummary> ScrubStores(const ServerOptions& options, const ScrubOptions& scrub) {
  UniqueFd lock;
  std::unique_ptr<ObjectStore> objects;
  if (!options.config.objects.Enabled()) {
    auto locked = LockDataDirectory(options.data_dir);
    if (!locked) {
      return Errorf(
          "{}; a running server scrubs its own objects when asked on its machine: curl -X POST "
          "http://127.0.0.1:<port>/admin/scrub",
          locked.error().message());
    }
    lock = std::move(*locked);
    QEL_TRY_ASSIGN(objects, OpenObjectStore(options.data_dir));
  } else {
    QEL_TRY_ASSIGN(auto bucket, S3ObjectStore::Open(options.config.objects));
    objects = std::move(bucket);
  }
  QEL_TRY_ASSIGN(auto store, OpenMetaStore(options));
  Service service(options.config, std::move(store), std::move(objects), "");
  return service.Scrub(scrub);
}

Server::~Server() { Stop(); }

std::string Server::BaseAddress() const {
  return "http://" + ListenAddress{options_.listen.host, port_}.String();
}

const ObjectStore& Server::objects() const { return service_->objects(); }

size_t Server::RequestsWaitingForRoom() const {
  std::scoped_lock lock(mu_);
  return front_ != nullptr ? front_->RequestsWaitingForRoom() : 0;
}

Result<void> Server::Serve() {
  {
    std::scoped_lock lock(mu_);
    if (stop_requested_ || serve_started_) {
      return {};
    }
    serve_started_ = true;
  }
  const ServerConfig& config = options_.config;
  FrontOptions front;
  front.io_threads = static_cast<unsigned>(config.io_threads);
  front.max_connections = static_cast<unsigned>(config.max_connections);
  // Beyond the limit of open files, accepting would fail instead of refusing cleanly; a few
  // descriptors stay for the database, the objects and the listening socket. A connection takes
  // two while a reply is sent from a pack file: its socket and the file.
  constexpr rlim_t kReserve = 64;
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                      files.rlim_cur < 2 * rlim_t{front.max_connections} + kReserve) {
    unsigned fitting = files.rlim_cur > 3 * kReserve
                           ? static_cast<unsigned>((files.rlim_cur - kReserve) / 2)
                           : static_cast<unsigned>(kReserve);
    Diag("max_connections {} exceeds the limit of open files {}; serving at most {} connections",
         front.max_connections, files.rlim_cur, fitting);
    front.max_connections = fitting;
  }
  front.header_timeout = std::chrono::seconds(config.header_timeout_seconds);
  front.body_timeout = std::chrono::seconds(config.body_timeout_seconds);
  front.idle_timeout = std::chrono::seconds(config.keep_alive_seconds);
  front.max_header_bytes = config.limits.header_bytes;
  front.max_header_count = config.limits.header_count;
  front.body_memory_bytes = config.limits.body_memory_bytes;
  auto started = HttpFront::Start(std::move(listener_), front, *handler_);
  std::unique_lock lock(mu_);
  if (started) {
    front_ = started->get();
    cv_.wait(lock, [this] { return stop_requested_; });
    lock.unlock();
    (*started)->Stop();
    lock.lock();
    front_ = nullptr;
  }
  serving_ended_ = true;
  cv_.notify_all();
  if (!started) {
    return Fail(std::move(started).error());
  }
  return {};
}

void Server::Stop() {
  std::unique_lock lock(mu_);
  stop_requested_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !serve_started_ || serving_ended_; });
}

}  // namespace qel::server
