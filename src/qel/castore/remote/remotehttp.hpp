#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/base/http/http.hpp"
#include "qel/castore/remote/store.hpp"
#include "qel/castore/remote/url.hpp"

namespace qel::castore {

// The body of one request attempt: nothing, bytes of known length (sent with Content-Length), or
// a stream of unknown length (sent in chunked transfer coding over HTTP/1.1). The stream is owned
// by the attempt and destroyed when the attempt ends, whether or not it was read to its end.
struct RequestBody {
  std::optional<SharedBytes> bytes;
  std::unique_ptr<ByteSource> stream;
};

// Produces the body of one attempt. Called once per attempt, so every attempt sends a fresh
// body. A failure ends the request with that error.
using GetReaderForRequestBody = std::function<Result<RequestBody>()>;

// The outcome of an exchange that got a response: its status and whole body.
struct HttpResult {
  int status = 0;
  Bytes body;
};

// The most bytes a chunk object can hold: its plain form is at most the 256 KiB chunk maximum,
// and Zstandard's worst case for that is far below this.
inline constexpr uint64_t kMaxChunkObjectSize = uint64_t{1} << 20;
// The most bytes an index object can hold: about 27 million chunks, far beyond any tree pushed.
inline constexpr uint64_t kMaxIndexObjectSize = uint64_t{1} << 30;

// The client side of an HTTP object service: named objects below a base URL, read with GET,
// probed with HEAD and written with PUT. Holds no per-request state: every operation may be
// called from any number of threads at once, and connections are reused across calls and
// threads. Every exchange is tied to the options' Ctx: cancelling it abandons the exchanges in
// flight, which then fail with Interrupted. It writes nothing to the console. URLs in its
// messages show no password.
class RemoteHTTPBase {
 public:
  // The base URL as text, its path ending in "/".
  std::string String() const { return location_.String(); }
  // Does nothing: connections are pooled for the life of the client.
  Result<void> Close() { return {}; }

  // One exchange: `method` on `u` with the body from getReader (may be null: no body), accepting
  // at most `max_body` bytes of response body (0: no limit). Returns the status and the whole
  // response body, whatever the status. Interrupted is returned as it is; any other transport
  // failure (connect, TLS, time-out, reading the body, a body beyond `max_body`) with the URL,
  // ": " in front of its text.
  Result<HttpResult> IssueHttpRequest(const std::string& method, const URL& u,
                                      const GetReaderForRequestBody& getReader, int attempt,
                                      uint64_t max_body) const;
  // As IssueHttpRequest, tried up to ErrorRetry times while it fails in transport or answers
  // with a 5xx status, waiting attempt × ErrorRetryBaseInterval before the next attempt. The
  // last attempt's outcome is returned as it is. Interrupted and ReplyTooLarge end it at once:
  // another attempt cannot change them.
  Result<HttpResult> IssueRetryableHttpRequest(const std::string& method, const URL& u,
                                               const GetReaderForRequestBody& getReader,
                                               uint64_t max_body) const;

  // The object under name, at most `max_size` bytes. 404 is NoSuchObject naming `name`; any
  // other status but 200 fails with "unexpected status code <status> from <name>"; a larger
  // object fails with "<url>: reply of <size> bytes exceeds the limit of <max_size> bytes" (or
  // "reply of more than <max_size> bytes ..." when its size was not announced).
  Result<SharedBytes> GetObject(const std::string& name, uint64_t max_size) const;
  // Writes the object under name with the body from getReader. Only 200 is success; any other
  // status fails with the response body as the error's text. The reply is a short message: one
  // beyond kMaxChunkObjectSize bytes fails as GetObject's do.
  Result<void> StoreObject(const std::string& name, const GetReaderForRequestBody& getReader) const;

  // The first attempt of a request on an object, begun and not yet answered.
  struct Begun {
    std::string method;
    URL u;
    std::string url;
    std::optional<SharedBytes> body;
    uint64_t max_body = 0;
    std::unique_ptr<http::Exchange> exchange;  // none when the attempt could not begin
    Result<HttpResult> first{HttpResult{}};    // then, that attempt's outcome
  };
  // Begins the first attempt IssueRetryableHttpRequest would make of `method` on the object
  // under name, with `body` when given, and returns without waiting for its answer. Fails at
  // once only for a name that makes no URL.
  Result<Begun> Begin(const std::string& method, const std::string& name,
                      std::optional<SharedBytes> body, uint64_t max_body) const;
  // Takes the answer of a begun first attempt and makes the further attempts, sending the same
  // body again, as IssueRetryableHttpRequest does; returns the last outcome.
  Result<HttpResult> Finish(Begun& begun) const;

  // StoreObject in two halves: begins the PUT of `stored` under name; Wait on the result gives
  // what StoreObject would return. Fails at once only for a name that makes no URL.
  Result<std::unique_ptr<StoreInFlight>> StartStoreObject(const std::string& name,
                                                          SharedBytes stored) const;

  // GetObject's reading of a GET's answer for the object under name.
  static Result<SharedBytes> ObjectBody(HttpResult res, const std::string& name);
  // StoreObject's reading of a PUT's answer.
  static Result<void> Stored(const HttpResult& res);

  // The URL of the object under name: the name resolved against the base URL.
  Result<URL> ObjectURL(const std::string& name) const { return location_.ResolveReference(name); }

  const StoreOptions& options() const { return opt_; }
  const Converters& converters() const { return converters_; }

  // Replaces how the pause between attempts is spent; tests observe the pauses this way. The
  // replacement is not interrupted by Ctx; the attempt after it is.
  void SetSleepForTesting(std::function<void(std::chrono::milliseconds)> sleep) {
    sleep_ = std::move(sleep);
  }

 private:
  friend Result<std::shared_ptr<RemoteHTTPBase>> NewRemoteHTTPStoreBase(URL& location,
                                                                        const StoreOptions& opt);
  RemoteHTTPBase() = default;

  // One attempt's request; `body` must outlive the exchange.
  http::Request NewRequest(const std::string& method, const std::string& url,
                           const RequestBody& body, uint64_t max_body) const;
  // Makes the attempts after `first`, the outcome of the first, as IssueRetryableHttpRequest
  // does, and returns the last outcome.
  Result<HttpResult> Retry(Result<HttpResult> first, const std::string& method, const URL& u,
                           const GetReaderForRequestBody& getReader, uint64_t max_body) const;
  // The outcome of one exchange with `url`, as IssueHttpRequest returns it.
  static Result<HttpResult> Outcome(Result<http::Response> resp, const std::string& url);

  URL location_;
  std::shared_ptr<http::Client> client_;
  StoreOptions opt_;
  Converters converters_;
  int64_t timeout_ms_ = 0;  // 0: no limit
  std::function<void(std::chrono::milliseconds)> sleep_;
};

// A store base on `location`, which must be an http or https URL; its path is given a trailing
// "/" in place when it has none. Fails with "unsupported scheme <scheme>, expected http or
// https", "failed to load client certificate from <ClientCert>", the file system's error for an
// unreadable CACert file, or "no CA certificates found in ca-cert file".
Result<std::shared_ptr<RemoteHTTPBase>> NewRemoteHTTPStoreBase(URL& location,
                                                               const StoreOptions& opt);

// The chunk store of an HTTP chunk service. A chunk is the object "<first 4 hex digits>/<64 hex
// digits>.cacnk" (no suffix when Uncompressed) in storage form. Safe for concurrent use.
class RemoteHTTP final : public WriteStore {
 public:
  explicit RemoteHTTP(std::shared_ptr<RemoteHTTPBase> base) : base_(std::move(base)) {}

  Result<void> Close() override { return base_->Close(); }
  // GET of the chunk's object (at most kMaxChunkObjectSize bytes), then verification (unless
  // SkipVerify): ChunkInvalid on mismatch.
  Result<Chunk> GetChunk(const ChunkID& id) override;
  Result<Chunk> GetChunkUnchecked(const ChunkID& id, bool& unchecked) override;
  // The GET is begun at once; its answer, and the further attempts when it fails, come in Wait.
  std::unique_ptr<FetchInFlight> StartGetChunk(const ChunkID& id) override;
  // HEAD of the chunk's object: 200 true, 404 false, any other status fails with "unexpected
  // status code: <status>".
  Result<bool> HasChunk(const ChunkID& id) override;
  // PUT of the chunk's storage form with its length declared; every attempt sends the same bytes.
  Result<void> StoreChunk(Chunk chunk) override;
  // StoreChunk's first attempt is begun after `before_sending` and not waited for.
  Result<std::unique_ptr<StoreInFlight>> StartStoreChunk(
      Chunk chunk, const std::function<Result<void>()>& before_sending) override;
  std::string String() const override { return base_->String(); }

  // The object name of a chunk.
  std::string nameFromID(const ChunkID& id) const;

  RemoteHTTPBase& base() const { return *base_; }

 private:
  std::shared_ptr<RemoteHTTPBase> base_;
};

// A chunk store on `location` (see NewRemoteHTTPStoreBase for the errors).
Result<std::unique_ptr<RemoteHTTP>> NewRemoteHTTPStore(URL& location, const StoreOptions& opt);

}  // namespace qel::castore
