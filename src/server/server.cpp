#include "server/server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "server/auth.hpp"
#include "server/data_dir.hpp"
#include "server/diag.hpp"
#include "server/pg_meta_store.hpp"
#include "server/service.hpp"
#include "server/sqlite_meta_store.hpp"

namespace qel::server {
namespace {

// When the request on this worker thread started; set before routing, consumed by the access
// log. A worker serves one request at a time, so a thread-local value belongs to its request.
thread_local std::optional<std::chrono::steady_clock::time_point> t_request_start;

// The path as it may appear in a log line: control characters escaped, length capped.
std::string LoggablePath(const std::string& path) {
  constexpr size_t kMax = 300;
  std::string out;
  for (size_t i = 0; i < path.size() && i < kMax; ++i) {
    auto u = static_cast<unsigned char>(path[i]);
    if (u < 0x21 || u == 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out += path[i];
    }
  }
  if (path.size() > kMax) {
    out += "...";
  }
  return out;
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

// The body limit of a request path; 0 for paths that take no body.
uint64_t BodyLimit(const Limits& limits, const std::string& path) {
  if (path.starts_with("/meta/")) {
    return limits.meta_body_bytes;
  }
  if (path.starts_with("/index/")) {
    return limits.index_body_bytes;
  }
  if (path.starts_with("/chunk/")) {
    return limits.chunk_body_bytes;
  }
  return 0;
}

// A rejection sent before the body was read: the unread body must not be taken for the next
// request on the connection.
void RejectEarly(httplib::Response& res, int status, std::string_view msg) {
  ReplyError(res, status, msg);
  res.set_header("Connection", "close");
}

struct Rejection {
  int status;
  std::string msg;
};

std::string TooLargeMessage(uint64_t limit) {
  return fmt::format("request body is larger than {} bytes", limit);
}

// What can be refused from the request line and headers alone: a missing, unknown or
// insufficient token, a multipart body, a declared body over the path's limit.
std::optional<Rejection> Precheck(const TokenTable& tokens, const Limits& limits,
                                  const httplib::Request& req) {
  Access need = req.method == "GET" || req.method == "HEAD" ? Access::Read : Access::Write;
  std::optional<std::string> presented;
  if (req.has_header("Authorization")) {
    presented = req.get_header_value("Authorization");
  }
  switch (tokens.Check(presented, need)) {
    case Verdict::Allowed:
      break;
    case Verdict::Unauthenticated:
      return Rejection{
          401, presented && !presented->empty() ? "unknown access token" : "access token required"};
    case Verdict::Forbidden:
      return Rejection{403, need == Access::Read ? "this access token may not read"
                                                 : "this access token may not write"};
  }
  if (req.get_header_value("Content-Type").starts_with("multipart/")) {
    return Rejection{415, "multipart bodies are not accepted"};
  }
  // Paths without a limit take no body; httplib reads and drops one on its way to a 404.
  uint64_t limit = BodyLimit(limits, req.path);
  if (limit > 0 && req.has_header("Content-Length")) {
    if (req.get_header_value<uint64_t>("Content-Length") > limit) {
      return Rejection{413, TooLargeMessage(limit)};
    }
  }
  return std::nullopt;
}

// Reads a request body of at most `limit` bytes. On failure the reply is already set. A body
// that turns out too long is read to its end and dropped, so the reply reaches a client that
// is still sending (closing on unread data resets the connection and can destroy the reply);
// httplib's payload limit bounds how much is drained.
std::optional<std::string> ReadBody(const httplib::ContentReader& reader, uint64_t limit,
                                    httplib::Response& res) {
  std::string body;
  bool too_large = false;
  bool complete = reader([&](const char* data, size_t len) {
    if (too_large || body.size() + len > limit) {
      too_large = true;
      body.clear();
      return true;
    }
    body.append(data, len);
    return true;
  });
  if (!complete) {
    RejectEarly(res, too_large ? 413 : 400,
                too_large ? TooLargeMessage(limit) : std::string("incomplete request body"));
    return std::nullopt;
  }
  if (too_large) {
    ReplyError(res, 413, TooLargeMessage(limit));
    return std::nullopt;
  }
  return body;
}

void SetSocketOptions(int sock) {
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second server bind the same
  // port and steal half of the connections.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // A reply goes out as two writes (head, then body); with Nagle's algorithm the second waits
  // for the client's delayed acknowledgement, 40 ms per request on a kept-alive connection.
  // Accepted connections inherit the option from the listening socket.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// PostgreSQL when the configuration names a database, else SQLite in the data directory.
Result<std::unique_ptr<MetaStore>> OpenMetaStore(const ServerOptions& options) {
  if (options.config.database.empty()) {
    QEL_TRY_ASSIGN(auto store, SqliteMetaStore::Open((options.data_dir / "meta.db").string()));
    return store;
  }
  // A metadata request holds a connection for a few milliseconds, so a few connections serve
  // many workers; the database's connection limit (100 by default) is shared by every server.
  constexpr int kMaxDatabaseConnections = 16;
  QEL_TRY_ASSIGN(auto store,
                 PgMetaStore::Open(options.config.database,
                                   static_cast<size_t>(
                                       std::min(options.config.workers, kMaxDatabaseConnections))));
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
  QEL_TRY_ASSIGN(server->lock_fd_, LockDataDirectory(options.data_dir));
  QEL_TRY_ASSIGN(auto objects, OpenObjectStore(options.data_dir));
  QEL_TRY_ASSIGN(auto store, OpenMetaStore(options));

  server->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *server->http_;
  int listening = -1;
  http.set_socket_options([&listening](int sock) {
    SetSocketOptions(sock);
    listening = sock;
  });
  int bound = listen.port == 0 ? http.bind_to_any_port(listen.host)
                               : (http.bind_to_port(listen.host, listen.port) ? listen.port : -1);
  if (bound <= 0) {
    return Errorf("cannot listen on {}: {}", listen.String(), ErrnoText(errno));
  }
  // httplib listens with a backlog of 5: a burst of parallel clients (a push opens ten
  // connections at once) overflows it and the extra connections wait a second for the SYN to be
  // retried. Listening again on the bound socket only raises the backlog.
  if (listening < 0 || ::listen(listening, SOMAXCONN) != 0) {
    return Errorf("cannot listen on {}: {}", listen.String(), ErrnoText(errno));
  }
  http.set_socket_options(SetSocketOptions);
  server->port_ = static_cast<uint16_t>(bound);
  std::string own_address;
  if (!listen.IsWildcard()) {
    own_address = "http://" + ListenAddress{listen.host, server->port_}.String();
  }
  if (!options.access_log) {
    options.access_log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  }
  server->options_ = std::move(options);
  const ServerConfig& config = server->options_.config;
  server->service_ = std::make_unique<Service>(config, std::move(store), std::move(objects),
                                               std::move(own_address));

  size_t workers = static_cast<size_t>(config.workers);
  http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  http.set_keep_alive_max_count(1000);
  http.set_keep_alive_timeout(config.keep_alive_seconds);
  const Limits& limits = config.limits;
  http.set_payload_max_length(
      std::max({limits.meta_body_bytes, limits.index_body_bytes, limits.chunk_body_bytes}));

  auto tokens = std::make_shared<TokenTable>(config.tokens);
  auto precheck = [tokens, limits](const httplib::Request& req) -> std::optional<Rejection> {
    return Precheck(*tokens, limits, req);
  };
  http.set_pre_routing_handler([precheck](const httplib::Request& req, httplib::Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    if (auto rejection = precheck(req)) {
      RejectEarly(res, rejection->status, rejection->msg);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" before sending its body learns of a refusal without
  // sending it.
  http.set_expect_100_continue_handler(
      [precheck](const httplib::Request& req, httplib::Response& res) {
        t_request_start = std::chrono::steady_clock::now();
        if (auto rejection = precheck(req)) {
          RejectEarly(res, rejection->status, rejection->msg);
          return rejection->status;
        }
        return 100;
      });

  Service* s = server->service_.get();
  // Routes are regular expressions tried in the order they were added; chunk requests outnumber
  // all others by far, so they come first and are not matched against every other route.
  http.Get("/chunk/(.*)", [s](const httplib::Request& req, httplib::Response& res) {
    s->GetChunk(req, req.matches[1].str(), res);
  });
  http.Put("/chunk/(.*)", [s, limits](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    if (auto body = ReadBody(reader, limits.chunk_body_bytes, res)) {
      s->PutChunk(req.matches[1].str(), *body, res);
    }
  });
  http.Get("/services",
           [s](const httplib::Request& req, httplib::Response& res) { s->Services(req, res); });
  http.Get("/meta/get_repo_version", [s](const httplib::Request& req, httplib::Response& res) {
    s->GetRepoVersion(req, res);
  });
  http.Get("/meta/list_repo_versions", [s](const httplib::Request& req, httplib::Response& res) {
    s->ListRepoVersions(req, res);
  });
  http.Get("/meta/list_repos",
           [s](const httplib::Request& req, httplib::Response& res) { s->ListRepos(req, res); });
  http.Get("/meta/get_repo",
           [s](const httplib::Request& req, httplib::Response& res) { s->GetRepo(req, res); });
  http.Put("/meta/new_repo_version_id", [s, limits](const httplib::Request&, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
    if (auto body = ReadBody(reader, limits.meta_body_bytes, res)) {
      s->NewRepoVersionId(*body, res);
    }
  });
  http.Put("/meta/commit_repo_version", [s, limits](const httplib::Request&, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
    if (auto body = ReadBody(reader, limits.meta_body_bytes, res)) {
      s->CommitRepoVersion(*body, res);
    }
  });
  http.Get("/index/(.*)", [s](const httplib::Request& req, httplib::Response& res) {
    s->GetIndex(req, req.matches[1].str(), res);
  });
  http.Put("/index/(.*)", [s, limits](const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    if (auto body = ReadBody(reader, limits.index_body_bytes, res)) {
      s->PutIndex(req.matches[1].str(), *body, res);
    }
  });

  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        ReplyError(res, res.status, ReasonFor(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        Diag("{} {}: {}", req.method, LoggablePath(req.path), what);
        ReplyError(res, 500, "internal error");
      });
  auto log = server->options_.access_log;
  http.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
    double ms = 0;
    if (t_request_start) {
      ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                     *t_request_start)
               .count();
      t_request_start.reset();
    }
    size_t bytes = req.method == "HEAD" ? 0 : res.body.size();
    log(fmt::format("{} {} {} {} {:.1f}ms", LoggablePath(req.method), LoggablePath(req.path),
                    res.status, bytes, ms));
  });
  return server;
}

Server::~Server() { Stop(); }

std::string Server::BaseAddress() const {
  return "http://" + ListenAddress{options_.listen.host, port_}.String();
}

const ObjectStore& Server::objects() const { return service_->objects(); }

Result<void> Server::Serve() {
  {
    std::scoped_lock lock(mu_);
    if (stop_requested_ || serve_started_) {
      return {};
    }
    serve_started_ = true;
  }
  bool ok = http_->listen_after_bind();
  bool stopping;
  {
    std::scoped_lock lock(mu_);
    serving_ended_ = true;
    stopping = stop_requested_;
  }
  cv_.notify_all();
  if (!ok && !stopping) {
    return Fail("the listening socket failed");
  }
  return {};
}

void Server::Stop() {
  std::unique_lock lock(mu_);
  stop_requested_ = true;
  // httplib's stop() only acts once its accept loop runs; until then, look again shortly.
  bool stop_sent = false;
  while (serve_started_ && !serving_ended_) {
    if (!stop_sent && http_->is_running()) {
      http_->stop();
      stop_sent = true;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace qel::server
