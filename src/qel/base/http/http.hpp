#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"

// The HTTP transport shared by every network client of the program: the JSON exchange with the
// configured server and the metadata service, and the index and chunk object stores.
//
// A Client keeps a pool of libcurl handles. Each handle keeps its own connections alive, so
// consecutive requests, from one thread or from many, reuse connections instead of opening a new
// one each time; a request borrows one idle handle for its whole duration, so concurrent requests
// never share a connection. DNS answers and TLS sessions are shared by all handles of a Client.
//
// What libcurl does on its own is kept: proxies come from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy), HTTP/2 is used where a TLS server offers it, and a few
// default request headers (Accept) are sent. Response bodies are delivered exactly as sent: no
// Accept-Encoding header is added and no content decoding happens. Uploads never wait for
// "100 Continue". Redirects are followed (at most 10, http and https only); a streamed body
// cannot be sent twice, so a redirect of a streamed upload fails. Nothing is retried.
namespace qel::http {

// TLS settings of a Client. The files are read once, by NewClient.
struct TlsOptions {
  // PEM file holding the client certificate (optionally followed by its chain) presented to
  // servers that ask for one. Used only when `client_key` is also set.
  std::string client_cert{};
  // PEM file holding the private key of `client_cert`.
  std::string client_key{};
  // PEM file of the certification authorities trusted for servers' certificates. When set,
  // only these are trusted; when empty, the system's trusted authorities are.
  std::string ca_cert{};
  // When true, servers' certificates and host names are not verified at all.
  bool insecure = false;
};

struct ClientOptions {
  TlsOptions tls{};
  // Idle handles (and so idle connections) kept for reuse. 0 or negative means the default, 64.
  // A connection idle for more than 60 seconds is closed instead of being reused.
  int max_idle = 0;
};

// One request. The referenced body, source and sink are not owned and must stay valid until
// Client::Do returns.
struct Request {
  // "GET", "HEAD", "PUT", or another method name sent as given. HEAD never reads a body.
  std::string method = "GET";
  // The absolute http or https URL in its text form.
  std::string url{};
  // Sent in this order with the names exactly as given. An empty value sends the header with an
  // empty value. Names and values must not contain line breaks or NUL; a name must be a non-empty
  // HTTP token.
  std::vector<std::pair<std::string, std::string>> headers{};
  // A body of known length, sent with Content-Length. PUT without a body sends an empty one.
  std::optional<ByteSpan> body{};
  // A body of unknown length, read on the calling thread until it reports end of stream and sent
  // in chunked transfer coding over HTTP/1.1. Used only when `body` is empty. A read error aborts
  // the request and is the result of Do.
  ByteSource* body_stream = nullptr;
  // Limit for the whole exchange (connecting, sending, receiving the whole body), in
  // milliseconds. 0 or negative means no limit at this layer.
  int64_t timeout_ms = 0;
  // When set, the response body is written here as it arrives, whatever the status, instead of
  // being collected into Response::body. A write error aborts the request and is the result of
  // Do.
  ByteSink* response_sink = nullptr;
  // The most bytes of response body accepted; 0 means no limit. A response announcing a longer
  // body fails as soon as its headers arrive, and one whose body runs past the limit fails when
  // it does, so no more than this is ever held or written. Not applied to HEAD.
  uint64_t max_body = 0;
  // Once cancelled, the exchange is abandoned wherever it is (resolving, connecting, sending,
  // waiting, receiving) and Do returns at once. A default Context is never cancelled.
  Context ctx{};
};

struct Response {
  // The HTTP status of the final response (after redirects).
  int status = 0;
  // The whole response body; empty when streamed into Request::response_sink or for HEAD.
  Bytes body{};
};

// An exchange begun by Client::Start whose answer has not been taken yet. Destroying it before
// Finish abandons the exchange (its connection is closed).
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Waits for the exchange to end; the outcomes are those of Client::Do. Call it once.
  Result<Response> Finish();

 private:
  friend class Client;
  struct State;
  explicit Exchange(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Sends requests. Thread-safe: Do may be called from any number of threads at once. Holds no
// per-request state; a request that fails leaves the Client usable. Shared by its users through
// std::shared_ptr; it must outlive every call in progress. Destroying it closes its idle
// connections.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs one exchange and blocks until it ends. Returns the status and body of whatever
  // response arrived, any status included. Fails when no complete response arrives: with
  // Interrupted once request.ctx is cancelled (also when it already is: nothing is sent then),
  // with ReplyTooLarge for a body beyond request.max_body, with the source's or sink's error if
  // one of them failed, with "invalid header field name \"<name>\"" or "invalid header field
  // value for \"<name>\"" for a header that cannot be sent, and otherwise with libcurl's own
  // message (for example "Operation timed out after 200 milliseconds with 0 bytes received"),
  // unchanged and without a prefix.
  Result<Response> Do(const Request& request) const;

  // Begins the exchange Do would perform and returns without waiting for the answer, once
  // libcurl has sent what goes out at once (on a kept connection, usually all of a small
  // request). The rest, and the answer, happen in Exchange::Finish, on whichever thread calls it;
  // meanwhile the caller may do other work. The URL and headers are copied; the body, source and
  // sink must stay valid until Finish returns or the Exchange is destroyed. Fails at once for what
  // Do fails before sending.
  Result<std::unique_ptr<Exchange>> Start(const Request& request) const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options);
  friend class Exchange;
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a Client. Initialises libcurl once per process (safe to call from several threads).
// Reads and checks the TLS files at once, failing with:
//   - "open <path>: <reason>" when the CA file cannot be read;
//   - "no CA certificates found in ca-cert file" when it holds no PEM certificate;
//   - "failed to load client certificate from <client_cert>" when the certificate or key
//     cannot be read or parsed or do not belong together.
Result<std::shared_ptr<Client>> NewClient(const ClientOptions& options);

// Whether c may appear in an HTTP token, such as a header name.
bool IsTokenChar(unsigned char c);

// The URL text fit to be shown: a password in its user information is replaced by "xxxxx"
// ("http://user:xxxxx@host/path"). Anything else, a text that is not a URL included, is
// returned as it is.
std::string Redacted(std::string_view url);

}  // namespace qel::http
