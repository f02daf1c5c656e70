#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk_id.hpp"

namespace qel::server {

// Where the server keeps its objects: chunks under "chunks/<repository>/<xxxx>/<64 hex>.cacnk"
// and indexes under "index/<id>". Names are trusted: callers build them from checked parts only.
// An object is immutable once stored, except that a new publication under the same name
// replaces it whole. All methods may be called from any thread at once.
//
// The promises every implementation keeps:
// - Publish returns only once the object is durable, and no reader sees the object before then;
// - a crash at any moment leaves each object whole or absent, never partial;
// - Size answers without reading the object's bytes, so HEAD costs no more than a lookup;
// - an object found damaged is never handed out: it is taken out of service (absent from then
//   on) and logged. A store that keeps a checksum of each object checks it on every read.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // Stores `data` under `name`. Fails with "storing <name>: <reason>"; nothing new is visible
  // under `name` then.
  virtual Result<void> Publish(const std::string& name, ByteSpan data) = 0;

  // Stores `data` under `name` as Publish does, and calls `done` once with Publish's result
  // when it would return. `data` is needed only until this call returns; `done` may run on
  // another thread, or within this call. Stores that make an object durable apart from the
  // caller's thread let the caller go on meanwhile; the others answer before returning.
  using PublishedFn = std::function<void(Result<void>)>;
  virtual void PublishLater(const std::string& name, ByteSpan data, PublishedFn done) {
    done(Publish(name, data));
  }

  // As PublishLater, for an object whose plain bytes `plain` must hash (SHA-512/256) to `id`:
  // when they do not, nothing is stored and `done` gets the chunk-mismatch error (ChunkInvalid,
  // "chunk id <id> does not match its hash <sum>"). A store that makes many publications durable
  // at once checks them together, which is several times faster than one by one; `plain` is
  // held until then.
  virtual void PublishCheckedLater(const std::string& name, ByteSpan data, SharedBytes plain,
                                   const castore::ChunkID& id, PublishedFn done);

  // The contents of object `name`, or nullopt when there is none. Objects larger than
  // `max_size` fail with "<name> is larger than <max_size> bytes".
  virtual Result<std::optional<std::string>> Read(const std::string& name,
                                                  uint64_t max_size) const = 0;

  // An object's bytes as a reply sends them: in `bytes`, or, when `file` is valid, the `size`
  // bytes of that file from `offset`.
  struct Sendable {
    std::string bytes;
    UniqueFd file;
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  // The contents of object `name` to be sent, or nullopt when there is none; fails as Read does.
  // A store that keeps objects in local files gives a file of its own to send them from, which
  // spares copying the bytes through memory; the others read them (the default).
  virtual Result<std::optional<Sendable>> ReadForSending(const std::string& name,
                                                         uint64_t max_size) const;

  // What CheckObject found.
  enum class Checked { kAbsent, kIntact, kDamaged };
  // Judges the bytes of an object: nullopt when they are what its name promises, else why not.
  using JudgeFn = std::function<std::optional<std::string>(ByteSpan bytes)>;
  // Reads object `name` (failing as Read does beyond `max_size`) and has `judge` look at its
  // bytes. An object found damaged, by `judge` or by the store's own checksum, is taken out of
  // service and logged: from then on it is absent, as if removed, until a publication stores the
  // name again. Fails only when the object cannot be read.
  virtual Result<Checked> CheckObject(const std::string& name, uint64_t max_size,
                                      const JudgeFn& judge);

  // The size of object `name` in bytes, or nullopt when there is none. Fails with
  // "checking <name>: <reason>".
  virtual Result<std::optional<uint64_t>> Size(const std::string& name) const = 0;

  // Whether object `name` exists.
  Result<bool> Exists(const std::string& name) const {
    QEL_TRY_ASSIGN(auto size, Size(name));
    return size.has_value();
  }

  // Removes object `name`; an absent object is not an error. Fails with
  // "removing <name>: <reason>".
  virtual Result<void> Remove(const std::string& name) = 0;

  // Calls `each` with the name and size of every object whose name starts with `prefix`, in
  // name order, and stops at the first failure `each` returns.
  using ListFn = std::function<Result<void>(std::string_view name, uint64_t size)>;
  virtual Result<void> List(std::string_view prefix, const ListFn& each) const = 0;

  // Announces a publication on its way (an upload whose body is still arriving or being
  // checked) until the returned handle is dropped; `source` tells the connections it comes from
  // apart (0: unknown). A store that makes many publications durable at once may wait a moment
  // for announced ones, and for as many as the connections uploading lately can bring, to join a
  // flush; the others return nothing.
  virtual std::shared_ptr<void> Announce(uint64_t /*source*/) const { return nullptr; }

  // Whether each lookup is a request to another machine. Callers then keep records of what
  // they stored instead of asking about objects one by one.
  virtual bool Remote() const { return false; }
};

// The object store of the data directory `data_dir`: the local engine in "<data_dir>/objects".
// A directory that still keeps its objects as one file each, the layout of earlier versions, is
// refused (see CheckObjectLayout). The caller holds the data directory's lock.
Result<std::unique_ptr<ObjectStore>> OpenObjectStore(const std::filesystem::path& data_dir);

// Fails when `data_dir` keeps objects in the earlier one-file-per-object layout:
// "data directory <dir> keeps its objects as one file each, the layout of earlier versions;
// stop every qel-server using it and run once: qel-server migrate --data <dir>".
Result<void> CheckObjectLayout(const std::filesystem::path& data_dir);

}  // namespace qel::server
