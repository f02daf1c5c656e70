#pragma once

#include <cstddef>
#include <vector>

#include "qel/base/core/bytes.hpp"
#include "qel/base/core/error.hpp"
#include "qel/castore/chunk/chunk_id.hpp"
#include "qel/castore/format/index.hpp"

// What the server checks before it stores an object, with the same chunk, digest and index
// code the client uses, so the store never holds something the client would reject.
namespace qel::server {

// Succeeds when `body` is Zstandard data whose plain bytes (at most `max_plain` of them) hash
// to `id` with SHA-512/256. Fails with "chunk body does not decode: <reason>" or with the
// chunk-mismatch error "chunk id <id> does not match its hash <sum>".
Result<void> VerifyChunk(const castore::ChunkID& id, ByteSpan body, size_t max_plain);

// The first half of VerifyChunk: the plain bytes of `body`, or "chunk body does not decode:
// <reason>". Comparing them with the identity is left to the caller.
Result<SharedBytes> DecodeChunk(ByteSpan body, size_t max_plain);

// The second half: succeeds when `plain` hashes to `id`, else fails with the chunk-mismatch
// error (ChunkInvalid).
Result<void> CheckChunkHash(const castore::ChunkID& id, const SharedBytes& plain);

// Parses `body` as an index file that ends right after its table. Fails with
// "invalid index: <reason>".
Result<castore::Index> CheckIndex(ByteSpan body);

// As CheckIndex, and returns the identities of the index's chunks, each once, in first-use
// order.
Result<std::vector<castore::ChunkID>> IndexChunkIDs(ByteSpan body);

}  // namespace qel::server
