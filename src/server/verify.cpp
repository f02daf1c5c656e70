#include "server/verify.hpp"

#include <memory>
#include <unordered_set>

#include "qel/base/core/io.hpp"
#include "qel/castore/chunk/chunk.hpp"
#include "qel/castore/chunk/converter.hpp"
#include "qel/castore/format/index.hpp"

namespace qel::server {

Result<SharedBytes> DecodeChunk(ByteSpan body, size_t max_plain) {
  // Decoding first, with the server's own bound, tells a body that is not Zstandard (or would
  // grow past the bound) apart from one that decodes to other bytes.
  castore::Compressor compressor(max_plain);
  // The view needs no owner: `body` outlives every use within this call, and the plain bytes
  // are a buffer of their own.
  auto plain = compressor.fromStorage(SharedBytes(nullptr, body));
  if (!plain) {
    return Fail(std::move(plain).error().Wrap("chunk body does not decode"));
  }
  return plain;
}

Result<void> CheckChunkHash(const castore::ChunkID& id, const SharedBytes& plain) {
  // Plain bytes under no converter: NewChunkFromStorage only hashes and compares.
  auto chunk = castore::NewChunkFromStorage(id, plain, castore::Converters{}, false);
  if (!chunk) {
    return Fail(std::move(chunk).error());
  }
  return {};
}

Result<void> VerifyChunk(const castore::ChunkID& id, ByteSpan body, size_t max_plain) {
  QEL_TRY_ASSIGN(SharedBytes plain, DecodeChunk(body, max_plain));
  return CheckChunkHash(id, plain);
}

Result<castore::Index> CheckIndex(ByteSpan body) {
  SpanSource src(body);
  auto index = castore::IndexFromReader(src, body.size());
  if (!index) {
    return Fail(std::move(index).error().Wrap("invalid index"));
  }
  // The reader stops at the tail marker; an index file has nothing after it.
  uint64_t expected = 104 + 40 * uint64_t{index->Chunks.size()};
  if (body.size() > expected) {
    return Errorf("invalid index: {} bytes after the chunk table", body.size() - expected);
  }
  return index;
}

Result<std::vector<castore::ChunkID>> IndexChunkIDs(ByteSpan body) {
  QEL_TRY_ASSIGN(castore::Index index, CheckIndex(body));
  std::vector<castore::ChunkID> ids;
  std::unordered_set<castore::ChunkID, castore::ChunkIDHash> seen;
  for (const auto& c : index.Chunks) {
    if (seen.insert(c.ID).second) {
      ids.push_back(c.ID);
    }
  }
  return ids;
}

}  // namespace qel::server
