#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "server/object_store.hpp"

namespace qel::server {

// The default object store: objects appended to large pack files ("packs/<n>.pack"), found
// through an index kept in memory and in an append-only log of records ("records/<n>.log"), all
// in one directory.
//
// A publication copies the object into the pack file being filled (uploads write in parallel,
// each into its own reserved range) and then waits for a commit round. One thread runs the
// rounds back to back: it flushes the pack files written since the last round (fdatasync), then
// appends the records of every object of the round to the log as one checksummed block and
// flushes that, then shows the objects to readers and answers their uploads. Concurrent uploads
// therefore share the flushes however many there are, an object is visible (to Size, Read and
// List) only once its bytes and its record are on disk, and a crash leaves at most unreferenced
// bytes at the end of a pack file and a torn block at the end of the log, which the next start
// ignores. Each start replays the logs, writes the live records anew into a fresh log that
// replaces them, and begins a new pack file, so no pack or log is written after a torn end.
//
// Objects are never rewritten: a removed or replaced object leaves its bytes in its pack file.
// Lookups (Size, the existence check of every upload) never touch the disk; the index costs
// about 100 bytes plus the name per object. Bytes are read from the pack files through the
// page cache.
class PackObjectStore final : public ObjectStore {
 public:
  struct NamedObject {
    std::string name;
    std::string data;
  };

  // A pack file is closed for writing once it holds this much; the next object starts a new one.
  static constexpr uint64_t kPackBytes = uint64_t{1} << 30;

  // Opens the store in `dir`, creating it when missing. Fails with
  // "cannot open the object store in <dir>: <reason>".
  static Result<std::unique_ptr<PackObjectStore>> Open(const std::filesystem::path& dir,
                                                       uint64_t pack_bytes = kPackBytes);

  ~PackObjectStore() override;
  PackObjectStore(const PackObjectStore&) = delete;
  PackObjectStore& operator=(const PackObjectStore&) = delete;

  Result<void> Publish(const std::string& name, ByteSpan data) override;
  Result<std::optional<std::string>> Read(const std::string& name,
                                          uint64_t max_size) const override;
  Result<std::optional<uint64_t>> Size(const std::string& name) const override;
  Result<void> Remove(const std::string& name) override;
  Result<void> List(std::string_view prefix, const ListFn& each) const override;

  // Publishes all of `objects` in one commit round: all become durable together or none does.
  // Fails with "storing <n> objects: <reason>".
  Result<void> PublishAll(std::span<const NamedObject> objects);

 private:
  class Impl;

  explicit PackObjectStore(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::server
