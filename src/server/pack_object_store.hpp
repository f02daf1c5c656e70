#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "server/object_store.hpp"

namespace qel::server {

// The default object store: objects appended to large pack files ("packs/<n>.pack"), found
// through an index in memory that each start rebuilds from the records the packs begin with.
//
// A publication copies the object into the pack file being filled (uploads write in parallel,
// each into its own reserved range, and checksum what they wrote) and then waits for a commit
// round. One thread runs the rounds back to back: it writes the records of every object of the
// round (name, place, size, checksum) as one checksummed block into the record area at the
// start of the pack being filled, then flushes that pack and every other one the round wrote,
// once each (fdatasync), then shows the objects to readers and answers their uploads.
// Concurrent uploads therefore share one flush however many there are, and an object is visible
// (to Size, Read and List) only once its bytes and its record are on disk. While publications
// arrive side by side (the last round held several, or more came while it flushed), a round
// waits a few milliseconds after its first publication for others to join it: a flush costs
// about as much for one object as for twenty. A lone publisher never waits.
//
// Records and bytes are flushed together, so a crash may leave the last block of a pack whole
// while the bytes it refers to are not, or cut the block itself short; every earlier block was
// flushed before the next one was written. A start therefore checks the objects of the last
// block of each pack against their checksums and drops the records of those that are not whole,
// skips a torn block at the very end of the pack being filled, and seals the pack (a block after
// everything it holds, naming what it dropped and skipped); it then writes only into a new pack.
// A crash leaves each object whole or absent. Damage anywhere else in a record area (a block
// that fails its checksum with blocks that check after it) refuses the start, changing nothing:
// SalvagePacks keeps every object of such a pack that checks. Nothing a start does writes over
// bytes already in a pack.
//
// Every object is checked against its checksum when it is read (for a reply, a commit or a
// check); an object whose bytes fail, or run past the end of its pack, is taken out of service
// by a void record and logged (at start too, for objects whose pack was cut short), so that it
// reads as absent and the next upload of it stores it anew.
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
  // Copies `data` into a pack before returning; `done` runs on the commit thread.
  void PublishLater(const std::string& name, ByteSpan data, PublishedFn done) override;
  std::shared_ptr<void> Announce(uint64_t source) const override;
  void PublishCheckedLater(const std::string& name, ByteSpan data, SharedBytes plain,
                           const castore::ChunkID& id, PublishedFn done) override;
  Result<std::optional<std::string>> Read(const std::string& name,
                                          uint64_t max_size) const override;
  Result<std::optional<Sendable>> ReadForSending(const std::string& name,
                                                 uint64_t max_size) const override;
  Result<Checked> CheckObject(const std::string& name, uint64_t max_size,
                              const JudgeFn& judge) override;
  Result<std::optional<uint64_t>> Size(const std::string& name) const override;
  Result<void> Remove(const std::string& name) override;
  Result<void> List(std::string_view prefix, const ListFn& each) const override;

  // Publishes all of `objects` in one commit round: all become durable together or none does.
  // Fails with "storing <n> objects: <reason>".
  Result<void> PublishAll(std::span<const NamedObject> objects);

 private:
  class Impl;
  // The plain bytes a publication's object must hash to `id`, checked with its flush.
  struct Check {
    SharedBytes plain;
    castore::ChunkID id;
  };
  void PublishWhenDurable(const std::string& name, ByteSpan data, std::optional<Check> check,
                          PublishedFn done);

  explicit PackObjectStore(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::server
