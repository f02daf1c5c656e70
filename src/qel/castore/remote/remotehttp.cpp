/*
 * Reads, probes and writes named objects below an HTTP base URL, and builds a chunk store on top
 * of that. A request is either issued and awaited in one call or begun by Begin and completed by
 * Finish; both ways lead into Retry, which takes the first attempt's outcome and makes further
 * attempts on the waiting thread. Outcome separates transport errors from answers, and ObjectBody,
 * Stored and HasChunk then give the status its meaning. Uploads and fetches in flight refer to the
 * base without owning it, so the store must outlive them, and one that is never waited for gets no
 * further attempts.
 */
#include "qel/castore/remote/remotehttp.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace qel::castore {

namespace {

// The limit of one exchange when the options leave it at zero.
constexpr int64_t kDefaultTimeoutMs = 60'000;

// Only 5xx answers count as passing trouble; a 404 or 403 is returned after the attempt that got
// it.
bool IsServerError(int status) { return status >= 500 && status <= 599; }

// Outcomes that another attempt would only repeat.
bool IsFinal(const Error& e) {
  return e.kind() == ErrorKind::Interrupted || e.kind() == ErrorKind::ReplyTooLarge;
}

// Waits `pause`, or less when ctx is cancelled first; false then.
bool Pause(const Context& ctx, std::chrono::milliseconds pause) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this condition variable and the predicate stays false, so the wait ends only
  // by the time running out or by a stop request on the token. The result of wait_for is false in
  // both cases, which is why ctx is asked afterwards.
  cv.wait_for(lock, ctx.token(), pause, [] { return false; });
  return !ctx.Done();
}

}  // namespace

Result<std::shared_ptr<RemoteHTTPBase>> NewRemoteHTTPStoreBase(URL& location,
                                                               const StoreOptions& opt) {
  if (location.Scheme != "http" && location.Scheme != "https") {
    return Errorf("unsupported scheme {}, expected http or https", location.Scheme);
  }
  // Resolving a relative name replaces whatever follows the last slash of the base path. With
  // "/store", the name "ab12/x" would give "/ab12/x"; with "/store/" it gives "/store/ab12/x". The
  // caller's URL is changed too.
  if (location.Path.empty() || location.Path.back() != '/') {
    location.Path += '/';
  }

  http::ClientOptions copt;
  copt.tls.insecure = opt.TrustInsecure;
  // A client certificate is usable only with its key, so the two are set together or not at all.
  if (!opt.ClientCert.empty() && !opt.ClientKey.empty()) {
    copt.tls.client_cert = opt.ClientCert;
    copt.tls.client_key = opt.ClientKey;
  }
  copt.tls.ca_cert = opt.CACert;
  copt.max_idle = opt.N;
  QEL_TRY_ASSIGN(auto client, http::NewClient(copt));

  // The constructor is private and open to this function as a friend, which make_shared would not
  // be.
  std::shared_ptr<RemoteHTTPBase> base(new RemoteHTTPBase());
  base->location_ = location;
  base->client_ = std::move(client);
  base->opt_ = opt;
  base->converters_ = opt.converters();
  // Zero and negative mean different things here: 0 gives 60000 ms, -1 gives 0, which is no limit,
  // and 2500 stays 2500.
  if (opt.Timeout.count() == 0) {
    base->timeout_ms_ = kDefaultTimeoutMs;
  } else if (opt.Timeout.count() < 0) {
    base->timeout_ms_ = 0;
  } else {
    base->timeout_ms_ = opt.Timeout.count();
  }
  return base;
}

http::Request RemoteHTTPBase::NewRequest(const std::string& method, const std::string& url,
                                         const RequestBody& body, uint64_t max_body) const {
  http::Request req;
  req.method = method;
  req.url = url;
  if (!opt_.HTTPAuth.empty()) {
    req.headers.emplace_back("Authorization", opt_.HTTPAuth);
  }
  // Bytes win over a stream when both are set. The request only points into `body` and copies
  // nothing.
  if (body.bytes) {
    req.body = body.bytes->span();
  } else if (body.stream) {
    req.body_stream = body.stream.get();
  }
  req.timeout_ms = timeout_ms_;
  req.max_body = max_body;
  req.ctx = opt_.Ctx;
  return req;
}

Result<HttpResult> RemoteHTTPBase::Outcome(Result<http::Response> resp, const std::string& url) {
  if (!resp) {
    if (resp.error().kind() == ErrorKind::Interrupted) {
      return Fail(std::move(resp).error());
    }
    // Retry later tests the kind of this wrapped error through IsFinal, so wrapping has to keep
    // ReplyTooLarge recognisable. The URL is redacted because the text reaches callers.
    return Fail(std::move(resp).error().Wrap(http::Redacted(url)));
  }
  return HttpResult{resp->status, std::move(resp->body)};
}

Result<HttpResult> RemoteHTTPBase::IssueHttpRequest(const std::string& method, const URL& u,
                                                    const GetReaderForRequestBody& getReader,
                                                    int /*attempt*/, uint64_t max_body) const {
  if (opt_.Ctx.Done()) {
    return Fail(Error::Interrupted());
  }
  // Lives in this frame until Do returns, as the request points into it.
  RequestBody body;
  if (getReader) {
    QEL_TRY_ASSIGN(body, getReader());
  }
  const std::string url = u.String();
  return Outcome(client_->Do(NewRequest(method, url, body, max_body)), url);
}

Result<HttpResult> RemoteHTTPBase::IssueRetryableHttpRequest(
    const std::string& method, const URL& u, const GetReaderForRequestBody& getReader,
    uint64_t max_body) const {
  return Retry(IssueHttpRequest(method, u, getReader, 1, max_body), method, u, getReader, max_body);
}

Result<HttpResult> RemoteHTTPBase::Retry(Result<HttpResult> res, const std::string& method,
                                         const URL& u, const GetReaderForRequestBody& getReader,
                                         uint64_t max_body) const {
  // `res` comes in as the outcome of attempt 1, so the first pass only judges it. With ErrorRetry
  // 3 and a base interval of 500 ms, lasting 503 answers give attempt 1, a 500 ms pause, attempt
  // 2, a 1000 ms pause and attempt 3, whose 503 is returned without a pause. ErrorRetry of 1 or
  // less means no second attempt.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      res = IssueHttpRequest(method, u, getReader, attempt, max_body);
    }
    if (res && !IsServerError(res->status)) {
      return res;
    }
    if (attempt >= opt_.ErrorRetry || (!res && IsFinal(res.error()))) {
      return res;
    }
    auto pause = attempt * opt_.ErrorRetryBaseInterval;
    if (sleep_) {
      // With no pause to wait out, a cancellation is noticed by the check at the start of the next
      // IssueHttpRequest.
      sleep_(pause);
    } else if (pause.count() > 0 && !Pause(opt_.Ctx, pause)) {
      return Fail(Error::Interrupted());
    }
  }
}

Result<SharedBytes> RemoteHTTPBase::GetObject(const std::string& name, uint64_t max_size) const {
  QEL_TRY_ASSIGN(URL u, ObjectURL(name));
  QEL_TRY_ASSIGN(HttpResult res, IssueRetryableHttpRequest("GET", u, nullptr, max_size));
  return ObjectBody(std::move(res), name);
}

Result<RemoteHTTPBase::Begun> RemoteHTTPBase::Begin(const std::string& method,
                                                    const std::string& name,
                                                    std::optional<SharedBytes> body,
                                                    uint64_t max_body) const {
  Begun begun;
  begun.method = method;
  QEL_TRY_ASSIGN(begun.u, ObjectURL(name));
  begun.url = begun.u.String();
  begun.body = std::move(body);
  begun.max_body = max_body;
  if (opt_.Ctx.Done()) {
    // Kept as the first outcome instead of returned, so that it surfaces in Finish, where Retry
    // ends on it at once.
    begun.first = Fail(Error::Interrupted());
    return begun;
  }
  // The request points into the body's shared bytes, which stay where they are when `begun`
  // moves.
  RequestBody request_body;
  // `request_body` is gone when this function returns, while the exchange may still be sending;
  // the reference held in `begun.body` keeps the bytes alive until then.
  request_body.bytes = begun.body;
  auto started = client_->Start(NewRequest(method, begun.url, request_body, max_body));
  if (started) {
    begun.exchange = std::move(*started);
  } else {
    // A failure to start counts as attempt 1, so Finish may still try again after a pause.
    begun.first = Outcome(Fail(std::move(started).error()), begun.url);
  }
  return begun;
}

Result<HttpResult> RemoteHTTPBase::Finish(Begun& begun) const {
  // Either branch uses up the outcome, so Finish may be called only once for a Begun.
  Result<HttpResult> first =
      begun.exchange ? Outcome(begun.exchange->Finish(), begun.url) : std::move(begun.first);
  begun.exchange.reset();
  GetReaderForRequestBody reader;
  if (begun.body) {
    // The reader holds its own reference to the bytes and hands out the same ones for each further
    // attempt. Without a body it stays null, which IssueHttpRequest takes as nothing to send.
    reader = [body = *begun.body]() -> Result<RequestBody> {
      RequestBody again;
      again.bytes = body;
      return again;
    };
  }
  return Retry(std::move(first), begun.method, begun.u, reader, begun.max_body);
}

// A 5xx gets here only once the attempts are used up, and then fails like any unexpected status.
Result<SharedBytes> RemoteHTTPBase::ObjectBody(HttpResult res, const std::string& name) {
  switch (res.status) {
    case 200:
      return SharedBytes(std::move(res.body));
    case 404:
      return Fail(Error::NoSuchObject(name));
    default:
      return Errorf("unexpected status code {} from {}", res.status, name);
  }
}

Result<void> RemoteHTTPBase::Stored(const HttpResult& res) {
  if (res.status != 200) {
    return Fail(std::string(res.body.begin(), res.body.end()));
  }
  return {};
}

Result<void> RemoteHTTPBase::StoreObject(const std::string& name,
                                         const GetReaderForRequestBody& getReader) const {
  QEL_TRY_ASSIGN(URL u, ObjectURL(name));
  QEL_TRY_ASSIGN(HttpResult res,
                 IssueRetryableHttpRequest("PUT", u, getReader, kMaxChunkObjectSize));
  return Stored(res);
}

namespace {

// A PUT whose first attempt was begun; its answer, and the further attempts, come in Wait.
class ObjectUpload final : public StoreInFlight {
 public:
  ObjectUpload(const RemoteHTTPBase& base, RemoteHTTPBase::Begun begun)
      : base_(base), begun_(std::move(begun)) {}

  Result<void> Wait() override {
    QEL_TRY_ASSIGN(HttpResult res, base_.Finish(begun_));
    return RemoteHTTPBase::Stored(res);
  }

 private:
  const RemoteHTTPBase& base_;
  RemoteHTTPBase::Begun begun_;
};

}  // namespace

Result<std::unique_ptr<StoreInFlight>> RemoteHTTPBase::StartStoreObject(const std::string& name,
                                                                        SharedBytes stored) const {
  QEL_TRY_ASSIGN(Begun begun, Begin("PUT", name, std::move(stored), kMaxChunkObjectSize));
  return std::unique_ptr<StoreInFlight>(std::make_unique<ObjectUpload>(*this, std::move(begun)));
}

Result<std::unique_ptr<RemoteHTTP>> NewRemoteHTTPStore(URL& location, const StoreOptions& opt) {
  QEL_TRY_ASSIGN(auto base, NewRemoteHTTPStoreBase(location, opt));
  return std::make_unique<RemoteHTTP>(std::move(base));
}

// GET, HEAD and PUT all take their names from here, so they agree on where a chunk lies: an ID
// starting "ab12cd" becomes "ab12/ab12cd….cacnk". The suffix follows the Uncompressed option, so
// stores that differ in it do not see each other's chunks.
std::string RemoteHTTP::nameFromID(const ChunkID& id) const {
  std::string h = id.String();
  std::string name = h.substr(0, 4) + "/" + h;
  if (!base_->options().Uncompressed) {
    name += ".cacnk";
  }
  return name;
}

Result<Chunk> RemoteHTTP::GetChunk(const ChunkID& id) {
  QEL_TRY_ASSIGN(SharedBytes body, base_->GetObject(nameFromID(id), kMaxChunkObjectSize));
  return NewChunkFromStorage(id, std::move(body), base_->converters(), base_->options().SkipVerify);
}

Result<Chunk> RemoteHTTP::GetChunkUnchecked(const ChunkID& id, bool& unchecked) {
  return StartGetChunk(id)->Wait(unchecked);
}

Result<std::unique_ptr<StoreInFlight>> RemoteHTTP::StartStoreChunk(
    Chunk chunk, const std::function<Result<void>()>& before_sending) {
  ChunkID id = chunk.ID();
  QEL_TRY_ASSIGN(SharedBytes data, chunk.Data());
  QEL_TRY_ASSIGN(SharedBytes stored, base_->converters().toStorage(data));
  // Called after the conversion, so that a caller which waits here for an older upload has the
  // conversion done meanwhile. ChunkStream's workers settle down to five uploads at this point,
  // and this one becomes the sixth. A failure here means nothing is sent.
  QEL_TRY(before_sending());
  return base_->StartStoreObject(nameFromID(id), std::move(stored));
}

namespace {

// A chunk's GET begun ahead of its use.
class ChunkFetch final : public FetchInFlight {
 public:
  ChunkFetch(const RemoteHTTPBase& base, ChunkID id, std::string name,
             Result<RemoteHTTPBase::Begun> begun)
      : base_(base), id_(id), name_(std::move(name)), begun_(std::move(begun)) {}

  Result<Chunk> Wait(bool& unchecked) override {
    // Cleared first, so that it stays false on every failing path.
    unchecked = false;
    if (!begun_) {
      return Fail(std::move(begun_).error());
    }
    QEL_TRY_ASSIGN(HttpResult res, base_.Finish(*begun_));
    QEL_TRY_ASSIGN(SharedBytes body, RemoteHTTPBase::ObjectBody(std::move(res), name_));
    // False under SkipVerify although the chunk was not compared: the flag asks the caller to
    // verify, and with that option nobody should.
    unchecked = !base_.options().SkipVerify;
    // Taken as it is; the caller decodes and compares it.
    return NewChunkFromStorage(id_, std::move(body), base_.converters(), /*skipVerify=*/true);
  }

 private:
  const RemoteHTTPBase& base_;
  // Copies, since the caller's ID need not live until Wait.
  ChunkID id_;
  std::string name_;
  Result<RemoteHTTPBase::Begun> begun_;
};

}  // namespace

std::unique_ptr<FetchInFlight> RemoteHTTP::StartGetChunk(const ChunkID& id) {
  std::string name = nameFromID(id);
  // StartGetChunk has no way to return an error, so a name that makes no URL is stored in the
  // fetch and reported by Wait.
  auto begun = base_->Begin("GET", name, std::nullopt, kMaxChunkObjectSize);
  return std::make_unique<ChunkFetch>(*base_, id, std::move(name), std::move(begun));
}

Result<bool> RemoteHTTP::HasChunk(const ChunkID& id) {
  QEL_TRY_ASSIGN(URL u, base_->ObjectURL(nameFromID(id)));
  // An answer to HEAD carries no body, so no limit is needed.
  QEL_TRY_ASSIGN(HttpResult res, base_->IssueRetryableHttpRequest("HEAD", u, nullptr, 0));
  switch (res.status) {
    case 200:
      return true;
    case 404:
      return false;
    default:
      // A server in trouble is an error and not "absent", which would make the caller upload the
      // chunk.
      return Errorf("unexpected status code: {}", res.status);
  }
}

Result<void> RemoteHTTP::StoreChunk(Chunk chunk) {
  QEL_TRY_ASSIGN(auto upload, StartStoreChunk(std::move(chunk), [] { return Result<void>(); }));
  return upload->Wait();
}

}  // namespace qel::castore
