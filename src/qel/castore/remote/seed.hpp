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
};

// A file the seed takes chunk bytes from.
struct SeedFile {
  std::string path;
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

 private:
  friend class SeedBuilder;
  std::vector<SeedFile> files_;
  std::unordered_map<ChunkID, SeedLocation, ChunkIDHash> located_;
  uint64_t bytes_ = 0;
};

// The chunks of `index` that the tree `reader` yields holds, its archive cut with the index's
// own chunker sizes. The top-level ".qel" of the tree (`root` + "/.qel") is left out. A regular
// file's contents are read from its `Path` (the reader's own `Data`, if any, is closed unread),
// and a file that cannot be read whole contributes no chunk. An error of the reader, or the
// cancellation of `ctx`, ends the pass early: what was found up to there is kept, since every
// chunk is checked again when it is read. Never fails.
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
// does not show costs a download.
ChunkSeed NewRecordedChunkSeed(const std::string& root, const std::vector<RecordedEntry>& record,
                               const Index& recorded_index, const Index& index);

// The tree a download left in `root`, as its archive carried it: entries of `record` in order,
// with the recorded owners, groups, attributes, modes and times, since a download restores none
// of the first three. A regular file is yielded only while the local file at its name still
// looks as the extraction left it (a regular file of the recorded size, modification time and
// permission bits); directories, links and devices carry no contents and are yielded from the
// record as they are. Regular files are yielded without `Data`.
std::unique_ptr<FilesystemReader> NewRecordReader(std::string root,
                                                  std::vector<RecordedEntry> record);

// A writer that leaves alone a file the directory already holds as the archive has it - what
// writing it would produce: a regular file with one link, owned by the user and group running
// this, without extended attributes, with the archived permission bits, modification time and
// contents. The contents are compared with the archive's bytes as they arrive (bytes that
// reached the extraction, so checked against their chunk IDs whatever their source); from the
// first difference on the file is written by `inner` after all, the equal part copied from the
// local file. Everything else goes to `inner`.
class KeepIdenticalWriter final : public FilesystemWriter {
 public:
  KeepIdenticalWriter(FilesystemWriter& inner, std::string root);

  Result<void> CreateDevice(const NodeDevice& n) override { return inner_.CreateDevice(n); }
  Result<void> CreateDir(const NodeDirectory& n) override { return inner_.CreateDir(n); }
  Result<void> CreateFile(const NodeFile& n) override;
  Result<void> CreateSymlink(const NodeSymlink& n) override { return inner_.CreateSymlink(n); }
  Result<void> Finish() override { return inner_.Finish(); }

  // How many files were left as they were.
  uint64_t Kept() const { return kept_; }

 private:
  FilesystemWriter& inner_;
  std::string root_;
  uint64_t kept_ = 0;
};

}  // namespace qel::castore
