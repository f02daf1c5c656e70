#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/http.hpp"

#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

// The event-driven HTTP front of qel-server. A few threads wait on every connection at once, so
// an idle or slow connection costs a little memory and never a thread; requests whose handling
// blocks (uploads, which wait for the disk) move to a pool of workers while their connection is
// parked. Every request is bounded: deadlines for its head and its body, caps on the head's
// size and number of fields, a body limit chosen from its head before any of the body is read.
// The bodies of all requests together are bounded too: a request whose body does not fit waits,
// its body unread and without a thread, until others are done with theirs.
//
// A request is framed one way only: one that a proxy in front could read differently (a length
// and a transfer coding, two lengths that differ, a coding other than chunked, two Host fields)
// or whose target holds an encoded NUL is refused with 400 and its connection closed.
namespace qel::server {

struct FrontOptions {
  // Threads that wait on connections and run non-blocking handlers.
  unsigned io_threads = 1;
  // Threads that run blocking handlers.
  unsigned blocking_workers = 32;
  // Connections open at once; further ones are closed as soon as they are accepted.
  unsigned max_connections = 4096;
  // Time from the opening of a connection (or the end of its previous reply) to the end of the
  // request head, and from there to the end of the body. A request waiting for room for its body
  // waits at most body_timeout and is then refused with 503; once given room, its body has
  // body_timeout to arrive.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(300)};
  // Bytes of request bodies held at once, all requests together. A request takes room for its
  // announced length (for a chunked body, its body limit) when its head is admitted and gives it
  // back when it ends. One larger than the whole budget is let in when no other holds any.
  uint64_t body_memory_bytes = uint64_t{256} << 20;
  // Time a connection may stay without any traffic.
  std::chrono::seconds idle_timeout{5};
  // Caps on the request head: its bytes (request line and fields) and its number of fields.
  size_t max_header_bytes = 16 << 10;
  size_t max_header_count = 100;
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
};

// What the front does with a request whose head has arrived.
struct Admission {
  // Set: sent at once, without reading any body; the connection closes after it when the
  // request announced a body.
  std::optional<HttpResponse> reply;
  // Bytes of body accepted (after any transfer coding); a longer body is refused with 413. Also
  // the room a chunked body takes in the front's body budget.
  uint64_t body_limit = 0;
  // The memory each byte of body costs while the request is handled, in bytes: the body itself,
  // and what the handler builds from it. The room a request takes in the budget is its body
  // times this.
  uint64_t memory_per_body_byte = 1;
  // Handle on a worker: the handler may wait for the disk.
  bool blocking = false;
  // Answered through HandleLater, whose reply may come after the call returns; the connection
  // waits meanwhile without holding a thread.
  bool deferred = false;
  // Appended to the request's access log line.
  std::string log_note;
  // Held from the head until the handler has taken the body (or the request ends otherwise):
  // lets the handler's store know that more work is on its way. Dropped when the request has to
  // wait for room for its body, since its body then may not come soon.
  std::shared_ptr<void> announced;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Judges a request from its line and head; `req.body` is empty. Called on an I/O thread.
  virtual Admission Admit(const HttpRequest& req) = 0;
  // Answers a request whose body has been read. Called on an I/O thread or, for blocking
  // requests, on a worker.
  virtual void Handle(const HttpRequest& req, HttpResponse& res) = 0;
  // Answers a deferred request whose body has been read: `respond` is called once with the
  // reply, within this call or later on any thread. Called where Handle would be.
  using Responder = std::function<void(HttpResponse)>;
  virtual void HandleLater(const HttpRequest& req, Responder respond) {
    HttpResponse res;
    Handle(req, res);
    respond(std::move(res));
  }
  // The reply to a request the front refuses by itself (a body or head too large, a body cut
  // short, an ambiguous frame, no room for its body in time).
  virtual HttpResponse Refusal(const HttpRequest& req, int status, std::string_view msg) = 0;
  // One access log entry per reply sent; `bytes` is the length of the body sent.
  virtual void Log(const HttpRequest& req, const Admission& admission, int status, uint64_t bytes,
                   std::chrono::steady_clock::duration took) = 0;
};

class HttpFront {
 public:
  // Serves `listener` (bound and listening) with `handler`, which must outlive the front.
  static Result<std::unique_ptr<HttpFront>> Start(UniqueFd listener, const FrontOptions& options,
                                                  HttpHandler& handler);
  // Stops at once if Stop was not called.
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Stops accepting, closes the connections that are between requests, refuses (503) the
  // requests waiting for room for their bodies, lets the requests in progress finish for up to
  // `stop_grace`, then closes everything. Called once.
  void Stop();

  // The requests waiting for room for their bodies at the moment. Any thread.
  size_t RequestsWaitingForRoom() const;

  class Impl;

 private:
  explicit HttpFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::server
