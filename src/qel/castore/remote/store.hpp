#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qel/base/core/context.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/chunk/converter.hpp"
#include "qel/castore/format/index.hpp"

namespace qel::castore {

// How an HTTP object store connects and how it stores chunks. A plain record; every field's
// zero value is a usable default.
struct StoreOptions {
  // Idle connections kept open per host for reuse; 0 means the HTTP client's default.
  int N = 0;
  // PEM files of a client certificate and its private key for TLS client authentication; used
  // only when both are set.
  std::string ClientCert;
  std::string ClientKey;
  // PEM file of the certification authorities trusted for the server's certificate; when set,
  // only these are trusted. Empty: the system's trusted authorities.
  std::string CACert;
  // The server's TLS certificate is not verified at all.
  bool TrustInsecure = false;
  // Sent verbatim as the Authorization header of every request; empty sends no such header.
  std::string HTTPAuth;
  // Limit for one whole exchange (connect, send, receive the full body). 0 means 60 seconds; a
  // negative value means no limit.
  std::chrono::milliseconds Timeout{0};
  // Maximum number of attempts per request; 0, 1 and negative values mean one attempt.
  int ErrorRetry = 0;
  // Base of the linear back-off: attempt k waits k times this before attempt k + 1.
  std::chrono::milliseconds ErrorRetryBaseInterval{0};
  // Fetched chunks are not compared with their identity.
  bool SkipVerify = false;
  // Chunks are stored as plain bytes, under names without the ".cacnk" suffix.
  bool Uncompressed = false;
  // Once cancelled, requests in flight are abandoned, no attempt starts and the pause between
  // attempts ends; they all fail with Interrupted. The default is never cancelled.
  Context Ctx{};

  // The conversion between plain bytes and storage form these options ask for: none when
  // Uncompressed, else Zstandard compression.
  Converters converters() const;
};

// A fetch begun by Store::StartGetChunk.
class FetchInFlight {
 public:
  virtual ~FetchInFlight() = default;
  // Waits for the fetch to end and returns what GetChunkUnchecked would have, setting
  // `unchecked` the same way; call it once. Destroying a fetch that was not waited for abandons
  // it.
  virtual Result<Chunk> Wait(bool& unchecked) = 0;
};

// Read access to a chunk store. Implementations are safe for concurrent calls from any number of
// threads.
class Store {
 public:
  virtual ~Store() = default;
  // Releases the store. Other operations must not be called afterwards.
  virtual Result<void> Close() = 0;
  // The chunk stored under id, verified against id unless the store is configured otherwise.
  // A missing chunk is a NoSuchObject error naming the object.
  virtual Result<Chunk> GetChunk(const ChunkID& id) = 0;
  // As GetChunk, except that the check against id may be left to the caller, who can hash
  // several chunks together faster than one by one: `unchecked` is set when the chunk returned
  // (in storage form) has still to be decoded and compared with id. A store that checks as it
  // fetches returns GetChunk's result and clears `unchecked`.
  virtual Result<Chunk> GetChunkUnchecked(const ChunkID& id, bool& unchecked) {
    unchecked = false;
    return GetChunk(id);
  }
  // GetChunkUnchecked in two halves, so that the caller can work on a chunk fetched before while
  // the store fetches this one: begins the fetch and returns without waiting for it. The default
  // fetches at once.
  virtual std::unique_ptr<FetchInFlight> StartGetChunk(const ChunkID& id);
  // Whether the store holds the chunk; false is an answer, not an error.
  virtual Result<bool> HasChunk(const ChunkID& id) = 0;
  // Names the store in messages.
  virtual std::string String() const = 0;
};

// An upload begun by WriteStore::StartStoreChunk.
class StoreInFlight {
 public:
  virtual ~StoreInFlight() = default;
  // Waits for the upload to end and returns what StoreChunk would have; call it once.
  // Destroying an upload that was not waited for abandons it.
  virtual Result<void> Wait() = 0;
};

// A fetch that ended when it began.
class FetchedAlready final : public FetchInFlight {
 public:
  FetchedAlready(Result<Chunk> chunk, bool unchecked)
      : chunk_(std::move(chunk)), unchecked_(unchecked) {}
  Result<Chunk> Wait(bool& unchecked) override {
    unchecked = unchecked_;
    return std::move(chunk_);
  }

 private:
  Result<Chunk> chunk_;
  bool unchecked_;
};

inline std::unique_ptr<FetchInFlight> Store::StartGetChunk(const ChunkID& id) {
  bool unchecked = false;
  Result<Chunk> chunk = GetChunkUnchecked(id, unchecked);
  return std::make_unique<FetchedAlready>(std::move(chunk), unchecked);
}

// A chunk store that also accepts chunks.
class WriteStore : public Store {
 public:
  // Stores the chunk under its identity. The chunk is copied (it shares its bytes), so the
  // caller's value is left as it was.
  virtual Result<void> StoreChunk(Chunk chunk) = 0;

  // As StoreChunk, in two halves so that the caller can prepare its next chunk while the store
  // works on this one: prepares the chunk (its storage form), calls `before_sending` (whose
  // failure is returned, nothing sent), then begins the upload and returns it without waiting
  // for its end, or null when the store finished it already (the default, which stores it at
  // once).
  virtual Result<std::unique_ptr<StoreInFlight>> StartStoreChunk(
      Chunk chunk, const std::function<Result<void>()>& before_sending) {
    QEL_TRY(before_sending());
    QEL_TRY(StoreChunk(std::move(chunk)));
    return std::unique_ptr<StoreInFlight>();
  }
};

// Read access to an index store. Safe for concurrent calls.
class IndexStore {
 public:
  virtual ~IndexStore() = default;
  virtual Result<void> Close() = 0;
  // The index stored under name, read and checked; a missing index is NoSuchObject.
  virtual Result<Index> GetIndex(const std::string& name) = 0;
  // The stored bytes of the index under name, unchecked. The caller owns and closes the source.
  virtual Result<std::unique_ptr<ReadCloser>> GetIndexReader(const std::string& name) = 0;
  virtual std::string String() const = 0;
};

// An index store that also accepts indexes.
class IndexWriteStore : public IndexStore {
 public:
  // Stores idx under name, replacing whatever was there.
  virtual Result<void> StoreIndex(const std::string& name, const Index& idx) = 0;
};

}  // namespace qel::castore
