#pragma once

#include <cstdint>
#include <vector>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/format.hpp"

namespace qel::castore {

// One chunk of an indexed stream: its identity and its extent in the stream.
struct IndexChunk {
  ChunkID ID;
  uint64_t Start = 0;
  uint64_t Size = 0;
  friend bool operator==(const IndexChunk&, const IndexChunk&) = default;
};

// The chunks that make up one archive stream, in stream order, with the chunker settings
// that cut them. A well-formed index starts at 0, has each chunk start where the previous one
// ends, and has no chunk larger than `Index.ChunkSizeMax`.
struct Index {
  FormatIndex Index;
  std::vector<IndexChunk> Chunks;

  // Writes the index file to `w` through a 4,096-byte buffer (unless `w` already is a
  // BufferedSink at least that large) and returns the byte count, 104 + 40 × chunks.
  // The header is always written with size 48 and type CaFormatIndex; chunk `Start` fields are
  // ignored, the chunks being written as contiguous from offset 0. Errors of the sink are
  // returned as they come.
  Result<int64_t> WriteTo(ByteSink& w) const;

  // The length of the stream: `Start` + `Size` of the last chunk, or 0 without chunks.
  uint64_t Length() const;
};

// Reads and checks an index file from `r` (through a 4,096-byte buffer, so bytes beyond the
// index may be consumed). Errors:
//   "input is not an index file" (empty input, or a first record of another kind);
//   "reading index: <decoder message>";
//   "index file uses SHA256" (feature flags without CaFormatSHA512256);
//   "index table not found in input" (input ends, or the second record is not a chunk table);
//   "reading chunk table: <decoder message>", e.g. with "invalid archive format : tail marker
//   not found";
//   "chunk size <n> is larger than maximum <max>" (also for offsets that go backwards).
// `length`, when not 0, is the input's length: room for as many chunks as that many bytes can
// list is made at once, so a large index is never copied while it is read.
Result<Index> IndexFromReader(ByteSource& r, uint64_t length = 0);

}  // namespace qel::castore
