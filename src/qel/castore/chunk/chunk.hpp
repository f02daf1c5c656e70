#pragma once

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/chunk/converter.hpp"

namespace qel::castore {

// One piece of an archive stream: its plain bytes, or the storage form it was fetched in, and
// its identity. The plain bytes and the identity are computed on first use and kept. A value used
// by one thread at a time (Data and ID fill caches); the bytes it refers to are shared and never
// modified, so copies may go to other threads.
class Chunk {
 public:
  Chunk() = default;

  // The plain bytes. Known plain bytes are returned as they are; otherwise the storage form is
  // converted (fromStorage), kept for later calls and returned, or the conversion's error is
  // returned. A chunk with neither fails with "no data in chunk".
  Result<SharedBytes> Data();

  // The identity: the one given or computed before, else the digest of the plain bytes (Data),
  // which is then kept. When the plain bytes cannot be had, returns 32 zero bytes and keeps
  // nothing.
  ChunkID ID();

 private:
  friend Chunk NewChunk(SharedBytes b);
  friend Chunk NewChunk(SharedBytes b, const ChunkID& id);
  friend Result<Chunk> NewChunkFromStorage(const ChunkID& id, SharedBytes b, Converters modifiers,
                                           bool skipVerify);

  SharedBytes data_;
  SharedBytes storage_;
  Converters converters_;
  ChunkID id_;
  bool idCalculated_ = false;
};

// A chunk of plain bytes b (shared, not copied), with no storage form; its identity is computed
// on the first ID call.
Chunk NewChunk(SharedBytes b);

// A chunk of plain bytes b whose identity the caller has just computed from b (several chunks
// are hashed faster together than one by one).
Chunk NewChunk(SharedBytes b, const ChunkID& id);

// A chunk from storage form b fetched under identity id; modifiers are the store's converters
// that turn b into plain bytes. With skipVerify, id is accepted as it is and nothing is decoded
// until the first Data call. Otherwise b is decoded once (the plain bytes are kept for Data) and
// hashed; if the digest differs from id, or b does not decode, the result is a ChunkInvalid
// error naming id first and the computed digest second (64 zeros when b does not decode).
Result<Chunk> NewChunkFromStorage(const ChunkID& id, SharedBytes b, Converters modifiers,
                                  bool skipVerify);

}  // namespace qel::castore
