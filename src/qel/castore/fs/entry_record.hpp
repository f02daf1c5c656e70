#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/format/types.hpp"
#include "qel/castore/fs/untar.hpp"
#include "qel/manifest/manifest.hpp"

// What a download leaves beside the manifest: the version's entries exactly as its archive
// carried them, without file contents. A download does not restore owners, groups or extended
// attributes, so the directory alone cannot tell how the version archived its entries; this
// record can, and it says where each entry sits in the archive stream.
namespace qel::castore {

// One node of a version as its archive carried it, without file contents.
struct RecordedEntry {
  std::string Name;  // as NodeXxx::Name: relative, "/"-separated, root is "."
  NodeMode Mode;     // as archived
  int64_t UID = 0, GID = 0;
  Time MTime;
  std::optional<castore::Xattrs> Xattrs;
  uint64_t Size = 0;              // regular files: payload length
  std::string Target;             // symbolic links
  uint64_t Major = 0, Minor = 0;  // devices
  uint64_t Offset = 0;            // where the entry's first record starts in the archive stream:
                                  // its file name record (the root: its entry record)
  uint64_t End = 0;               // where its last own record ends (payload included; for a
                                  // directory, before its children)
  // Whether the archive gave it a payload; a regular file's mode says so too, but the records
  // that follow the entry decide what a node is.
  bool IsFile = false;
  // Regular files: how the download left the file on disk - its inode number and status change
  // time (nanoseconds since the epoch) right after it was written or found whole. Zero: not
  // known. Nothing but a change of the file's contents or status moves the change time, so a
  // file that still shows both holds what the download checked it held.
  uint64_t Inode = 0;
  int64_t ChangeTime = 0;

  friend bool operator==(const RecordedEntry&, const RecordedEntry&) = default;
};

// The record of one node as an extraction decoded it.
RecordedEntry RecordNode(const Node& node, uint64_t offset, uint64_t end);

// Collects the entries of an extraction, in archive order, one per path: a node at a path met
// before (a stream that goes on after its root's end, or that repeats itself) replaces the
// earlier one in its place, as the later node replaced it on disk. So the record grows with the
// entries a directory holds, never with the length of the stream.
class EntryRecorder final : public NodeObserver {
 public:
  void Seen(const Node& node, uint64_t offset, uint64_t end) override;
  const std::vector<RecordedEntry>& entries() const { return entries_; }
  std::vector<RecordedEntry> Take() { return std::move(entries_); }
  // Whether some path was met more than once: the entries then no longer lay out the stream.
  bool Repeated() const { return repeated_; }

 private:
  std::vector<RecordedEntry> entries_;
  std::unordered_map<std::string, size_t> at_;  // where each path's entry is in entries_
  bool repeated_ = false;
};

// Everything a download records: the entries, and the chunks of the version's index (identity
// and size, in stream order; `Start` follows from the sizes), so the stream can be laid out again
// without asking the services.
struct DownloadRecord {
  std::vector<RecordedEntry> Entries;
  std::vector<IndexChunk> Chunks;
  // The SHA-512/256 of every byte of the archive stream outside file contents, in stream order,
  // as the extraction read them (checked bytes): what the stream laid out again from the entries
  // must give for its own bytes to be trusted. None: not known.
  std::optional<ChunkID> Metadata;
  // Set by LoadDownloadRecord, never stored: the record and the `.qel` holding it belong to the
  // user running this, and no one else may write to either. Only such a record may vouch for
  // bytes that are then not hashed again (the stamps and Metadata above): another user who may
  // rewrite it could make it vouch for bytes of their choosing.
  bool Private = false;
};

// The path of the record of `dir`: `<dir>/.qel/entries`.
std::string EntryRecordPath(const std::string& dir);

// Writes the record of `dir` for the version `m` names (its name, branch, version, system and
// build time are kept in the record's header): first as `<dir>/.qel/entries.tmp`, flushed, then
// renamed over `<dir>/.qel/entries`, so a reader sees the old record or the new one, whole. A
// symbolic link at the temporary name is replaced, never followed. `.qel` must exist.
// Errors: "write entry record <path>: <cause>".
Result<void> StoreEntryRecord(const std::string& dir, const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries);
// The same, with the version's chunks and the digest of its stream outside file contents.
Result<void> StoreEntryRecord(const std::string& dir, const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries,
                              const std::vector<IndexChunk>& chunks,
                              const std::optional<ChunkID>& metadata = std::nullopt);

// The record of `dir` (`<dir>/.qel/entries`), only if it exists, is whole and was written for the
// version `m` names (name, branch, version, system and build time are kept in its header);
// anything else -> std::nullopt, never an error: callers fall back.
std::optional<std::vector<RecordedEntry>> LoadEntryRecord(const std::string& dir,
                                                          const manifest::Manifest& m);
// The whole record of `dir` under the same conditions, with Private found out.
std::optional<DownloadRecord> LoadDownloadRecord(const std::string& dir,
                                                 const manifest::Manifest& m);

// The encoded form, for tests and tools: EncodeEntryRecord's output is what StoreEntryRecord
// writes, and DecodeEntryRecord accepts exactly the records written for `m`.
std::string EncodeEntryRecord(const manifest::Manifest& m,
                              const std::vector<RecordedEntry>& entries,
                              const std::vector<IndexChunk>& chunks = {},
                              const std::optional<ChunkID>& metadata = std::nullopt);
std::optional<DownloadRecord> DecodeDownloadRecord(std::string_view data,
                                                   const manifest::Manifest& m);
std::optional<std::vector<RecordedEntry>> DecodeEntryRecord(std::string_view data,
                                                            const manifest::Manifest& m);

}  // namespace qel::castore
