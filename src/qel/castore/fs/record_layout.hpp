#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/base/core/error.hpp"
#include "qel/castore/format/index.hpp"
#include "qel/castore/fs/entry_record.hpp"

// The archive stream of a download laid out again from its entry record, and the test of whether
// a record describes a version's stream at all. A record lives in the directory it describes,
// where anyone who may write there may rewrite it: whatever is taken from it is either checked
// against chunk identities or only ever costs a download.
namespace qel::castore {

// The stream as the archiver writes the recorded entries: entries, attributes, link targets and
// goodbye tables rebuilt byte for byte, file contents left where they are. Nothing is read from
// the disk.
class RecordedLayout {
 public:
  // One run of the stream, in stream order.
  struct Run {
    enum class Kind {
      kKnown,     // the layout's own bytes: `bytes()` from `offset` on
      kContents,  // the contents of the regular file `entry` (an index into the record)
      kUnknown,   // records the extraction skipped, whose bytes the record does not keep
    };
    uint64_t start = 0;
    uint64_t size = 0;
    Kind kind = Kind::kKnown;
    uint64_t offset = 0;
    size_t entry = 0;
  };

  explicit RecordedLayout(const std::vector<RecordedEntry>& record);

  const std::vector<Run>& runs() const { return runs_; }
  // The layout's own bytes, in stream order: every byte outside file contents when complete().
  const std::string& bytes() const { return bytes_; }
  // Whether every byte outside file contents was laid out: the entries are one walk of one tree,
  // each spanning exactly the records it stands for, with nothing skipped between them.
  bool complete() const { return complete_; }
  // Where the laid-out stream ends (meaningful only when complete()).
  uint64_t end() const { return end_; }

 private:
  struct Open;
  uint64_t CloseDir(std::vector<Open>& open, uint64_t pos);
  void Known(uint64_t at, const std::string& b);
  void UnknownRecords(uint64_t at, uint64_t size);

  std::vector<Run> runs_;
  std::string bytes_;
  bool complete_ = true;
  uint64_t end_ = 0;
};

// Whether `record` describes the archive stream whose chunks are `index` (or, without `index`,
// the chunks it lists itself), as a download of that stream writes it: it lists the index's
// chunks, identity and size, in order; its entries are the nodes of one tree, each path once and
// none outside the root, and lay out a stream whose every byte outside file contents is known and
// that ends where the last chunk does; those bytes hash to the record's digest of them, when it
// has one; and every chunk that lies wholly in them hashes to its identity. None of this can tell
// a record rewritten on purpose from a true one - that is what checking chunks against their
// identities is for - but a record of another version, a damaged one or one that a stream which
// repeats itself left behind never passes.
//
// Errors (the reason alone, for a caller that names the record): "it lists no chunks", "its chunk
// list is not the version's index", "its entries are not the nodes of one tree", "its entries do
// not lay out the stream of its chunks", "its entries do not hash to its chunks".
Result<void> CheckRecord(const DownloadRecord& record, const Index* index);
// The same for a record not yet written: its entries, chunk list and digest.
Result<void> CheckRecord(const std::vector<RecordedEntry>& entries,
                         const std::vector<IndexChunk>& chunks,
                         const std::optional<ChunkID>& metadata, const Index* index);

}  // namespace qel::castore
