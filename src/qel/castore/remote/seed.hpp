#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/context.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"
#include "qel/castore/fs/filesystem.hpp"

// Chunks a download can take from a local tree instead of the chunk service.
//
// The tree is archived as a push would archive it and cut by the push chunker; for every chunk
// that the version being downloaded needs, the seed keeps where its bytes lie: pieces of local
// files and the archive's own metadata bytes. Nothing is copied: a chunk is read when the
// extraction asks for it and handed out only if its bytes still hash to its ID, so a file that
// changed, vanished or cannot be read since costs a download, never a wrong result.
namespace qel::castore {

// Where one chunk's bytes lie: in order, ranges of local files and bytes held here.
struct SeedLocation {
  struct Piece {
    int32_t file = -1;    // index into the seed's file names; -1: `mem`
    uint64_t offset = 0;  // in the file, or in `mem`
    uint64_t size = 0;
  };
  std::vector<Piece> pieces;
  std::string mem;
  // All the bytes lie in files that a download left and that show no change since (see
  // SeedFile::unchanged), or are the archive's own bytes laid out as that download read them:
  // they are what that download checked, so they are read without being hashed again, as long
  // as every file still shows the same status when it is read.
  bool unchanged = false;
};

// A file the seed takes chunk bytes from.
struct SeedFile {
  std::string path;
  // Still the very file a download wrote or found whole, by every sign the kernel gives: the
  // inode and status change time that download noted, and the size, modification time and
  // permission bits it left. Writing the file or restoring its times moves the change time,
  // which no user can set, so such a file holds the bytes that download checked.
  bool unchanged = false;
  uint64_t inode = 0;
  int64_t change_time = 0;
  uint64_t size = 0;
  Time mtime{};
};

// The chunks found in a local tree. Read-only once made: Read may be called from any number of
// threads at once.
class ChunkSeed {
 public:
  ChunkSeed() = default;

  // The plain bytes of chunk `id` (`size` bytes long), read now from where the seed found them;
  // nothing when the chunk was not found, or its bytes can no longer be read whole or no longer
  // hash to `id`.
  std::optional<SharedBytes> Read(const ChunkID& id, uint64_t size) const;

  // How many distinct chunks were found, and their plain bytes.
  size_t Chunks() const { return located_.size(); }
  uint64_t TotalBytes() const { return bytes_; }
  bool Has(const ChunkID& id) const { return located_.contains(id); }

  // Where chunk `id` would be read from; null when it was not found.
  const SeedLocation* Find(const ChunkID& id) const;
  // The path of the file a location's piece names, and all that is known of it.
  const std::string& FilePath(int32_t file) const { return files_[static_cast<size_t>(file)].path; }
  const SeedFile& FileAt(int32_t file) const { return files_[static_cast<size_t>(file)]; }

 private:
  friend class SeedBuilder;

  std::vector<SeedFile> files_;
  std::unordered_map<ChunkID, SeedLocation, ChunkIDHash> located_;
  uint64_t bytes_ = 0;
};

// The chunks of `index` that the tree `reader` yields holds, its archive cut with the index's
// own chunker sizes. The top-level ".qel" of the tree (`root` + "/.qel") is left out. A regular
// file's contents are read from its `Path` (the reader's own `Data`, if any, is closed unread),
// and a file that cannot be read whole contributes no chunk. A file that belongs to the user
// running this, that no one else may write, and that showed the same status before and after it
// was read (last changed before the file clock's current tick) is noted unchanged: while it still
// shows that status, Read takes its bytes without hashing them again, as this pass hashed them. An
// error of the reader, or the cancellation of `ctx`, ends the pass early: what was found up to
// there is kept, since every chunk is checked again when it is read. Never fails.
ChunkSeed NewChunkSeed(const Context& ctx, FilesystemReader& reader, const std::string& root,
                       const Index& index);

// The chunks of `index` that the tree a download left in `root` holds, found without reading
// it: `record` says where each entry of that download's archive stream lay, and
// `recorded_index` (the index of the version the record was written for) which chunk covered
// which bytes. The stream is laid out again from the record - entries, attributes and goodbye
// tables rebuilt as the archiver writes them, file contents left in the files - and every chunk
// of `recorded_index` that `index` needs and that lies wholly in known bytes is kept, unless it
// touches a file that no longer looks as the extraction left it (see NewRecordReader). Nothing
// is verified here: each chunk is hashed when it is read, so a file changed in a way the status
// does not show costs a download - except a chunk whose bytes all lie in files unchanged since
// (SeedFile::unchanged) and in the layout's own bytes, once those hash to `metadata` (the
// recorded extraction's DownloadRecord::Metadata): such bytes are the ones it checked.
ChunkSeed NewRecordedChunkSeed(const std::string& root, const std::vector<RecordedEntry>& record,
                               const Index& recorded_index, const Index& index,
                               const std::optional<ChunkID>& metadata = std::nullopt);

// The tree a download left in `root`, as its archive carried it: entries of `record` in order,
// with the recorded owners, groups, attributes, modes and times, since a download restores none
// of the first three. A regular file is yielded only while the local file at its name still
// looks as the extraction left it (a regular file of the recorded size, modification time and
// permission bits); directories, links and devices carry no contents and are yielded from the
// record as they are. Regular files are yielded without `Data`.
std::unique_ptr<FilesystemReader> NewRecordReader(std::string root,
                                                  std::vector<RecordedEntry> record);

// Which chunks of one extraction were read from a seed, by their place in the index, so that a
// writer handed some of the stream's bytes can tell they came out of the very file it would
// compare them with.
class ChunkOrigins {
 public:
  ChunkOrigins(const Index& index, const ChunkSeed& seed);

  // Chunk `i` of the index was read from the seed. Called by the one thread that read it, before
  // the chunk is handed on: handing it over orders this before any question about its bytes.
  void Seeded(size_t i) { seeded_[i] = 1; }

  // Whether the stream bytes [start, start + size), all of them already handed out, were read
  // from the file `path` from `offset` on.
  bool ReadFrom(uint64_t start, uint64_t size, const std::string& path, uint64_t offset) const;

 private:
  const Index& index_;
  const ChunkSeed& seed_;
  std::vector<uint8_t> seeded_;
};

// A writer that leaves alone a file the directory already holds as the archive has it - what
// writing it would produce: a regular file with one link, owned by the user and group running
// this, without extended attributes, with the archived permission bits, modification time and
// contents. The contents are compared with the archive's bytes as they arrive (bytes that
// reached the extraction, so checked against their chunk IDs whatever their source); from the
// first difference on the file is written by `inner` after all, the equal part copied from the
// local file. Everything else goes to `inner`.
//
// As the extraction's observer (it passes every node on to `next`, which may be null) it learns
// where each file's contents lie in the stream; bytes that `origins` then says were read from
// this very file at the same place are not compared again: they were just read from it. Every
// regular file it kept or had written gets its inode and change time noted for Stamp: a kept
// file's from before its contents were compared, a written one's from right after it took its
// name.
class KeepIdenticalWriter final : public FilesystemWriter, public NodeObserver {
 public:
  KeepIdenticalWriter(FilesystemWriter& inner, std::string root,
                      const ChunkOrigins* origins = nullptr, NodeObserver* next = nullptr);

  void Seen(const Node& node, uint64_t offset, uint64_t end) override;

  Result<void> CreateDevice(const NodeDevice& n) override { return inner_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override { return inner_.CreateDir(n); }
  Result<void> CreateFile(const NodeFile& n) override;
  Result<void> CreateSymlink(const NodeSymlink& n) override { return inner_.CreateSymlink(n); }
  Result<void> Finish() override { return inner_.Finish(); }

  // How many files were left as they were.
  uint64_t Kept() const { return kept_; }

  // Fills in the inode and change time of the regular files among `entries`, the record of the
  // nodes this writer was shown (each path's last node, as EntryRecorder keeps them); files last
  // changed within the file clock's current tick are left unstamped (a change in the same tick
  // would not show).
  void Stamp(std::vector<RecordedEntry>& entries) const;
  // Stamp as if the file clock's current tick began at `now` (nanoseconds since the epoch).
  void StampAt(std::vector<RecordedEntry>& entries, int64_t now) const;

 private:
  struct Left {
    uint64_t inode = 0;
    int64_t change_time = 0;
  };
  // Writes or keeps the file; true when kept, `st` then holding its status before the contents
  // were compared.
  Result<bool> Create(const NodeFile& n, const std::string& path, struct stat& st);
  void Note(const std::string& name, const std::string& path, const struct stat& st);

  FilesystemWriter& inner_;
  std::string root_;
  const ChunkOrigins* origins_;
  NodeObserver* next_;
  uint64_t kept_ = 0;
  // Where the contents of the regular file seen last start in the stream, and its name.
  std::optional<uint64_t> payload_start_;
  std::string payload_name_;
  // By path, for the last node seen there: one per entry however often a stream repeats a path.
  std::unordered_map<std::string, Left> left_;
};

}  // namespace qel::castore
