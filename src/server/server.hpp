#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "server/config.hpp"
#include "server/scrub.hpp"

#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

namespace qel::server {

class ObjectStore;
class Service;
class HttpFront;
class ServerHandler;
class ScrubRunner;
class BufferedLog;

struct ServerOptions {
  ListenAddress listen;
  // Holds the catalogue (meta.db, unless config.database names a PostgreSQL database), the
  // object store (objects/, unless config.objects names a bucket) and, with local objects, the
  // lock file. May be empty when both are remote.
  std::filesystem::path data_dir;
  ServerConfig config;
  // Receives one access-log line per request (without line break). Unset: standard error, in
  // batches at most a tenth of a second old.
  // Called from the server's threads, one line at a time.
  std::function<void(std::string_view)> access_log;
};

// qel-server: discovery, the metadata API, the index service and the chunk service over HTTP.
//
//   auto server = Server::Open(options);   // locks the data directory, binds the socket
//   std::thread t([&] { server->Serve(); });
//   ...                                     // requests to http://127.0.0.1:<port()>
//   server->Stop(); t.join();
class Server {
 public:
  // Prepares everything that can fail before serving: refuses a non-loopback address when no
  // access token is configured, creates and locks the data directory when objects are local
  // (one server per directory), opens the database and the object store (refusing objects kept
  // in the layout of earlier versions; creating a bucket that does not exist yet) and binds the
  // listening socket (port 0 picks a free port). Fails with a message naming what went wrong.
  static Result<std::unique_ptr<Server>> Open(ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  uint16_t port() const { return port_; }
  // "http://<host>:<port>" of the listening socket.
  std::string BaseAddress() const;
  // The objects served, for inspection.
  const ObjectStore& objects() const;
  // The requests waiting for room for their bodies at the moment (0 when not serving), for
  // inspection. Any thread.
  size_t RequestsWaitingForRoom() const;

  // Serves requests until Stop is called, then lets the requests in progress finish (for a few
  // seconds at most) and returns. Called once, from one thread.
  Result<void> Serve();

  // Makes Serve return; safe from any thread but a request handler's, before, during or after
  // Serve. When Serve is running, blocks until the requests in progress have finished.
  void Stop();

 private:
  Server() = default;

  ServerOptions options_;
  uint16_t port_ = 0;
  UniqueFd lock_fd_;
  // The default access log; declared before the handler that writes to it.
  std::unique_ptr<BufferedLog> stderr_log_;
  UniqueFd listener_;
  std::unique_ptr<Service> service_;
  // Destroyed before the service, whose objects a scrub in progress reads.
  std::unique_ptr<ScrubRunner> scrubber_;
  std::unique_ptr<ServerHandler> handler_;

  // Guards the flags and front_; cv_ announces their changes.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HttpFront* front_ = nullptr;  // while serving
  bool stop_requested_ = false;
  bool serve_started_ = false;
  bool serving_ended_ = false;
};

// Scrubs the stores `options` names (see Service::Scrub) without serving them: the data
// directory is locked when the objects are local, so a running server's directory is refused.
Result<ScrubSummary> ScrubStores(const ServerOptions& options, const ScrubOptions& scrub);

}  // namespace qel::server
