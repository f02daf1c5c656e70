#pragma once

#include <optional>
#include <string>

#include "qel/base/core/io.hpp"
#include "qel/castore/format/format.hpp"
#include "qel/castore/format/reader.hpp"
#include "qel/castore/format/types.hpp"

namespace qel::castore {

// Turns an archive stream into its nodes, in archive order: every directory comes before its
// contents. The kind of a node is decided by the records that follow its entry (payload, device,
// link target, or else a directory), not by the entry's mode.
//
// Reads `src` through a FormatDecoder (which may read ahead), so `src` must outlive the decoder.
// One thread at a time; not restartable; after an error it must not be used again.
class ArchiveDecoder {
 public:
  explicit ArchiveDecoder(ByteSource& src) : decoder_(src) {}

  // The next node, or nothing at the end of the archive: the input ending at a record boundary
  // after every directory was closed by its goodbye record (or before the first record). A node
  // that is complete when the input ends, such as an entry followed only by a link target or
  // device record, is returned before the end is reported. The input ending while a directory
  // is still open, or inside an entry cut off before any record giving its kind, fails with
  // "unexpected EOF".
  //
  // A NodeFile's `Data` reads straight from the input and is valid only until the next call;
  // what the caller leaves unread is skipped.
  //
  // Errors: InvalidFormat with an empty message for a second entry before the node is
  // complete, or an attribute, payload, link target or device record without an entry, or an
  // attribute without a zero byte between name and value; InvalidFormat "unsafe file name
  // <name>" (the name quoted by QuoteName) for a file name that is empty, ".", "..", or holds "/"
  // or a zero byte; InvalidFormat "path <path> longer than 4096 bytes" (the path quoted by
  // QuoteName) for a node whose path from the root would be longer than kMaxPathSize;
  // "unsupported element <kind> in archive" for index records; every FormatDecoder error.
  Result<std::optional<Node>> Next();

  // The longest node path accepted, the root's own name not counted. No tree the file system
  // lets a path name reach is deeper (PATH_MAX); the bound keeps a stream that nests one
  // directory in the last without end from making every later name, and all of them together,
  // grow without end.
  static constexpr size_t kMaxPathSize = 4096;

  // Where the node last returned by Next sits in the input: from the start of its file name
  // record (of its entry record for the root) to the end of its last own record, its payload
  // included. A directory's own records end before its first child's file name.
  uint64_t NodeOffset() const { return node_offset_; }
  uint64_t NodeEnd() const { return node_end_; }

 private:
  FormatDecoder decoder_;
  std::string dir_ = ".";
  std::optional<FormatRecord> last_;
  // Where `last_` starts and ends in the input.
  uint64_t last_start_ = 0;
  uint64_t last_end_ = 0;
  uint64_t node_offset_ = 0;
  uint64_t node_end_ = 0;
  bool ended_ = false;
  // Directories yielded and not yet closed by their goodbye record.
  size_t open_dirs_ = 0;
};

}  // namespace qel::castore
