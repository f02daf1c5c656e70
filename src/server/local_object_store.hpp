#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "server/object_store.hpp"

namespace qel::server {

// The default object store: an embedded RocksDB database in one directory. Object bytes of 4 KiB
// and more go to blob files, which compaction never rewrites, so each chunk is written twice
// (the write-ahead log, then its blob file) however long it is kept; a small size record per
// object in a column family of its own answers Size without touching the bytes.
//
// Each publication is one atomic write batch (bytes and size record) committed with a synced
// write-ahead log. Writers that arrive while a sync is under way are grouped by RocksDB into the
// next one, so concurrent uploads share their flushes, and a write becomes visible to readers
// only after its sync. A crash loses at most unacknowledged batches, never part of one.
//
// Memory is bounded: memtables share one budget and table blocks one cache (see kMemoryBudget
// in the source), whatever the number of objects.
class LocalObjectStore final : public ObjectStore {
 public:
  struct NamedObject {
    std::string name;
    std::string data;
  };

  // Opens the store in `dir`, creating it when missing. Fails with
  // "cannot open the object store in <dir>: <reason>".
  static Result<std::unique_ptr<LocalObjectStore>> Open(const std::filesystem::path& dir);

  ~LocalObjectStore() override;
  LocalObjectStore(const LocalObjectStore&) = delete;
  LocalObjectStore& operator=(const LocalObjectStore&) = delete;

  Result<void> Publish(const std::string& name, ByteSpan data) override;
  Result<std::optional<std::string>> Read(const std::string& name,
                                          uint64_t max_size) const override;
  Result<std::optional<uint64_t>> Size(const std::string& name) const override;
  Result<void> Remove(const std::string& name) override;
  Result<void> List(std::string_view prefix, const ListFn& each) const override;

  // Publishes all of `objects` in one batch with one flush: all become durable together or none
  // does. Fails with "storing <n> objects: <reason>".
  Result<void> PublishAll(std::span<const NamedObject> objects);

 private:
  struct Engine;

  explicit LocalObjectStore(std::unique_ptr<Engine> engine);

  std::unique_ptr<Engine> engine_;
};

}  // namespace qel::server
