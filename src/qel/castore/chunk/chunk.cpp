/*
 * Builds chunks from plain or storage bytes and fills gaps on demand: ID calls Data, Data runs the
 * converters, and both cache their results.
 */
#include "qel/castore/chunk/chunk.hpp"

#include <utility>

#include "qel/castore/chunk/digest.hpp"

namespace qel::castore {

Chunk NewChunk(SharedBytes b) {
  Chunk c;
  c.data_ = std::move(b);
  return c;
}

Chunk NewChunk(SharedBytes b, const ChunkID& id) {
  Chunk c;
  c.data_ = std::move(b);
  c.id_ = id;
  c.idCalculated_ = true;
  return c;
}

Result<Chunk> NewChunkFromStorage(const ChunkID& id, SharedBytes b, Converters modifiers,
                                  bool skipVerify) {
  Chunk c;
  c.storage_ = std::move(b);
  c.converters_ = std::move(modifiers);
  if (skipVerify) {
    c.id_ = id;
    c.idCalculated_ = true;
    return c;
  }
  // idCalculated_ is still false here, so ID hashes the decoded bytes instead of echoing id.
  const ChunkID sum = c.ID();
  if (sum != id) {
    return Fail(Error::ChunkInvalid(id.bytes, sum.bytes));
  }
  return c;
}

Result<SharedBytes> Chunk::Data() {
  // Emptiness alone marks missing plain bytes, so a conversion that yields none runs again next
  // time.
  if (!data_.empty()) {
    return data_;
  }
  if (storage_.empty()) {
    return Fail("no data in chunk");
  }
  QEL_TRY_ASSIGN(data_, converters_.fromStorage(storage_));
  return data_;
}

ChunkID Chunk::ID() {
  if (idCalculated_) {
    return id_;
  }
  auto data = Data();
  if (!data) {
    // Leaves idCalculated_ false, so a later call tries the conversion again.
    return ChunkID{};
  }
  id_ = Digest.Sum(data->span());
  idCalculated_ = true;
  return id_;
}

}  // namespace qel::castore
