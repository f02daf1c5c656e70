#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/object_store.hpp"

namespace qel::server {

// The objects in a bucket of an S3-compatible service, every request signed with AWS Signature
// Version 4 and addressed path-style ("<endpoint>/<bucket>/<key>"), which every such service
// accepts whatever its DNS. Chunks are kept under "chunk/<repository>/<xxxx>/<64 hex>.cacnk"
// (the path the chunk service shows clients) and indexes under "index/<id>", so a bucket can be
// served to clients or a CDN as it is.
//
// The service stores an object whole or not at all and acknowledges a PUT only once it is
// durable, which gives the promises of ObjectStore. Requests share a pool of connections; all
// methods may be called from any thread at once. Every failure names the endpoint and the
// bucket, never the secret key.
class S3ObjectStore final : public ObjectStore {
 public:
  struct Options {
    // Connecting must succeed within this, a request must make progress at least this often.
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds stall_timeout{30000};
    // Attempts of a request that failed on the way (connection lost, 5xx): every request of
    // this store is idempotent, so repeating one is safe.
    int attempts = 3;
    // Objects per page of a listing (the services' maximum is 1000).
    int list_page = 1000;
  };

  // Checks the settings and reaches the bucket, creating it when it does not exist. Fails with
  // "object store <endpoint>/<bucket>: <reason>".
  static Result<std::unique_ptr<S3ObjectStore>> Open(const S3Settings& settings,
                                                     const Options& options);
  static Result<std::unique_ptr<S3ObjectStore>> Open(const S3Settings& settings) {
    return Open(settings, Options{});
  }

  ~S3ObjectStore() override;
  S3ObjectStore(const S3ObjectStore&) = delete;
  S3ObjectStore& operator=(const S3ObjectStore&) = delete;

  Result<void> Publish(const std::string& name, ByteSpan data) override;
  Result<std::optional<std::string>> Read(const std::string& name,
                                          uint64_t max_size) const override;
  Result<std::optional<uint64_t>> Size(const std::string& name) const override;
  Result<void> Remove(const std::string& name) override;
  Result<void> List(std::string_view prefix, const ListFn& each) const override;
  bool Remote() const override { return true; }

  // The key in the bucket of the object `name`, and back.
  static std::string KeyOf(std::string_view name);
  static std::string NameOf(std::string_view key);

  struct Reply;

 private:
  S3ObjectStore(S3Settings settings, Options options)
      : settings_(std::move(settings)), options_(options) {}

  // One request: `method` on `key` ("" for the bucket itself) with the already encoded `query`
  // and `body`. With `max_body`, a reply body longer than that stops the transfer and sets
  // Reply::too_large. Fails only when no reply came; any status is a reply.
  Result<Reply> Request(const char* method, std::string_view key, std::string_view query,
                        ByteSpan body, uint64_t max_body) const;
  // One try of Request; `lost` tells whether a failure is worth another.
  Result<Reply> Attempt(const char* method, const std::string& url, ByteSpan body,
                        uint64_t max_body, bool& lost) const;

  // "<what>: <endpoint>/<bucket> answered <status> <code>" for an unexpected status.
  std::string Unexpected(const Reply& reply) const;
  // The endpoint and bucket, for messages.
  std::string Where() const;
  // `text` with the secret key blotted out, should a reply ever echo it.
  std::string Clean(std::string text) const;

  void* AcquireHandle() const;
  void ReleaseHandle(void* handle) const;

  S3Settings settings_;
  Options options_;
  std::string credentials_;  // "access:secret" for libcurl
  std::string sigv4_;        // libcurl's signing parameters

  // Idle libcurl handles; each keeps its connection open for the next request.
  mutable std::mutex handles_mu_;
  mutable std::vector<void*> handles_;
};

}  // namespace qel::server
